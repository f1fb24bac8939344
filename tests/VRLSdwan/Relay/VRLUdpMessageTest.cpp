// Relay datagram codec: golden bytes of every header variant, malformed
// datagrams, the scrambled form and random round trips.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"

namespace {

shared_const_buffer fromHex(const std::string& hex) {
    const auto bytes = VRLCommonUtil::hex_to_bin(hex);
    return shared_const_buffer(bytes);
}

// Golden strings are compared as text, so their hex digits must be in the lower case this returns.
std::string toHex(const shared_const_buffer& b) { return VRLCommonUtil::bin_to_hex_shared(b.bytes(), static_cast<int>(b.size())); }

// A literal passed here ends at its first zero byte; payloads with zeros inside need a std::string
// built with a length.
shared_const_buffer text(const std::string& s) { return shared_const_buffer(s); }

// One message and its exact wire form. The hex serves both ways: msg must encode to it, and it
// must parse back to msg.
struct Golden {
    const char* name;
    VRLUdpMessage msg;
    const char* hex;
};

// The fields hold different values so that a swapped or byte-reversed one shows in the hex.
// Reserved bits and flags share one 16-bit word, reserved bits in the top four: 0xA and the gzip
// bit 0x004 give a004.
VRLUdpMessage plainHeader() {
    VRLUdpMessage m(VRLUdpMessageTypeTurnInfo, 1, -1, 0, text("ab"), shared_const_buffer());
    m.tseq = 0x0102;
    m.tid = 3;
    m.sentTime = 0x0405;
    m.reservedBits = 0xA;
    m.setFlag(VRLUdpMessageFlagGzip);
    return m;
}

// No flag is set by hand: the constructor derives the dest bit 0x2 from a nonzero dest and the
// extra bit 0x1 from a non-empty extra, which gives the flag word 0003.
VRLUdpMessage destAndExtra() {
    VRLUdpMessage m(VRLUdpMessageTypeUniData, 0x1122334455667788LL, 7, -2, shared_const_buffer(), text("\x01"));
    return m;
}

VRLUdpMessage enciphered() {
    VRLUdpMessage m(VRLUdpMessageTypeSignal, -1, -1, 0, text("0123456789abcdef0123456789abcdef01"),
                    shared_const_buffer());
    m.setFlag(VRLUdpMessageFlagEncCKeyOdd);
    m.setFlag(VRLUdpMessageFlagViaP2pRelay);
    // This field is not on the wire and setFlag does not touch it. Without this line the parsed
    // copy, which derives it from the key flags, would differ. The payload itself is plain text,
    // since encoding copies its bytes as they are.
    m.payloadIsEncrypted = true;
    m.tid = 0xFF;
    m.tseq = 0xFFFF;
    return m;
}

// With a dest but no extra, the payload length follows the dest and the datagram ends with the
// payload; no zero extra length is written.
VRLUdpMessage destOnly() {
    VRLUdpMessage m(VRLUdpMessageTypeVideoNack, 5, 6, 1, text("x"), shared_const_buffer());
    m.setFlag(VRLUdpMessageFlagEncCKeyEven);
    m.payloadIsEncrypted = true;
    return m;
}

// Compares the wire fields and also payloadIsEncrypted, which the parser has to work out from the
// flags.
void expectSameFields(const VRLUdpMessage& a, const VRLUdpMessage& b) {
    EXPECT_EQ(a.tseq, b.tseq);
    EXPECT_EQ(a.tid, b.tid);
    EXPECT_EQ(a.sentTime, b.sentTime);
    EXPECT_EQ(a.reservedBits, b.reservedBits);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.from, b.from);
    EXPECT_EQ(a.to, b.to);
    EXPECT_EQ(a.dest, b.dest);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.extra, b.extra);
    EXPECT_EQ(a.payloadIsEncrypted, b.payloadIsEncrypted);
}

}  // namespace

// Numbers go out high byte first, in this order: tseq, tid, sentTime, reserved bits with flags,
// type, from, to, dest if flagged, payload length, payload, then extra length and extra if
// flagged. Without dest and extra that is 26 bytes plus the payload, so the first case takes 28
// bytes for "ab".
TEST(VRLUdpMessage, GoldenBytesOfEveryHeaderVariant) {
    const Golden cases[] = {
        {"no dest, no extra, reserved bits",
         plainHeader(),
         "010203" "0405" "a004" "05" "0000000000000001" "ffffffffffffffff" "0002" "6162"},
        {"dest and extra, empty payload",
         destAndExtra(),
         "000000" "0000" "0003" "3e" "1122334455667788" "0000000000000007" "fffffffffffffffe" "0000" "0001" "01"},
        {"odd key flag and peer-relay flag",
         enciphered(),
         "ffffff" "0000" "0108" "ca" "ffffffffffffffff" "ffffffffffffffff" "0022"
         "3031323334353637383961626364656630313233343536373839616263646566" "3031"},
        {"dest without extra, even key flag",
         destOnly(),
         "000000" "0000" "0202" "20" "0000000000000005" "0000000000000006" "0000000000000001" "0001" "78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(c.msg.toData()), c.hex);
        EXPECT_EQ(c.msg.encodedSize(), std::string(c.hex).size() / 2);
        const auto parsed = VRLUdpMessage::umsgWithData(fromHex(c.hex));
        ASSERT_TRUE(parsed);
        expectSameFields(*parsed, c.msg);
    }
}

TEST(VRLUdpMessage, MalformedDatagramsAreRefusedWithTheirText) {
    struct Case {
        const char* name;
        std::string hex;
        std::string logText;
    };
    // Both heads stop after the to field, at 24 bytes, so each case adds what follows itself. The
    // last case has 28 bytes and passes the size check, but claims three payload bytes where only
    // two follow.
    const std::string head = "000000" "0000" "0000" "14" "0000000000000001" "0000000000000002";
    const std::string destHead = "000000" "0000" "0002" "14" "0000000000000001" "0000000000000002";
    const Case cases[] = {
        {"empty", "", "umsg data len < 26: 0. raw hex:. return empty."},
        {"25 bytes", std::string(50, '0'), "umsg data len < 26: 25. raw hex:" + std::string(50, '0') + ". return empty."},
        {"dest flag, 33 bytes", destHead + "00000000000000", "Wrong payloard len"},
        {"payload length one beyond the end", head + "0003" + "0102", "Wrong payloard len:3"},
    };
    // Each cause logs once per interval: every case starts a new one.
    vrl::ScopedManualClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        vrltest::LogCapture log;
        EXPECT_FALSE(VRLUdpMessage::umsgWithData(fromHex(c.hex)));
        EXPECT_TRUE(log.contains(c.logText));
    }
}

// 26 bytes is the shortest datagram the parser takes: 24 up to the to field and two for a payload
// length of zero. Type 0 is the keep-alive, so all zeros is a valid message and not an error.
TEST(VRLUdpMessage, TwentySixZeroBytesAreAnEmptyKeepAlive) {
    const auto m = VRLUdpMessage::umsgWithData(shared_const_buffer(std::string(26, '\0')));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, VRLUdpMessageTypeKeepAlive);
    EXPECT_EQ(m->from, 0);
    EXPECT_EQ(m->to, 0);
    EXPECT_EQ(m->dest, 0);
    EXPECT_TRUE(m->payload.empty());
    EXPECT_TRUE(m->extra.empty());
    EXPECT_EQ(m->flags, 0);
}

// The flag word 0001 announces an extra. A wrong extra length costs only the extra, while a wrong
// payload length refuses the whole datagram.
TEST(VRLUdpMessage, ExtraEdgesKeepThePayload) {
    const std::string head = "000000" "0000" "0001" "14" "0000000000000001" "0000000000000002";
    {
        SCOPED_TRACE("extra flag, payload ends the datagram: no extra, no log");
        vrltest::LogCapture log;
        const auto m = VRLUdpMessage::umsgWithData(fromHex(head + "0002" + "abcd"));
        ASSERT_TRUE(m);
        EXPECT_EQ(toHex(m->payload), "abcd");
        EXPECT_TRUE(m->extra.empty());
        EXPECT_TRUE(log.records().empty());
    }
    {
        SCOPED_TRACE("extra longer than what follows");
        // Sampled: anyone can send such datagrams.
        vrl::ScopedManualClock manual;
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        vrltest::LogCapture log;
        // After the two payload bytes the extra length says 3, but only two bytes are left.
        const auto m = VRLUdpMessage::umsgWithData(fromHex(head + "0002" + "abcd" + "0003" + "0102"));
        ASSERT_TRUE(m);
        EXPECT_EQ(toHex(m->payload), "abcd");
        EXPECT_TRUE(m->extra.empty());
        EXPECT_TRUE(log.contains("Wrong extra len:3"));
        EXPECT_TRUE(log.contains("Force ignore extra."));
    }
    {
        SCOPED_TRACE("bytes after the extra are ignored");
        const auto m = VRLUdpMessage::umsgWithData(fromHex(head + "0001" + "ab" + "0002" + "0102" + "ffff"));
        ASSERT_TRUE(m);
        EXPECT_EQ(toHex(m->extra), "0102");
    }
    {
        SCOPED_TRACE("bytes after a payload without extra flag are ignored");
        const std::string noExtra = "000000" "0000" "0000" "14" "0000000000000001" "0000000000000002";
        // What follows the payload has the form of a two-byte extra, yet the flag word 0000
        // decides: it is not read as one.
        const auto m = VRLUdpMessage::umsgWithData(fromHex(noExtra + "0001" + "ab" + "0002" + "0102"));
        ASSERT_TRUE(m);
        EXPECT_EQ(toHex(m->payload), "ab");
        EXPECT_TRUE(m->extra.empty());
    }
}

TEST(VRLUdpMessage, MalformedHexDumpsStopAtTheHeader) {
    // Payload bytes of a refused datagram stay out of the log.
    const std::string head = "000000" "0000" "0000" "ca" "0000000000000001" "0000000000000002";
    // These 200 hex digits are 100 payload bytes of ee, and the claimed length of 65535 gets the
    // datagram refused. The search for twenty digits below finds a dump that holds ten of those
    // bytes in a row.
    const std::string secret(200, 'e');
    vrltest::LogCapture log;
    EXPECT_FALSE(VRLUdpMessage::umsgWithData(fromHex(head + "ffff" + secret)));
    ASSERT_TRUE(log.contains("Wrong payloard len:65535"));
    EXPECT_FALSE(log.contains("eeeeeeeeeeeeeeeeeeee"));
}

TEST(VRLUdpMessage, FieldsWiderThanTheWireLoseTheirUpperBits) {
    VRLUdpMessage m(static_cast<VRLUdpMessageType>(0x1FF), 1, 2, 0, shared_const_buffer(), shared_const_buffer());
    m.reservedBits = 0x1F;
    // The dest and extra bits stay clear because they would change the layout, and this message
    // has neither part. That leaves 0xFFFC, of which the twelve flag bits on the wire keep 0x0FFC.
    m.flags = 0xFFFF & ~(VRLUdpMessageFlagExtra | VRLUdpMessageFlagDest);
    const auto back = VRLUdpMessage::umsgWithData(m.toData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, 0xFF);
    EXPECT_EQ(back->reservedBits, 0xF);
    EXPECT_EQ(back->flags, 0x0FFC);
}

TEST(VRLUdpMessage, InternalSizeFollowsTheFlagsAndWraps) {
    VRLUdpMessage m(VRLUdpMessageTypeAudio, 1, 2, 3, shared_const_buffer(std::string(100, 'p')),
                    shared_const_buffer(std::string(22, 'x')));
    // 32 fixed, 8 for the dest, 100 of payload, 2 for the extra length and 22 of extra make 164.
    // Clearing the dest flag takes off 8 although dest still holds 3, so the flag counts and not
    // the value.
    EXPECT_EQ(m.internalSize(), 164);
    m.clearFlag(VRLUdpMessageFlagDest);
    EXPECT_EQ(m.internalSize(), 156);
    VRLUdpMessage big(VRLUdpMessageTypeAudio, 1, 2, 0, shared_const_buffer(std::string(65535, 'p')),
                      shared_const_buffer());
    // The size is a 16-bit number: 65567 wraps to 31, so a large message can report a tiny size.
    EXPECT_EQ(big.internalSize(), static_cast<uint16_t>(65535 + 32));
}

TEST(VRLUdpMessage, HasFlagNeedsEveryBit) {
    VRLUdpMessage m;
    m.setFlag(VRLUdpMessageFlagEncCKeyOdd);
    EXPECT_TRUE(m.hasFlag(0x100));
    // 0x300 is both key bits together. With only the odd one, 0x100, set, the mask is not fully
    // covered and the answer is false.
    EXPECT_FALSE(m.hasFlag(0x300));
    m.setFlag(VRLUdpMessageFlagEncCKeyEven);
    EXPECT_TRUE(m.hasFlag(0x300));
    EXPECT_TRUE(m.hasFlag(0x100));
}

TEST(VRLUdpMessage, ParsedEncipheredMessageAndItsCloneShareThePayload) {
    const auto m = VRLUdpMessage::umsgWithData(destOnly().toData());
    ASSERT_TRUE(m);
    // Set by the parser from the even key flag.
    EXPECT_TRUE(m->payloadIsEncrypted);
    const auto c = m->clone();
    EXPECT_TRUE(c->payloadIsEncrypted);
    // Compares addresses, not contents: the clone points at the same bytes and no payload is
    // copied.
    EXPECT_EQ(c->payload.bytes(), m->payload.bytes());
}

TEST(VRLUdpMessage, ScrambledFormHidesTheHeaderAndRoundTrips) {
    const VRLUdpMessage m = plainHeader();
    const shared_const_buffer plain = m.toData();
    const shared_const_buffer wire = m.toObfucatedData();
    ASSERT_EQ(wire.size(), plain.size() + VRLObfuscate::kHeaderSize);
    // Unscrambling with the shared scrambler gives the plain datagram back.
    const shared_buffer back = VRLObfuscate::DataFromObfuscated(wire);
    EXPECT_EQ(shared_const_buffer(back), plain);
    const auto parsed = VRLUdpMessage::umsgWithObfuscatedData(wire);
    ASSERT_TRUE(parsed);
    expectSameFields(*parsed, m);
    // One byte is less than the scrambling header alone.
    EXPECT_FALSE(VRLUdpMessage::umsgWithObfuscatedData(shared_const_buffer("x", 1)));
    vrltest::LogCapture log;
    // The scrambling header takes two of the 27 bytes. The 25 left are one short of the smallest
    // datagram, so the plain parser refuses them.
    EXPECT_FALSE(VRLUdpMessage::umsgWithObfuscatedData(shared_const_buffer(std::string(27, 'z'))));
    EXPECT_TRUE(log.contains("umsg data len < 26: 25"));
}

// The length fields have 16 bits, so 65535 bytes is the most a part can hold. One more gives an
// empty buffer in both forms instead of a length cut to 0.
TEST(VRLUdpMessage, PartsTooLongForTheirLengthFieldAreNotEncoded) {
    VRLUdpMessage m(VRLUdpMessageTypeAudio, 1, 2, 0, shared_const_buffer(std::string(65536, 'p')),
                    shared_const_buffer());
    vrltest::LogCapture log;
    EXPECT_TRUE(m.toData().empty());
    EXPECT_TRUE(m.toObfucatedData().empty());
    EXPECT_TRUE(log.contains("too long to encode"));
}

TEST(VRLUdpMessage, FlagValueMismatchesAreLoggedAndStillEncoded) {
    VRLUdpMessage m(VRLUdpMessageTypeAudio, 1, 2, 0, text("p"), shared_const_buffer());
    // Each flag contradicts its value: a key flag while payloadIsEncrypted is false, and a dest
    // flag while dest is 0. Encoding only reports this, so a caller cannot take a non-empty result
    // as proof that the two agree.
    m.setFlag(VRLUdpMessageFlagEncCKeyEven);
    m.setFlag(VRLUdpMessageFlagDest);
    vrltest::LogCapture log;
    const auto bytes = m.toData();
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(log.contains("Flag is set but payloadIsEncrypted is false. type:20, to:2"));
    EXPECT_TRUE(log.contains("dest flag doesn't match dest value. type:20, from:1, dest flag:1, dest:0"));
}

TEST(VRLUdpMessage, RandomMessagesRoundTripThroughTheScrambledForm) {
    // The fixed seed makes a failing round come back on the next run of the same build.
    std::mt19937_64 rng(20261213);
    for (int i = 0; i < 5000; ++i) {
        std::string payload(rng() % 1400, '\0');
        for (auto& ch : payload) ch = static_cast<char>(rng());
        // About two thirds of the messages carry no extra, and a chosen length can also be 0, so
        // both layouts are covered.
        std::string extra(rng() % 3 == 0 ? rng() % 64 : 0, '\0');
        for (auto& ch : extra) ch = static_cast<char>(rng());
        const int64_t dest = rng() % 2 ? static_cast<int64_t>(rng()) : 0;
        // The order in which arguments are evaluated is unspecified, so another compiler may hand
        // these random numbers to type, from and to differently.
        VRLUdpMessage m(static_cast<VRLUdpMessageType>(rng() % 256), static_cast<int64_t>(rng()),
                        static_cast<int64_t>(rng()), dest, shared_const_buffer(payload), shared_const_buffer(extra));
        m.tseq = static_cast<uint16_t>(rng());
        m.tid = static_cast<uint8_t>(rng());
        m.sentTime = static_cast<uint16_t>(rng());
        m.reservedBits = static_cast<uint16_t>(rng() % 16);
        // Any flag bits but the two the values decide.
        m.flags = static_cast<uint16_t>((m.flags & 0x3) | (rng() & 0x0FFC));
        // Has to match the key bits just drawn: the parser derives it from them, and the
        // comparison below includes it.
        m.payloadIsEncrypted = (m.flags & 0x300) != 0;
        const auto back = VRLUdpMessage::umsgWithObfuscatedData(m.toObfucatedData());
        ASSERT_TRUE(back) << i;
        expectSameFields(*back, m);
    }
}
