/*
 * Converts one target member's per-path values to and from bytes, with the path count derived from
 * the item length, an empty buffer giving a default item and a bad head giving null.
 */
#include "VRLSdwan/Metrix/VRLMetrixDataRelayPerformance.h"

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using vrl::metrix::ByteReader;
using vrl::metrix::ByteWriter;

VRLMetrixDataRelayPerformance::VRLMetrixDataRelayPerformance() : VRLMetrixData(VRLMetrixDataTypeRelayPerformance) {}
VRLMetrixDataRelayPerformance::~VRLMetrixDataRelayPerformance() = default;

std::shared_ptr<VRLMetrixDataRelayPerformance> VRLMetrixDataRelayPerformance::init() {
    return std::make_shared<VRLMetrixDataRelayPerformance>();
}

std::shared_ptr<VRLMetrixDataRelayPerformance> VRLMetrixDataRelayPerformance::initWithData(
    const shared_const_buffer& data) {
    auto item = init();
    const int size = static_cast<int>(data.size());
    if (size == 0) return item;
    if (size <= kFixedSize - 1) {
        VRL_LOGW("error VRLMetrixDataRelayPerformance data, size %d", size);
        return nullptr;
    }
    ByteReader r(data.bytes(), data.size());
    const int n = vrl::metrix::readRelayListHead(r, size, VRLMetrixDataTypeRelayPerformance, kFixedSize);
    if (n < 0) return nullptr;
    // The target uid sits between the common head and the values, so it is read before the loop;
    // kFixedSize includes its 8 bytes.
    uint64_t target = 0;
    r.u64(target);
    item->targetUid = static_cast<int64_t>(target);
    item->setRelayCount(n);
    for (int i = 0; i < n; ++i) r.i16(item->values[i]);
    return item;
}

shared_const_buffer VRLMetrixDataRelayPerformance::toData() const {
    ByteWriter w;
    w.u8(VRLMetrixDataTypeRelayPerformance);
    // Four paths give 11 + 2 * 4 = 19.
    w.u16(static_cast<uint16_t>(kFixedSize + 2 * values.size()));
    w.u64(static_cast<uint64_t>(targetUid));
    for (int16_t v : values) w.u16(static_cast<uint16_t>(v));
    return w.toBuffer();
}

// A negative count empties the list; growing keeps the present values and fills new places with 0.
void VRLMetrixDataRelayPerformance::setRelayCount(int n) { values.resize(n < 0 ? 0 : static_cast<size_t>(n), 0); }
