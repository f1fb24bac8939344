#pragma once
// One relay datagram: media symbols, requests, relay registration, peer
// negotiation, heartbeats, signalling packets and relay probes all travel in
// this one format. Big-endian header (tseq, tid, sentTime, reserved bits and
// flags, type, from, to, optional dest), a 16-bit-length payload and an
// optional 16-bit-length extra; on the wire the whole datagram is scrambled.
//
// A plain value: payload and extra are immutable shared buffers, so copies
// are cheap and code that changes a payload replaces the buffer.

#include <cstdint>
#include <memory>

#include "VRLSdwan/Relay/VRLUdpMessageType.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLUdpMessage {
public:
    // Header sizes: without dest the shortest datagram is 26 bytes, with it 34.
    static constexpr size_t kHeaderSize = 24;
    static constexpr size_t kDestSize = 8;
    static constexpr size_t kLengthSize = 2;
    static constexpr size_t kMinDatagram = kHeaderSize + kLengthSize;
    static constexpr size_t kMinDatagramWithDest = kMinDatagram + kDestSize;
    // Largest scrambled datagram any receiver takes whole; senders refuse larger.
    static constexpr size_t kMaxScrambledDatagram = 4096;
    // Payload and extra lengths travel in 16 bits.
    static constexpr size_t kMaxPartSize = 0xFFFF;
    // Only these header bits carry flags; the 4 bits above them are reserved.
    static constexpr uint16_t kFlagMask = 0x0FFF;
    static constexpr int kReservedShift = 12;

    VRLUdpMessage() = default;
    VRLUdpMessage(VRLUdpMessageType type, long long from, long long to, long long dest,
                  const shared_const_buffer& payload, const shared_const_buffer& extra);

    void setFlag(VRLUdpMessageFlag f) { flags = static_cast<uint16_t>(flags | f); }
    void clearFlag(VRLUdpMessageFlag f) { flags = static_cast<uint16_t>(flags & ~f); }
    // Every bit of f set (f may combine several flags).
    bool hasFlag(uint16_t f) const { return (flags & f) == f; }

    // Size estimate of the traffic counters: 32 + payload, + 8 with the dest
    // flag, + 2 + extra with the extra flag, modulo 65536. The flags decide.
    uint16_t internalSize() const;
    // Exact length of what toData writes.
    size_t encodedSize() const;

    // The datagram bytes; empty when payload or extra is too long for its
    // 16-bit length (such a datagram could not be parsed back).
    shared_const_buffer toData() const;
    // The scrambled datagram, as it goes on the wire; empty as for toData.
    shared_const_buffer toObfucatedData() const;

    // Parses datagram bytes; null when they are malformed. Payload and extra
    // of the result are views into `data`, which they keep alive.
    static std::shared_ptr<VRLUdpMessage> umsgWithData(const shared_const_buffer& data);
    // Unscrambles into one new block and parses it; null when malformed.
    static std::shared_ptr<VRLUdpMessage> umsgWithObfuscatedData(const shared_const_buffer& data);
    // As above, for received bytes that are not yet in a shared buffer: the
    // unscrambled copy is the only copy of the datagram that is made, in one
    // allocation beside the message object.
    static std::shared_ptr<VRLUdpMessage> umsgWithObfuscatedBytes(const uint8_t* bytes, size_t n);

    // A copy sharing payload and extra, payloadIsEncrypted included.
    std::shared_ptr<VRLUdpMessage> clone() const;

    uint16_t tseq = 0;
    uint8_t tid = 0;
    uint16_t sentTime = 0;
    uint16_t reservedBits = 0;
    uint16_t flags = 0;
    VRLUdpMessageType type = VRLUdpMessageTypeKeepAlive;
    int64_t from = 0;
    int64_t to = 0;
    int64_t dest = 0;
    // Start as copies of the shared empty buffer: building a message allocates nothing.
    shared_const_buffer payload{shared_const_buffer::EMPTY};
    shared_const_buffer extra{shared_const_buffer::EMPTY};
    // In memory only: payload currently holds enciphered bytes.
    bool payloadIsEncrypted = false;

private:
    // Writes the datagram into out, which holds encodedSize() bytes.
    void encodeInto(uint8_t* out) const;
    void logFlagMismatch() const;
    bool partsFit() const;
    static std::shared_ptr<VRLUdpMessage> parse(const std::shared_ptr<const void>& keeper, const uint8_t* p,
                                                size_t n);
};
