/*
 * Checks how the audio context turns into bytes and back: a flag byte, followed by a 16-bit
 * big-endian word when bit 0x80 is set. The flag byte carries the frame duration in bits 0x30, and
 * the low four bits of the word carry the volume. The tests build contexts with the setters or
 * parse them with initWithData, then compare fields and bytes; the last one sends every duration
 * and volume through a simulated rebuild.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VRLKit/Audio/VRLAudioFrameContext.h"
#include "tests/support/LogCapture.h"

namespace {

std::vector<uint8_t> bytesOf(const shared_const_buffer& b) { return std::vector<uint8_t>(b.bytes(), b.bytes() + b.size()); }

shared_const_buffer buf(std::vector<uint8_t> v) { return shared_const_buffer(v.data(), v.size()); }

TEST(VRLAudioFrameContext, WritesTheThreeByteForm) {
    VRLAudioFrameContext ctx;
    EXPECT_EQ(bytesOf(ctx.toData()), (std::vector<uint8_t>{0x80, 0x00, 0x00}));
    EXPECT_TRUE(ctx.hasExtContext());
    EXPECT_TRUE(ctx.isFrameMs20());
    EXPECT_EQ(ctx.getvolume(), 0);

    // setFlag returns the flags as they were before the call, hence 0x80 here although the byte
    // written below is 0x90.
    EXPECT_EQ(ctx.setFlag(VRLAudioExtraAttributeMs10), 0x80);
    ctx.setVolume(7);
    EXPECT_EQ(bytesOf(ctx.toData()), (std::vector<uint8_t>{0x90, 0x00, 0x07}));
}

TEST(VRLAudioFrameContext, DurationCodesReplaceEachOther) {
    struct Case {
        VRLAudioExtraAttribute attr;
        int ms;
    };
    for (const Case c : {Case{VRLAudioExtraAttributeMs5, 5}, Case{VRLAudioExtraAttributeMs10, 10},
                         Case{VRLAudioExtraAttributeMs20, 20}, Case{VRLAudioExtraAttributeMs40, 40}}) {
        VRLAudioFrameContext ctx;
        // 5 ms sets both duration bits (0x30), so a setFlag that only OR-ed the next code in would
        // stay at 5 ms for every case.
        ctx.setFlag(VRLAudioExtraAttributeMs5);
        ctx.setFlag(c.attr);
        EXPECT_EQ(ctx.frameMs(), c.ms);
        // The four predicates add up as 0 or 1 each, so a sum of 1 shows that exactly one duration
        // is reported.
        const int truths = ctx.isFrameMs5() + ctx.isFrameMs10() + ctx.isFrameMs20() + ctx.isFrameMs40();
        EXPECT_EQ(truths, 1);
    }
    // A value that is not a duration code is OR-ed in unchanged.
    VRLAudioFrameContext ctx;
    ctx.setFlag(VRLAudioExtraAttributeMs40);
    // Again the old value is returned: 40 ms gives 0x80 | 0x20 = 0xA0, and the new bit shows up in
    // flags() as 0xA1.
    EXPECT_EQ(ctx.setFlag(static_cast<VRLAudioExtraAttribute>(0x01)), 0xA0);
    EXPECT_EQ(ctx.flags(), 0xA1);
    EXPECT_TRUE(ctx.isFrameMs40());
}

TEST(VRLAudioFrameContext, VolumeOutsideTheCodesIsRefused) {
    vrltest::LogCapture log;
    VRLAudioFrameContext ctx;
    ctx.setVolume(9);
    for (const int bad : {16, -1, 1000}) ctx.setVolume(bad);
    // A refused value leaves the earlier volume in place; it is neither clamped to 15 nor reset to
    // 0.
    EXPECT_EQ(ctx.getvolume(), 9);
    EXPECT_EQ(log.count("incorrect volume value, should between 0-15"), 3u);

    // Bits 4-15 of the word survive a volume change.
    auto parsed = VRLAudioFrameContext::initWithData(buf({0x80, 0x12, 0x35}));
    ASSERT_TRUE(parsed);
    parsed->setVolume(2);
    // Only the last hex digit changes: 0x1235 with volume 2 becomes 0x1232.
    EXPECT_EQ(parsed->word(), 0x1232);
}

TEST(VRLAudioFrameContext, ParsesOrRefusesTheByteForms) {
    struct Case {
        std::vector<uint8_t> in;
        bool ok;
        int ms;
        int volume;
        uint16_t word;
    };
    // With the extension bit the size must be exactly three bytes. Without it getvolume reports
    // -1, which keeps "no volume" apart from volume 0. In 0xCF the duration bits are clear, so it
    // reads as 20 ms despite the other bits.
    const std::vector<Case> cases = {
        {{0x10}, true, 10, -1, 0},                       // no extension: one byte
        {{0x30, 0xFF, 0xFF, 0xFF}, true, 5, -1, 0},      // no extension: any length, word stays 0
        {{0x80, 0x12, 0x35}, true, 20, 5, 0x1235},
        {{0xA0, 0x00, 0x0F}, true, 40, 15, 0x000F},
        {{0xCF, 0x00, 0x01}, true, 20, 1, 0x0001},       // unknown bits kept
        {{0x80, 0x00}, false, 0, 0, 0},
        {{0x80, 0x00, 0x05, 0x00}, false, 0, 0, 0},
        {{0x80}, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so a message from an earlier refusal cannot satisfy this
        // one.
        vrltest::LogCapture log;
        auto ctx = VRLAudioFrameContext::initWithData(buf(c.in));
        ASSERT_EQ(static_cast<bool>(ctx), c.ok) << testing::PrintToString(c.in);
        // Refused input yields no object, so the remaining expectations of the row do not apply
        // and must not be dereferenced.
        if (!c.ok) {
            EXPECT_TRUE(log.contains("audio context data size " + std::to_string(c.in.size()) + " is not correct."));
            continue;
        }
        EXPECT_EQ(ctx->flags(), c.in[0]);
        EXPECT_EQ(ctx->frameMs(), c.ms);
        EXPECT_EQ(ctx->getvolume(), c.volume);
        EXPECT_EQ(ctx->word(), c.word);
    }
    vrltest::LogCapture log;
    EXPECT_FALSE(VRLAudioFrameContext::initWithData(shared_const_buffer()));
    EXPECT_TRUE(log.contains("audio context data size 0 is not correct."));
}

// The media session's audio queues carry the high four bits of byte 0 and
// bytes 1-2 unchanged and rebuild a 3-byte context (1 byte without the
// extension) with the low four bits of byte 0 zero. Everything a sender
// writes must survive that trip.
TEST(VRLAudioFrameContext, SurvivesTheAudioQueuesRebuild) {
    auto carried = [](const shared_const_buffer& sent) {
        const uint8_t* p = sent.bytes();
        const uint8_t high = p[0] & 0xF0;
        // The extension bit is tested before bytes 1 and 2 are read, because a context without it
        // may be one byte long.
        if (high & 0x80) return buf({high, p[1], p[2]});
        return buf({high});
    };
    for (const auto attr : {VRLAudioExtraAttributeMs5, VRLAudioExtraAttributeMs10, VRLAudioExtraAttributeMs20,
                            VRLAudioExtraAttributeMs40}) {
        for (int volume = 0; volume < VRLAudioFrameContext::kVolumeCodes; ++volume) {
            VRLAudioFrameContext sent;
            sent.setFlag(attr);
            sent.setVolume(volume);
            auto got = VRLAudioFrameContext::initWithData(carried(sent.toData()));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->frameMs(), sent.frameMs());
            EXPECT_EQ(got->getvolume(), volume);
            // Whole bytes can match because the flags set here leave the low four bits clear: 10
            // ms at volume 7 is 90 00 07 on both sides.
            EXPECT_EQ(bytesOf(got->toData()), bytesOf(sent.toData()));
        }
    }
}

}  // namespace
