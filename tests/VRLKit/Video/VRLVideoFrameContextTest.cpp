/*
 * Pins down the six-byte form of VRLVideoFrameContext and the rules for its flags word. The tests
 * build a context, serialise it with toData, parse the bytes back with initWithData and compare
 * the fields, so writer and reader are checked against each other as well as against literal
 * bytes. Table-driven cases cover how setFlag merges values and how orientation numbers are
 * encoded. The last tests feed wrong-sized and random buffers to the parser and check that it
 * yields no context unless the length is exactly six.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "tests/support/LogCapture.h"

namespace {

std::vector<uint8_t> bytesOf(const shared_const_buffer& b) { return std::vector<uint8_t>(b.bytes(), b.bytes() + b.size()); }
shared_const_buffer buf(const std::vector<uint8_t>& v) { return shared_const_buffer(v.data(), v.size()); }

TEST(VRLVideoFrameContext, WireFormRoundTrips) {
    VRLVideoFrameContext fresh;
    EXPECT_EQ(bytesOf(fresh.toData()), std::vector<uint8_t>(6, 0));
    // Six zero bytes are a valid context, so the parser must not treat them as missing data.
    auto zero = VRLVideoFrameContext::initWithData(buf(std::vector<uint8_t>(6, 0)));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->flags, 0);
    EXPECT_EQ(zero->audioSeq, 0);
    EXPECT_EQ(zero->timeLow, 0);
    EXPECT_EQ(zero->timestamp, 0);
    EXPECT_EQ(zero->localMark, 0);
    EXPECT_EQ(zero->decodeMark, 0);
    EXPECT_FALSE(zero->transformMeta);

    VRLVideoFrameContext ctx;
    ctx.setFlag(0x13);
    ctx.audioSeq = 0x1234;
    ctx.timestamp = 0x7777ABCD;
    ctx.timeLow = static_cast<uint16_t>(ctx.timestamp & 0xFFFF);
    // Three 16-bit fields go out high byte first: flags 0x0013, audioSeq 0x1234, timeLow 0xABCD.
    // The upper half of timestamp, 0x7777, is lost.
    EXPECT_EQ(bytesOf(ctx.toData()), (std::vector<uint8_t>{0x00, 0x13, 0x12, 0x34, 0xAB, 0xCD}));

    auto parsed = VRLVideoFrameContext::initWithData(ctx.toData());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->flags, 0x13);
    EXPECT_EQ(parsed->audioSeq, 0x1234);
    EXPECT_EQ(parsed->timeLow, 0xABCD);
    EXPECT_EQ(parsed->timestamp, 0);  // never sent
    EXPECT_TRUE(parsed->isIFrame());
    EXPECT_TRUE(parsed->isFrontCamera());
    EXPECT_FALSE(parsed->isMirrored());
    EXPECT_EQ(parsed->deviceOrientation(), 0x10);
}

TEST(VRLVideoFrameContext, SetFlagRotationRule) {
    struct Case {
        uint16_t start;
        std::vector<uint16_t> values;
        uint16_t expected;
    };
    // The device field is bits 3-4 (mask 0x18) and the camera field bits 5-6 (mask 0x60). In the
    // first row 0x87 becomes 0x9F and then 0x97; a plain OR would have stayed at 0x9F.
    const Case cases[] = {
        {0x0087, {0x18, 0x10}, 0x0097},  // device field replaced, bits 0-2 and 7 kept
        {0x0087, {0x60, 0x40}, 0x00C7},  // camera field replaced
        {0x009B, {0}, 0x0083},           // 0 clears the device field
        {0x0001, {0x28}, 0x0029},        // not an orientation: plain OR
        {0x0040, {0x20}, 0x0020},
        {0xFF01, {0x08}, 0x0009},        // an orientation clears the reserved high byte
        {0xFF01, {0x80}, 0xFF81},        // a plain bit does not
        {0x0000, {0x01, 0x02, 0x80}, 0x0083},
    };
    for (const Case& c : cases) {
        VRLVideoFrameContext ctx;
        // Assigned directly because setFlag would apply its own merging to the start value.
        ctx.flags = c.start;
        for (uint16_t v : c.values) ctx.setFlag(v);
        EXPECT_EQ(ctx.flags, c.expected) << std::hex << "start 0x" << c.start;
    }
    VRLVideoFrameContext ctx;
    ctx.setFlag(VRLVideoFrameFlagNotRenderToScreen);
    EXPECT_TRUE(ctx.flagNotRenderToScreen());
    ctx.setFlag(0x60);
    EXPECT_EQ(ctx.cameraOrientation(), 0x60);
}

TEST(VRLVideoFrameContext, OrientationEncodings) {
    // Sources 1 to 4 map to the codes 0, 1, 3, 2, shifted left by 3 for the device and by 5 for
    // the camera: source 3 gives 0x18 and 0x60. For an unknown source the camera side returns -1,
    // while the device side returns 0, the same as source 1.
    const struct {
        int source;
        uint16_t device;
        int camera;
    } rows[] = {{1, 0x00, 0x00}, {2, 0x08, 0x20}, {3, 0x18, 0x60}, {4, 0x10, 0x40}, {0, 0x00, -1}, {5, 0x00, -1}};
    for (const auto& r : rows) {
        EXPECT_EQ(VRLVideoFrameContext::deviceOrientationFlagForTesting(r.source), r.device) << r.source;
        EXPECT_EQ(VRLVideoFrameContext::cameraOrientationFlag(r.source), r.camera) << r.source;
    }
}

TEST(VRLVideoFrameContext, WrongLengthsAreRefusedWithOneWarning) {
    // Both neighbours of the valid length 6 are here, and 7000 also exceeds the warning's dump
    // limit.
    for (size_t n : {0u, 1u, 5u, 7u, 7000u}) {
        vrltest::LogCapture log;
        std::vector<uint8_t> bytes(n, 0xAB);
        EXPECT_FALSE(VRLVideoFrameContext::initWithData(buf(bytes))) << n;
        EXPECT_EQ(log.count("video context data size " + std::to_string(n) + " is not correct. first 6k:"), 1u);
    }
    // The warning shows at most the first 6144 bytes.
    vrltest::LogCapture log;
    VRLVideoFrameContext::initWithData(buf(std::vector<uint8_t>(7000, 0xAB)));
    // A long line may be continued over several records.
    std::string text;
    for (const auto& r : log.records()) text += r.text;
    size_t pairs = 0;
    // Stepping by two counts each dumped 0xAB byte once; the message's own wording contains no
    // "ab" to inflate the total.
    for (size_t p = text.find("ab"); p != std::string::npos; p = text.find("ab", p + 2)) ++pairs;
    EXPECT_EQ(pairs, 6144u);
}

// Random buffers of every length around the wire size: only 6 bytes parse,
// and under the address sanitizer nothing is read past the end.
TEST(VRLVideoFrameContext, FuzzedBuffersNeverReadPastTheEnd) {
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<int> len(0, 64);
    std::uniform_int_distribution<int> byte(0, 255);
    vrltest::LogCapture log;
    for (int run = 0; run < 5000; ++run) {
        std::vector<uint8_t> bytes(static_cast<size_t>(len(rng)));
        for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
        // Exact-size heap storage, so an overread is caught.
        auto parsed = VRLVideoFrameContext::initWithData(buf(bytes));
        if (bytes.size() != VRLVideoFrameContext::kWireSize) {
            ASSERT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        // Random flag bits must survive too, so parsing may not mask the reserved high byte.
        EXPECT_EQ(bytesOf(parsed->toData()), bytes);
    }
}

}  // namespace
