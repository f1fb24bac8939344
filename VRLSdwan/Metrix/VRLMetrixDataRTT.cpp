/*
 * Converts the per-path round-trip list to and from its bytes, where the number of paths is not
 * sent as such but follows from the length, and a short buffer or rejected head gives null.
 */
#include "VRLSdwan/Metrix/VRLMetrixDataRTT.h"

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using vrl::metrix::ByteReader;
using vrl::metrix::ByteWriter;

VRLMetrixDataRTT::VRLMetrixDataRTT() : VRLMetrixData(VRLMetrixDataTypeRTT) {}
VRLMetrixDataRTT::~VRLMetrixDataRTT() = default;

std::shared_ptr<VRLMetrixDataRTT> VRLMetrixDataRTT::init() { return std::make_shared<VRLMetrixDataRTT>(); }

std::shared_ptr<VRLMetrixDataRTT> VRLMetrixDataRTT::initWithData(const shared_const_buffer& data) {
    auto item = init();
    const int size = static_cast<int>(data.size());
    if (size == 0) return item;
    if (size <= kFixedSize - 1) {
        VRL_LOGW("error VRLMetrixDataRTT data, size %d", size);
        return nullptr;
    }
    ByteReader r(data.bytes(), data.size());
    const int n = vrl::metrix::readRelayListHead(r, size, VRLMetrixDataTypeRTT, kFixedSize);
    if (n < 0) return nullptr;
    // The vector must have its full size before the loop, which writes by index.
    item->setRelayCount(n);
    for (int i = 0; i < n; ++i) r.i16(item->rtts[i]);
    return item;
}

shared_const_buffer VRLMetrixDataRTT::toData() const {
    ByteWriter w;
    w.u8(VRLMetrixDataTypeRTT);
    // Two bytes per path after the head: three paths give 3 + 2 * 3 = 9.
    w.u16(static_cast<uint16_t>(kFixedSize + 2 * rtts.size()));
    for (int16_t v : rtts) w.u16(static_cast<uint16_t>(v));
    return w.toBuffer();
}

void VRLMetrixDataRTT::setRelayCount(int n) { rtts.resize(n < 0 ? 0 : static_cast<size_t>(n), 0); }
