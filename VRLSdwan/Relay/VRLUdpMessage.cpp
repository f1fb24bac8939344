/*
 * Turns a message object into relay datagram bytes and back. Both encoders log flag mismatches,
 * refuse parts too long for a 16-bit length, allocate one block of encodedSize() bytes and let
 * encodeInto fill it; the scrambling one also keeps room in front for the start value. Every
 * decoder ends in parse, which checks each length before reading and returns payload and extra as
 * views that keep the block alive. The writer places dest and extra by their values while parse
 * goes by the flags, so a sender must keep the two in step.
 */
#include "VRLSdwan/Relay/VRLUdpMessage.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "VRLSdwan/Relay/VRLDatagramBlock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

// Offsets of the fixed header.
constexpr size_t kOffTseq = 0;
constexpr size_t kOffTid = 2;
constexpr size_t kOffSentTime = 3;
constexpr size_t kOffFlags = 5;
constexpr size_t kOffType = 7;
constexpr size_t kOffFrom = 8;
constexpr size_t kOffTo = 16;
constexpr size_t kOffDest = 24;
// Fixed part of the size estimate: header, dest room and payload length.
constexpr uint32_t kInternalBase = 32;
// Log lines show at most the header of a malformed datagram: payloads may
// carry user data.
constexpr size_t kLogHexLimit = VRLUdpMessage::kMinDatagramWithDest;

// Tests against this mask ask whether either bit is set; hasFlag with the same value would demand
// both.
constexpr uint16_t kEncFlags = VRLUdpMessageFlagEncCKeyOdd | VRLUdpMessageFlagEncCKeyEven;

// Shifts give big-endian bytes whatever the host's byte order or the pointer's alignment: 0x1234
// is written as 12 34.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put64(uint8_t* p, int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The value is gathered unsigned, so a set top bit shifts in like any other, and the final cast
// gives a negative id back as put64 took it.
int64_t get64(const uint8_t* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    return static_cast<int64_t>(u);
}

std::string headHex(const uint8_t* p, size_t n) {
    return VRLCommonUtil::bin_to_hex_shared(p, static_cast<int>(std::min(n, kLogHexLimit)));
}

}  // namespace

// The flags follow dest and extra here and at no later time: code that assigns either field
// afterwards must set or clear its flag too.
VRLUdpMessage::VRLUdpMessage(VRLUdpMessageType t, long long f, long long tt, long long d,
                             const shared_const_buffer& p, const shared_const_buffer& e)
    : type(t), from(f), to(tt), dest(d), payload(p), extra(e) {
    if (dest != 0) setFlag(VRLUdpMessageFlagDest);
    if (!extra.empty()) setFlag(VRLUdpMessageFlagExtra);
}

// Summed in 32 bits, then cut to 16. A 1000-byte payload with dest and a 20-byte extra gives
// 32+1000+8+2+20 = 1062, where encodedSize gives 1056.
uint16_t VRLUdpMessage::internalSize() const {
    uint32_t n = kInternalBase + static_cast<uint32_t>(payload.size());
    if (hasFlag(VRLUdpMessageFlagDest)) n += kDestSize;
    if (hasFlag(VRLUdpMessageFlagExtra)) n += kLengthSize + static_cast<uint32_t>(extra.size());
    return static_cast<uint16_t>(n);
}

// Must mirror encodeInto condition for condition, because the block is allocated with this size
// and the writer checks no bounds.
size_t VRLUdpMessage::encodedSize() const {
    // The writer decides by the values, the reader by the flags.
    size_t n = kMinDatagram + payload.size();
    if (dest != 0) n += kDestSize;
    if (!extra.empty()) n += kLengthSize + extra.size();
    return n;
}

// put16 keeps the low 16 bits of a length, so a part of 65536 bytes would be announced as 0. The
// encoders therefore ask this before they allocate.
bool VRLUdpMessage::partsFit() const {
    if (payload.size() <= kMaxPartSize && extra.size() <= kMaxPartSize) return true;
    VRL_LOGE("udp msg too long to encode: payload:%zu extra:%zu. type:%d, to:%lld", payload.size(), extra.size(),
             static_cast<int>(type), static_cast<long long>(to));
    return false;
}

// Reports and changes nothing: the message is still encoded as it stands.
void VRLUdpMessage::logFlagMismatch() const {
    const bool encFlag = (flags & kEncFlags) != 0;
    if (encFlag && !payloadIsEncrypted) {
        VRL_LOGE("bad payload and flag: YOU SHOULD set EncCKey flag and payloadIsEncrypted to send a encrypted "
                 "payload. Flag is set but payloadIsEncrypted is false. type:%d, to:%lld",
                 static_cast<int>(type), static_cast<long long>(to));
    } else if (!encFlag && payloadIsEncrypted) {
        VRL_LOGE("bad payload and flag: YOU SHOULD set EncCKey flag and payloadIsEncrypted to send a encrypted "
                 "payload. Flag isn't set but payloadIsEncrypted is true. type:%d, to:%lld",
                 static_cast<int>(type), static_cast<long long>(to));
    }
    const bool destFlag = hasFlag(VRLUdpMessageFlagDest);
    // A dest flag with dest 0 would make the reader skip eight bytes the writer left out and take
    // the payload length from the wrong place.
    if (destFlag != (dest != 0)) {
        VRL_LOGE("dest flag doesn't match dest value. type:%d, from:%lld, dest flag:%d, dest:%lld",
                 static_cast<int>(type), static_cast<long long>(from), destFlag ? 1 : 0,
                 static_cast<long long>(dest));
    }
}

void VRLUdpMessage::encodeInto(uint8_t* out) const {
    put16(out + kOffTseq, tseq);
    out[kOffTid] = tid;
    put16(out + kOffSentTime, sentTime);
    // Reserved bits 0x1 and flags 0x102 give 0x1102. Flag bits above the low twelve are masked
    // off, and the cast drops reserved bits beyond four.
    put16(out + kOffFlags, static_cast<uint16_t>((reservedBits << kReservedShift) | (flags & kFlagMask)));
    out[kOffType] = static_cast<uint8_t>(type);
    put64(out + kOffFrom, from);
    put64(out + kOffTo, to);
    uint8_t* p = out + kHeaderSize;
    if (dest != 0) {
        put64(p, dest);
        p += kDestSize;
    }
    // The length goes out even for an empty payload, which is why 26 bytes is the minimum. An
    // empty extra leaves out its length as well.
    put16(p, static_cast<uint16_t>(payload.size()));
    p += kLengthSize;
    if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
    p += payload.size();
    if (!extra.empty()) {
        put16(p, static_cast<uint16_t>(extra.size()));
        std::memcpy(p + kLengthSize, extra.data(), extra.size());
    }
}

shared_const_buffer VRLUdpMessage::toData() const {
    logFlagMismatch();
    if (!partsFit()) return shared_const_buffer();
    const size_t n = encodedSize();
    uint8_t* bytes = nullptr;
    auto block = VRLDatagramBlock::allocate(n, bytes);
    encodeInto(bytes);
    return shared_const_buffer(std::move(block), bytes, n);
}

shared_const_buffer VRLUdpMessage::toObfucatedData() const {
    logFlagMismatch();
    if (!partsFit()) return shared_const_buffer();
    // Encode behind the 2-byte start value and scramble in place: one block.
    const size_t n = encodedSize();
    uint8_t* p = nullptr;
    auto block = VRLDatagramBlock::allocate(n + VRLObfuscate::kHeaderSize, p);
    uint8_t* body = p + VRLObfuscate::kHeaderSize;
    encodeInto(body);
    // The sum wraps at 65536: a random 70000 with n = 100 gives 4564. The receiver reads this
    // value from the first two bytes to unscramble the rest.
    const auto start = static_cast<uint16_t>(VRLUtils::fastRandom() + static_cast<uint32_t>(n));
    put16(p, start);
    VRLObfuscate::xorWithDictionary(start, body, body, n);
    return shared_const_buffer(std::move(block), p, n + VRLObfuscate::kHeaderSize);
}

// `keeper` must own the memory at p, since the views made below share it. A bad payload length
// refuses the datagram; a bad extra length costs the extra alone.
std::shared_ptr<VRLUdpMessage> VRLUdpMessage::parse(const std::shared_ptr<const void>& keeper, const uint8_t* p,
                                                    size_t n) {
    // From here on the fixed header and a length field right behind it can be read without a
    // further check.
    if (n < kMinDatagram) {
        VRL_LOG_SAMPLED(VRL_LOGW, "umsg data len < 26: %d. raw hex:%s. return empty.", static_cast<int>(n),
                 n ? headHex(p, n).c_str() : "");
        return nullptr;
    }
    const uint16_t word = get16(p + kOffFlags);
    const auto msgType = static_cast<VRLUdpMessageType>(p[kOffType]);
    const int64_t msgFrom = get64(p + kOffFrom);
    const int64_t msgTo = get64(p + kOffTo);
    size_t d = kHeaderSize;
    int64_t msgDest = 0;
    if (word & VRLUdpMessageFlagDest) {
        d += kDestSize;
        // A dest datagram too short for its own length field is refused here
        // with the payload-length text; nothing beyond the end is read.
        if (n < d + kLengthSize) {
            VRL_LOG_SAMPLED(VRL_LOGW, "Bad udp message, Wrong payloard len:%d. type:%d, from:%lld,to:%lld. hex:%s", -1,
                     static_cast<int>(msgType), static_cast<long long>(msgFrom), static_cast<long long>(msgTo),
                     headHex(p, n).c_str());
            return nullptr;
        }
        msgDest = get64(p + kOffDest);
    }
    const size_t len = get16(p + d);
    // The checks above ensure n >= d + 2, so the unsigned subtraction cannot wrap. With dest and n
    // = 134, d is 32 and 100 bytes remain, so a length of 101 is refused. Surplus bytes are
    // accepted.
    if (n - d - kLengthSize < len) {
        VRL_LOG_SAMPLED(VRL_LOGW, "Bad udp message, Wrong payloard len:%d. type:%d, from:%lld,to:%lld. hex:%s",
                        static_cast<int>(len),
                 static_cast<int>(msgType), static_cast<long long>(msgFrom), static_cast<long long>(msgTo),
                 headHex(p, n).c_str());
        return nullptr;
    }
    auto msg = std::make_shared<VRLUdpMessage>();
    msg->tseq = get16(p + kOffTseq);
    msg->tid = p[kOffTid];
    msg->sentTime = get16(p + kOffSentTime);
    msg->flags = static_cast<uint16_t>(word & kFlagMask);
    msg->reservedBits = static_cast<uint16_t>(word >> kReservedShift);
    msg->type = msgType;
    msg->from = msgFrom;
    msg->to = msgTo;
    msg->dest = msgDest;
    const size_t payloadAt = d + kLengthSize;
    // With length 0 the payload stays the shared empty buffer and holds no reference to the block.
    if (len > 0) msg->payload = shared_const_buffer(keeper, p + payloadAt, len);
    const size_t afterPayload = payloadAt + len;
    // Fewer than two bytes behind the payload cannot hold a length, so the extra stays empty
    // without a log line.
    if ((word & VRLUdpMessageFlagExtra) && n - afterPayload >= kLengthSize) {
        const size_t x = get16(p + afterPayload);
        const size_t room = n - afterPayload - kLengthSize;
        // The message survives without its extra, but the Extra flag stays set, so internalSize
        // still adds the two length bytes.
        if (x != 0 && x > room) {
            VRL_LOG_SAMPLED(VRL_LOGW,
                            "Bad udp message, Wrong extra len:%d. type:%d, from:%lld,to:%lld. hex:%s. Force ignore extra.",
                            static_cast<int>(x), static_cast<int>(msgType), static_cast<long long>(msgFrom),
                            static_cast<long long>(msgTo), headHex(p, n).c_str());
        } else if (x != 0) {
            msg->extra = shared_const_buffer(keeper, p + afterPayload + kLengthSize, x);
        }
    }
    // Derived from the key flags, since the wire has no field of its own for it.
    msg->payloadIsEncrypted = (msg->flags & kEncFlags) != 0;
    return msg;
}

std::shared_ptr<VRLUdpMessage> VRLUdpMessage::umsgWithData(const shared_const_buffer& data) {
    return parse(data.keeper(), data.bytes(), data.size());
}

std::shared_ptr<VRLUdpMessage> VRLUdpMessage::umsgWithObfuscatedBytes(const uint8_t* bytes, size_t n) {
    // Two bytes are needed for the start value. Exactly two pass this test and leave an empty
    // body, which parse refuses.
    if (n < VRLObfuscate::kHeaderSize) return nullptr;
    const size_t len = n - VRLObfuscate::kHeaderSize;
    uint8_t* plain = nullptr;
    auto block = VRLDatagramBlock::allocate(len, plain);
    // The same call with the same start value undoes the scrambling. The received bytes stay
    // untouched, and the new block becomes the keeper of the views.
    VRLObfuscate::xorWithDictionary(get16(bytes), bytes + VRLObfuscate::kHeaderSize, plain, len);
    return parse(block, plain, len);
}

std::shared_ptr<VRLUdpMessage> VRLUdpMessage::umsgWithObfuscatedData(const shared_const_buffer& data) {
    return umsgWithObfuscatedBytes(data.bytes(), data.size());
}

std::shared_ptr<VRLUdpMessage> VRLUdpMessage::clone() const { return std::make_shared<VRLUdpMessage>(*this); }
