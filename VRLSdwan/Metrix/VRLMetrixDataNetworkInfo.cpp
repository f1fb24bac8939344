/*
 * Converts the fixed 8-byte network info item to and from its bytes. Both directions rely on one
 * field order, so a change to either needs the same change in the other. An empty buffer gives an
 * item with the unmeasured defaults, while a short or wrongly typed one gives null.
 */
#include "VRLSdwan/Metrix/VRLMetrixDataNetworkInfo.h"

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using vrl::metrix::ByteReader;
using vrl::metrix::ByteWriter;

VRLMetrixDataNetworkInfo::VRLMetrixDataNetworkInfo() : VRLMetrixData(VRLMetrixDataTypeNetworkInfo) { timestamp = 0; }
VRLMetrixDataNetworkInfo::~VRLMetrixDataNetworkInfo() = default;

std::shared_ptr<VRLMetrixDataNetworkInfo> VRLMetrixDataNetworkInfo::init() {
    return std::make_shared<VRLMetrixDataNetworkInfo>();
}

std::shared_ptr<VRLMetrixDataNetworkInfo> VRLMetrixDataNetworkInfo::initWithData(const shared_const_buffer& data) {
    auto item = init();
    const int size = static_cast<int>(data.size());
    if (size == 0) return item;
    // The arrival time is taken only after the empty check, so a zero timestamp still tells an
    // item made from no data from a received one.
    item->timestamp = vrl::KitClock::serverMs();
    if (size < kWireSize) {
        VRL_LOGW("error VRLMetrixDataTypeNetworkInfo data, size %d", size);
        return nullptr;
    }
    ByteReader r(data.bytes(), data.size());
    uint8_t t = 0;
    r.u8(t);
    if (t != VRLMetrixDataTypeNetworkInfo) {
        VRL_LOGW("error data type, size %d", size);
        return nullptr;
    }
    r.skip(2);  // the length field is not checked: the item has one fixed size
    r.u8(item->score);
    r.i16(item->bandwidthUp);
    r.u8(item->lossRateUp);
    r.u8(item->jitterBufferLoss);
    return item;
}

shared_const_buffer VRLMetrixDataNetworkInfo::toData() const {
    ByteWriter w;
    w.u8(VRLMetrixDataTypeNetworkInfo);
    w.u16(kWireSize);
    w.u8(score);
    w.u16(static_cast<uint16_t>(bandwidthUp));
    w.u8(lossRateUp);
    w.u8(jitterBufferLoss);
    return w.toBuffer();
}
