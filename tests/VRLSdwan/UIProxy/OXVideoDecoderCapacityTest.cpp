/*
 * Checks the byte form, the lenient reading and the text form of a decoder capacity table. The
 * helpers turn pair lists into capacity objects and back, so each case can be written as plain
 * pairs and compared whole. Byte cases go through toData and initWithData, and the reading cases
 * also inspect the captured log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VRLSdwan/UIProxy/OXVideoDecoderCapacity.h"
#include "tests/support/LogCapture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<int, int>>;

Bytes bytesOf(const shared_const_buffer& b) { return Bytes(b.bytes(), b.bytes() + b.size()); }

OXVideoDecoderCapacity make(const Pairs& pairs, int16_t value) {
    OXVideoDecoderCapacity c;
    // The list must not be longer than the entries array; slots past its end keep their default,
    // which the tests expect to be codec -1, capability 0.
    for (size_t i = 0; i < pairs.size(); ++i) c.entries[i] = {pairs[i].first, pairs[i].second};
    c.value = value;
    return c;
}

Pairs pairsOf(const OXVideoDecoderCapacity& c) {
    Pairs out;
    for (const auto& e : c.entries) out.emplace_back(e.codec, e.capability);
    return out;
}

Pairs padded(Pairs p) {
    p.resize(OXVideoDecoderCapacity::kMaxEntries, {-1, 0});
    return p;
}

TEST(OXVideoDecoderCapacity, WritesAndReadsBackTheByteForm) {
    // Two bytes hold the value, high byte first, so -2 becomes FF FE. Each entry then takes one
    // byte, codec times 8 plus capability: {2, 2} gives 0x12. A shorter table ends with 0xF8,
    // which is 31 in the codec bits; a full table of eight has no end byte.
    const struct {
        Pairs pairs;
        int16_t value;
        Bytes bytes;
    } cases[] = {
        {{}, 1, {0x00, 0x01, 0xF8}},
        {{{1, 2}, {2, 2}, {3, 1}, {4, 1}, {5, 0}}, 0, {0x00, 0x00, 0x0A, 0x12, 0x19, 0x21, 0x28, 0xF8}},
        {{{1, 3}, {2, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 1}, {0, 2}},
         -2,
         {0xFF, 0xFE, 0x0B, 0x11, 0x09, 0x12, 0x1B, 0x20, 0x29, 0x02}},
    };
    for (const auto& c : cases) {
        const OXVideoDecoderCapacity cap = make(c.pairs, c.value);
        EXPECT_EQ(bytesOf(cap.toData()), c.bytes);
        const auto back = OXVideoDecoderCapacity::initWithData(c.bytes.data(), c.bytes.size());
        // Stops the test here on null, since the next lines dereference the result.
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(pairsOf(*back), padded(c.pairs));
        EXPECT_EQ(back->value, c.value);
    }
}

TEST(OXVideoDecoderCapacity, ReadingStopsAtEndOrBadBytes) {
    // Splitting a byte explains the logged numbers: 0x31 is codec 6, capability 1, while 0x0C is
    // codec 1, capability 4. 0xFF has the end codec 31 but capability 7, so it is logged and still
    // ends the reading.
    const struct {
        Bytes bytes;
        Pairs pairs;
        const char* logged;
    } cases[] = {
        // Invalid codec 6: logged, not stored, reading ends.
        {{0x00, 0x00, 0x31}, {}, "DecoderCapacity: invalid codec value:6 in index:0. full binary:000031"},
        // Capability 4 is logged but kept.
        {{0x00, 0x00, 0x0C}, {{1, 4}}, "DecoderCapacity: invalid codec cap value:4 in index:0. full binary:00000c"},
        // Bytes after the end byte are ignored; an end byte's capability bits are checked like any other.
        {{0x00, 0x00, 0x08, 0xFF, 0x10}, {{1, 0}}, "invalid codec cap value:7 in index:1. full binary:000008ff10"},
        {{0x00, 0x00, 0x08, 0xF8, 0x10}, {{1, 0}}, nullptr},
        // Only the value: no entries.
        {{0x00, 0x05}, {}, nullptr},
        // Twelve bytes: the first eight entries, the rest ignored.
        {{0, 0, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x10, 0x10},
         {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}},
         nullptr},
    };
    for (const auto& c : cases) {
        vrltest::LogCapture log;
        const auto cap = OXVideoDecoderCapacity::initWithData(c.bytes.data(), c.bytes.size());
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(pairsOf(*cap), padded(c.pairs));
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        } else {
            EXPECT_TRUE(log.records().empty());
        }
    }
    // Both value bytes are required: one byte yields null, whereas two yield an object without
    // entries.
    const unsigned char one = 0x00;
    EXPECT_EQ(OXVideoDecoderCapacity::initWithData(&one, 1), nullptr);
    EXPECT_EQ(OXVideoDecoderCapacity::initWithData(nullptr, 0), nullptr);
}

TEST(OXVideoDecoderCapacity, SimpleDescription) {
    EXPECT_EQ(OXVideoDecoderCapacity().simpleDesc(), "-1; -1; -1; -1; -1; -1; -1; -1; f:0");
    // Unused slots print as "-1;" without a capability, and the value follows "f:".
    EXPECT_EQ(make({{1, 3}, {2, 1}}, 1).simpleDesc(), "1:3 2:1 -1; -1; -1; -1; -1; -1; f:1");
    EXPECT_EQ(make({{5, 0}}, -3).simpleDesc(), "5:0 -1; -1; -1; -1; -1; -1; -1; f:-3");
}

}  // namespace
