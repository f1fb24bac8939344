/*
 * Parses and writes the relay's 19-byte uplink report and derives the round-trip time from the
 * send time it echoes. All writers go through writeUp, whose field order must match initWithData.
 * The round-trip time is measured against the clock at the moment of parsing, so a report that
 * waits before being parsed yields too large a figure.
 */
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

using vrl::metrix::ByteReader;
using vrl::metrix::ByteWriter;

namespace {
// Hold codes above this stand for (code x 10 - 1800) ms: 210 .. 750 ms.
constexpr int kHoldCodeDirectMax = 200;
constexpr int kHoldCodeScale = 10;
constexpr int kHoldCodeOffset = 1800;
constexpr int kRttMax = 1999;
constexpr int16_t kRttTooLarge = 2000;
constexpr int16_t kRttImplausible = 100;
constexpr int kLoggedTidMax = 7;

void writeUp(const VRLMetrixDataUp& up, ByteWriter& w) {
    w.u8(VRLMetrixDataTypeUp);
    w.u8(up.tid);
    w.u32(up.relayField1);
    w.u16(up.relayField2);
    w.u32(up.bandwidth);
    w.u16(static_cast<uint16_t>(up.expected));
    w.u16(static_cast<uint16_t>(up.received));
    w.u16(up.sentTime);
    w.u8(up.holdCode);
}
}  // namespace

VRLMetrixDataUp::VRLMetrixDataUp() : VRLMetrixData(VRLMetrixDataTypeUp) {}
VRLMetrixDataUp::~VRLMetrixDataUp() = default;

std::shared_ptr<VRLMetrixDataUp> VRLMetrixDataUp::init() { return std::make_shared<VRLMetrixDataUp>(); }

// Works modulo 65536, so a clock wrap between sending and receiving does no harm: sent 65500, now
// 120 and code 30 give 156 - 30 = 126. Code 210 stands for 210 * 10 - 1800 = 300 ms.
int16_t VRLMetrixDataUp::rttFromEcho(uint16_t now16, uint16_t sent, uint8_t code, uint8_t tidOfReport) {
    const int hold = code <= kHoldCodeDirectMax ? code : code * kHoldCodeScale - kHoldCodeOffset;
    int r = static_cast<int16_t>(static_cast<uint16_t>(now16 - sent - hold));
    // When the expanded hold exceeds the elapsed time, the code is tried as plain milliseconds:
    // 250 ms elapsed with code 210 gives -50, then 40.
    if (code > kHoldCodeDirectMax && r < 0) r = static_cast<int16_t>(static_cast<uint16_t>(now16 - sent - code));
    if (r >= 1 && r <= kRttMax) return static_cast<int16_t>(r);
    // Only values above kRttMax get here, since the range from 1 up has already returned.
    if (r > 0) return kRttTooLarge;
    // Reports come in the extra field of datagrams read before deciphering.
    if (tidOfReport <= kLoggedTidMax) VRL_LOG_SAMPLED(VRL_LOGW, "RTT:%d tid:%d, %s", r, tidOfReport, "数据不合理！ ");
    return kRttImplausible;
}

std::shared_ptr<VRLMetrixDataUp> VRLMetrixDataUp::initWithData(const shared_const_buffer& data) {
    auto item = init();
    const int size = static_cast<int>(data.size());
    if (size == 0) return item;
    if (size < kWireSize) {
        VRL_LOG_SAMPLED(VRL_LOGW, "error VRLMetrixDataUp data, size %d", size);
        return nullptr;
    }
    ByteReader r(data.bytes(), data.size());
    uint8_t t = 0;
    r.u8(t);
    if (t != VRLMetrixDataTypeUp) {
        VRL_LOGW("error data type, size %d", size);
        return nullptr;
    }
    r.u8(item->tid);
    r.u32(item->relayField1);
    r.u16(item->relayField2);
    r.u32(item->bandwidth);
    r.i16(item->expected);
    r.i16(item->received);
    r.u16(item->sentTime);
    r.u8(item->holdCode);
    const auto now16 = static_cast<uint16_t>(vrl::KitClock::serverMs());
    item->rtt = rttFromEcho(now16, item->sentTime, item->holdCode, item->tid);
    return item;
}

void appendTo(const VRLMetrixDataUp& up, boost::asio::basic_streambuf<>& out) {
    ByteWriter w;
    writeUp(up, w);
    w.appendTo(out);
}

shared_const_buffer VRLMetrixDataUp::toData() const {
    boost::asio::streambuf sb;
    appendTo(*this, sb);
    return shared_const_buffer(sb);
}

shared_const_buffer VRLMetrixDataUp::toDataForMsgExtra() const {
    boost::asio::streambuf sb;
    ByteWriter head;
    // The entry head goes into the buffer before the report, making 3 + 19 = 22 bytes.
    head.u8(kExtraKindMetrixItem);
    head.u16(kWireSize);
    head.appendTo(sb);
    appendTo(*this, sb);
    return shared_const_buffer(sb);
}

// Expected 200 and received 190 give 5. More received than expected counts as 0, and a negative
// received count is held at the 16-bit maximum.
int16_t VRLMetrixDataUp::lossrate() const {
    if (expected <= 0) return -1;
    const int loss = (expected - received) * 100 / expected;
    return static_cast<int16_t>(loss < 0 ? 0 : (loss > INT16_MAX ? INT16_MAX : loss));
}
