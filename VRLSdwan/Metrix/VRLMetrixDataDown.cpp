/*
 * Converts a downlink report to and from its wire form and derives loss percentages from its
 * per-path packet counts. The expected and received lists run in parallel, one entry per path, and
 * setRelayCount() sizes both. initWithData() reads the fields in the order toData() writes them,
 * so the two must change together.
 */
#include "VRLSdwan/Metrix/VRLMetrixDataDown.h"

#include <cstdint>

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using vrl::metrix::ByteReader;
using vrl::metrix::ByteWriter;

namespace {
// Peers may send negative received counts; keep the figure inside 16 bits.
int16_t clampLoss(int loss) { return static_cast<int16_t>(loss < 0 ? 0 : (loss > INT16_MAX ? INT16_MAX : loss)); }
}  // namespace

VRLMetrixDataDown::VRLMetrixDataDown() : VRLMetrixData(VRLMetrixDataTypeDown) {}
VRLMetrixDataDown::~VRLMetrixDataDown() = default;

std::shared_ptr<VRLMetrixDataDown> VRLMetrixDataDown::init() { return std::make_shared<VRLMetrixDataDown>(); }

std::shared_ptr<VRLMetrixDataDown> VRLMetrixDataDown::initWithData(const shared_const_buffer& data) {
    auto item = init();
    const int size = static_cast<int>(data.size());
    // An empty buffer gives a blank item, not an error.
    if (size == 0) return item;
    if (size <= kFixedSize - 1) {
        VRL_LOGW("error VRLMetrixDataDown data, size %d", size);
        return nullptr;
    }
    ByteReader r(data.bytes(), data.size());
    uint8_t t = 0;
    int16_t length = 0;
    r.u8(t);
    if (t != VRLMetrixDataTypeDown) {
        VRL_LOGW("error data type, size %d", size);
        return nullptr;
    }
    r.i16(length);
    const int n = (length - kFixedSize) / kPerPathSize;
    // The path count comes from the declared length, so it is checked against the real size before
    // any pair is read. A negative length fails the first test, and bytes beyond the declared
    // pairs are ignored.
    if (length < kFixedSize || size - kFixedSize < kPerPathSize * n) {
        VRL_LOGW("error data length, %d", size);
        return nullptr;
    }
    uint32_t b = 0, bw = 0;
    int16_t d = 0;
    uint8_t j = 0;
    r.u32(b);
    r.i16(d);
    r.u32(bw);
    r.u8(j);
    item->bytes = static_cast<int32_t>(b);
    item->duration = d;
    item->bandwidth = static_cast<int32_t>(bw);
    item->jitter = static_cast<int8_t>(j);
    item->setRelayCount(n);
    for (int i = 0; i < n; ++i) {
        r.i16(item->expected[i]);
        r.i16(item->received[i]);
    }
    return item;
}

shared_const_buffer VRLMetrixDataDown::toData() const {
    ByteWriter w;
    const size_t n = expected.size();
    w.u8(VRLMetrixDataTypeDown);
    w.u16(static_cast<uint16_t>(kFixedSize + kPerPathSize * n));
    w.u32(static_cast<uint32_t>(bytes));
    w.u16(static_cast<uint16_t>(duration));
    w.u32(static_cast<uint32_t>(bandwidth));
    w.u8(static_cast<uint8_t>(jitter));
    for (size_t i = 0; i < n; ++i) {
        w.u16(static_cast<uint16_t>(expected[i]));
        w.u16(static_cast<uint16_t>(i < received.size() ? received[i] : 0));
    }
    return w.toBuffer();
}

void VRLMetrixDataDown::setRelayCount(int n) {
    if (n < 0) n = 0;
    // Resizing keeps counts already present and fills new entries with zero.
    expected.resize(static_cast<size_t>(n), 0);
    received.resize(static_cast<size_t>(n), 0);
}

// Sums all paths first, so busy paths weigh more: 90 of 100 and 300 of 300 give 10 * 100 / 400 = 2
// percent, rounded down. Returns -1 when nothing was expected.
int16_t VRLMetrixDataDown::lossrate() const {
    if (expected.empty()) return -1;
    int e = 0, r = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        e += expected[i];
        r += i < received.size() ? received[i] : 0;
    }
    if (e < 1) return -1;
    return clampLoss((e - r) * 100 / e);
}

int16_t VRLMetrixDataDown::lossrateOfRelay(unsigned char index) const {
    if (index >= expected.size() || index >= received.size()) {
        VRL_LOGW("error relay %d", index);
        return -1;
    }
    const int e = expected[index];
    if (e <= 0) return -1;
    // More received than expected gives a negative figure, which the clamp turns into 0, so -1
    // stays reserved for no result.
    return clampLoss((e - received[index]) * 100 / e);
}
