#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/OXKit/ffmpeg_native/CodecTestDelegates.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/ffmpeg_native/NalTestUnits.h"
#include "OXKit/ffmpeg_native/DecodeThreadPool.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/HardwareDeviceOpener.h"
#include "OXKit/ffmpeg_native/HardwareDeviceProbe.h"
#include "OXKit/ffmpeg_native/HeldPictureLedger.h"
#include "OXKit/ffmpeg_native/SpsPictureSize.h"
#include "VRLKit/Video/VRLVideoDecoder.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/platform/linux/XServerCheck.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXRelay.h"
#include "tests/support/TestXServer.h"
#include "tests/support/TestXStoppingRelay.h"

using namespace vrltest;
using vrl::test::waitUntil;

namespace {

constexpr auto kDecodeWait = std::chrono::seconds(60);

class DecoderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const int yuv420p = 0;
        setForceOutputPixelFormat(&yuv420p, 1);
    }

    std::shared_ptr<VRLVideoDecoder> makeDecoder(std::shared_ptr<RecordingDecoderDelegate> d) {
        auto dec = VRLVideoDecoder::init(&FFmpegVideoDecoderImplFactory);
        dec->setDelegate(d);
        return dec;
    }

    // Feeds every unit, pacing so the backlog never grows past a few tasks.
    static void feed(VRLVideoDecoder& dec, const std::vector<AccessUnit>& units,
                     RecordingDecoderDelegate* d = nullptr, int base = 0) {
        int sent = 0;
        for (const auto& u : units) {
            auto ctx = std::make_shared<VRLVideoFrameContext>();
            if (u.key) ctx->setFlag(VRLVideoFrameFlagIFrame);
            dec.decode(shared_const_buffer(u.bytes), ctx);
            ++sent;
            if (d) {
                ASSERT_TRUE(waitUntil([&] { return d->outputs.load() >= base + sent - 2; }, kDecodeWait));
            }
        }
    }

    TestDataDir dir;
};

struct StreamCase {
    const char* codec;
    const char* file;
};

class DecoderMatchesFfmpeg : public DecoderFixture, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(DecoderMatchesFfmpeg, PerFrameMd5EqualsFramemd5) {
    const StreamCase c = GetParam();
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(makeStream(path, c.codec, 320, 240, 40, 15));
    const std::vector<std::string> expected = framemd5(path);
    const std::vector<AccessUnit> units = readAccessUnits(path);
    ASSERT_EQ(expected.size(), 40u);
    ASSERT_EQ(units.size(), 40u);

    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    feed(*dec, units, d.get());
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 40; }, kDecodeWait));
    EXPECT_EQ(d->sums(), expected);
    std::lock_guard<std::mutex> lk(d->mutex);
    ASSERT_FALSE(d->formats.empty());
    EXPECT_EQ(d->formats[0].size.width, 320);
    EXPECT_EQ(d->formats[0].size.height, 240);
    EXPECT_EQ(d->formats[0].codec, std::string(c.codec) == "libx264" ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderMatchesFfmpeg,
                         ::testing::Values(StreamCase{"libx264", "a.264"}, StreamCase{"libx265", "a.265"},
                                           StreamCase{"libx264", "a264.mp4"}, StreamCase{"libx265", "a265.mp4"}),
                         [](const ::testing::TestParamInfo<StreamCase>& i) {
                             std::string n = std::string(i.param.codec) + "_" + i.param.file;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(DecoderFixture, NewResolutionMidStreamRebuildsTheContextAndStaysExact) {
    const std::string a = dir.file("small.264");
    const std::string b = dir.file("large.264");
    ASSERT_TRUE(makeStream(a, "libx264", 320, 240, 12, 6));
    ASSERT_TRUE(makeStream(b, "libx264", 640, 360, 12, 6));
    std::vector<std::string> expected = framemd5(a);
    const std::vector<std::string> second = framemd5(b);
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<AccessUnit> units = readAccessUnits(a);
    const std::vector<AccessUnit> more = readAccessUnits(b);
    units.insert(units.end(), more.begin(), more.end());

    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    feed(*dec, units, d.get());
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 24; }, kDecodeWait));
    EXPECT_EQ(d->sums(), expected);
    std::lock_guard<std::mutex> lk(d->mutex);
    ASSERT_EQ(d->formats.size(), 2u);
    EXPECT_EQ(d->formats[1].size.width, 640);
}

// A length-prefixed frame whose first unit is 256 to 511 bytes long starts
// with 00 00 01, as an Annex-B frame with a short start code does. Each
// layout of each codec decodes to ffmpeg's pictures, with no key frame asked.
TEST_F(DecoderFixture, EveryFrameLayoutDecodesExactly) {
    const struct Layout {
        const char* name;
        size_t seiBytes;  // a leading unit of this size, 0 for none
        bool lengths;
    } layouts[] = {
        {"lengths, first unit 255 bytes", 255, true},   {"lengths, first unit 256 bytes", 256, true},
        {"lengths, first unit 511 bytes", 511, true},   {"lengths, first unit 512 bytes", 512, true},
        {"short start code first", 0, false},           {"short start code, first unit 300 bytes", 300, false},
    };
    for (const char* codec : {"libx264", "libx265"}) {
        const bool h264 = std::string(codec) == "libx264";
        const std::string path = dir.file(h264 ? "layout.264" : "layout.265");
        ASSERT_TRUE(makeStream(path, codec, 160, 120, 20, 10));
        const std::vector<std::string> expected = framemd5(path);
        const std::vector<AccessUnit> units = readAccessUnits(path);
        ASSERT_EQ(units.size(), 20u);
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(codec) + ", " + layout.name);
            std::vector<AccessUnit> frames;
            for (const AccessUnit& u : units) {
                std::vector<std::string> nals = nalUnits(u.bytes);
                if (layout.seiBytes > 0) {
                    nals.insert(nals.begin(), seiUnit(h264, layout.seiBytes));
                    ASSERT_EQ(nals.front().size(), layout.seiBytes);
                }
                frames.push_back({layout.lengths ? lengthPrefixed(nals) : annexB(nals, true), u.key});
            }
            auto d = std::make_shared<RecordingDecoderDelegate>();
            auto dec = makeDecoder(d);
            for (const AccessUnit& f : frames) {
                auto ctx = std::make_shared<VRLVideoFrameContext>();
                if (f.key) ctx->setFlag(VRLVideoFrameFlagIFrame);
                dec->decode(shared_const_buffer(f.bytes), ctx);
                ASSERT_TRUE(waitUntil([&] { return dec->isLastFrameDecoded(); }, kDecodeWait));
            }
            EXPECT_EQ(d->sums(), expected);
            EXPECT_EQ(d->needIFrame.load(), 0);
        }
    }
}

// With B-frames a unit's picture comes out after later units, in the order
// pictures are shown: each must carry its own unit's context (time stamp,
// flags, transform). At a new resolution the pictures the old decoder still
// holds come out before the new stream's.
TEST_F(DecoderFixture, BFramePicturesKeepTheirUnitsContextsAcrossANewResolution) {
    for (const std::string codec : {"libx264", "libx265"}) {
        SCOPED_TRACE(codec);
        const std::string a = dir.file(codec + "_small.ts");
        const std::string b = dir.file(codec + "_large.ts");
        ASSERT_TRUE(makeBFrameStream(a, codec, 160, 120, 24, 12));
        ASSERT_TRUE(makeBFrameStream(b, codec, 320, 240, 24, 12));
        std::vector<std::string> expected = framemd5(a);
        const std::vector<std::string> second = framemd5(b);
        expected.insert(expected.end(), second.begin(), second.end());
        std::vector<AccessUnit> units = readAccessUnits(a);
        const size_t firstCount = units.size();
        const std::vector<AccessUnit> more = readAccessUnits(b);
        units.insert(units.end(), more.begin(), more.end());
        ASSERT_EQ(units.size(), expected.size());
        // Each unit's context carries its place in the order sent; pictures
        // are shown by presentation time within each stream.
        std::vector<int64_t> shown(units.size());
        std::iota(shown.begin(), shown.end(), 0);
        const auto byPts = [&](int64_t x, int64_t y) { return units[x].pts < units[y].pts; };
        std::sort(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(firstCount), byPts);
        std::sort(shown.begin() + static_cast<std::ptrdiff_t>(firstCount), shown.end(), byPts);

        auto d = std::make_shared<RecordingDecoderDelegate>();
        auto dec = makeDecoder(d);
        const auto send = [&](const AccessUnit& u, int64_t stamp) {
            auto ctx = std::make_shared<VRLVideoFrameContext>();
            if (u.key) ctx->setFlag(VRLVideoFrameFlagIFrame);
            ctx->timestamp = stamp;
            dec->decode(shared_const_buffer(u.bytes), ctx);
            ASSERT_TRUE(waitUntil([&] { return dec->isLastFrameDecoded(); }, kDecodeWait));
        };
        for (size_t i = 0; i < units.size(); ++i) send(units[i], static_cast<int64_t>(i));
        // The first stream's key frame once more: another new resolution,
        // which brings out what the second stream's decoder still holds.
        send(units[0], -2);
        EXPECT_GE(d->outputs.load(), static_cast<int>(expected.size()));
        std::vector<std::string> sums = d->sums();
        sums.resize(expected.size());
        EXPECT_EQ(sums, expected);
        std::vector<int64_t> stamps = d->contextStamps();
        stamps.resize(expected.size());
        EXPECT_EQ(stamps, shown);
    }
}

// A peer's parameter sets may announce any picture size. Above the bound a
// key frame is refused before a decoder is made for it, with one key-frame
// request each and one log line per interval (here one each: the frames
// come an interval apart); the bound is on the area, so an ultra-wide
// picture within it decodes.
TEST_F(DecoderFixture, PicturesAboveTheAreaBoundAreRefused) {
    const std::string path = dir.file("bound.265");
    ASSERT_TRUE(makeStream(path, "libx265", 160, 128, 1, 30));
    const std::vector<AccessUnit> hevc = readAccessUnits(path);
    ASSERT_FALSE(hevc.empty());
    const std::vector<std::string> hevcKey = nalUnits(hevc[0].bytes);
    const struct Case {
        int width;
        int height;
        bool decodes;
    } cases[] = {
        {1920, 1088, true},   {5120, 1440, true},  {4096, 2304, true},
        {8192, 4368, false},  // one row of macroblocks above the bound
        {8192, 8192, false},  {16384, 8192, false},
    };
    constexpr int kFrames = 2;
    for (const bool h264 : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(h264 ? "H.264 " : "HEVC ") + std::to_string(c.width) + "x" +
                         std::to_string(c.height));
            const std::string frame = h264 ? craftedH264KeyFrame(c.width, c.height)
                                           : annexB(withHevcPictureSize(hevcKey, c.width, c.height));
            auto d = std::make_shared<RecordingDecoderDelegate>();
            auto dec = makeDecoder(d);
            LogCapture logs;
            vrl::ScopedManualClock clock;
            for (int i = 0; i < kFrames; ++i) {
                vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
                auto ctx = std::make_shared<VRLVideoFrameContext>();
                ctx->setFlag(VRLVideoFrameFlagIFrame);
                dec->decode(shared_const_buffer(frame), ctx);
                ASSERT_TRUE(waitUntil([&] { return dec->isLastFrameDecoded(); }, kDecodeWait));
            }
            const size_t refusals = logs.count("parameter sets announce");
            if (c.decodes) {
                EXPECT_EQ(refusals, 0u);
                EXPECT_GE(d->outputs.load(), 1);
                std::lock_guard<std::mutex> lk(d->mutex);
                ASSERT_FALSE(d->formats.empty());
                EXPECT_EQ(d->formats[0].size.width, c.width);
            } else {
                EXPECT_EQ(refusals, static_cast<size_t>(kFrames));
                EXPECT_EQ(d->outputs.load(), 0);
                EXPECT_EQ(d->needIFrame.load(), kFrames);
            }
        }
    }
}

// Parameter sets above the bound in a frame the sender did not mark as a key
// frame never change the size of the pictures delivered.
TEST_F(DecoderFixture, UnmarkedParameterSetsAboveTheBoundMakeNoPicture) {
    const std::string path = dir.file("unmarked.264");
    ASSERT_TRUE(makeStream(path, "libx264", 160, 128, 1, 30));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    ASSERT_FALSE(units.empty());
    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    auto key = std::make_shared<VRLVideoFrameContext>();
    key->setFlag(VRLVideoFrameFlagIFrame);
    dec->decode(shared_const_buffer(units[0].bytes), key);
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 1; }, kDecodeWait));
    for (int i = 0; i < 2; ++i) {
        dec->decode(shared_const_buffer(craftedH264KeyFrame(16384, 8192, i)), std::make_shared<VRLVideoFrameContext>());
        ASSERT_TRUE(waitUntil([&] { return dec->isLastFrameDecoded(); }, kDecodeWait));
    }
    std::lock_guard<std::mutex> lk(d->mutex);
    for (const VRLVideoFormat& f : d->formats)
        EXPECT_LE(static_cast<int64_t>(f.size.width) * f.size.height, vrl::decoder::kMaxPicturePixels);
    for (const auto& image : d->images) EXPECT_LE(image->getRawBufferSize(), 160u * 128u * 3u / 2u);
}

// Every SPS a frame carries is held to the bound before FFmpeg gets the
// frame, wherever the frame puts it and however FFmpeg would read it: in
// pixels, in the bytes of a picture (its chroma format and bit depth) and in
// the bytes of the pictures FFmpeg may hold (references and those held back
// for output order). A frame above the bound makes no context, delivers
// nothing and asks for one key frame; a running context goes on with the
// frames that follow. An SPS that cannot be read goes to FFmpeg, and when
// FFmpeg refuses it the first frame is not tried again on new contexts; nor
// is a first frame without an SPS. Contexts are counted by their log lines.
TEST_F(DecoderFixture, EverySpsAFrameCarriesIsHeldToTheBound) {
    // The running streams of the mid-stream rows, H.264 and HEVC.
    std::vector<AccessUnit> streams[2];
    std::vector<std::string> streamSums[2];
    for (const bool h264 : {true, false}) {
        const std::string path = dir.file(h264 ? "running.264" : "running.265");
        ASSERT_TRUE(makeStream(path, h264 ? "libx264" : "libx265", 160, 128, 6, 30));
        streams[h264] = readAccessUnits(path);
        streamSums[h264] = framemd5(path);
        ASSERT_EQ(streams[h264].size(), 6u);
    }
    constexpr size_t kBefore = 3;  // stream frames sent before a mid-stream row's frame
    const std::vector<std::string> small = nalUnits(craftedH264KeyFrame(64, 64));
    // Read with its escape byte (00 00 03) dropped, this SPS announces 96 x 64
    // pictures and more reference frames than FFmpeg takes; FFmpeg then reads
    // it again with the byte kept, as 16384 x 8192.
    const std::string escapedSps("\x67\x42\xc0\x3e\xd4\xed\x81\x00\x00\x03\x00\x00\x50\x01\x00\x00\x10\x06\x40", 19);
    const std::string huge = craftedH264KeyFrame(16384, 8192);
    const std::string hugeHevc = annexB(withHevcPictureSize(nalUnits(streams[false].at(0).bytes), 16000, 16000));
    // High-profile SPS units (ids 0 and 1) that announce 16384 x 16000 read
    // without their escape bytes, as FFmpeg reads them first; read with them
    // kept they break (their offsets for picture order give the zero runs).
    const std::string rawOnlySps0("\x67\x64\x00\x28\xac\xa0\x02\x00\x00\x03\x02\x00\x0d\x00\x08\x00\x00\xfa\x32", 19);
    const std::string rawOnlySps1(
        "\x67\x64\x00\x28\x4b\x28\x00\x80\x00\x00\x03\x02\x00\x00\x34\x00\x20\x00\x03\xe8\xc8", 21);
    const std::string rawOnly = annexB({rawOnlySps0, small.at(1), small.at(2)});
    // An HEVC key frame of 4:4:4 12-bit pictures.
    const std::string path444 = dir.file("444.265");
    ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x128:rate=30", "-frames:v", "1", "-pix_fmt",
                           "yuv444p12le", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=0:log-level=error",
                           path444}));
    const std::vector<std::string> hevc444 = nalUnits(readAccessUnits(path444).at(0).bytes);
    // The kit's own screen share of an 8K desktop: libx264 as its encoder
    // sets it up.
    const std::string path8k = dir.file("screen8k.264");
    ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "color=c=gray:size=7680x4320:rate=15", "-frames:v", "2", "-pix_fmt",
                           "yuv420p", "-c:v", "libx264", "-preset", "superfast", "-tune", "psnr", "-level", "5.1",
                           "-profile:v", "high", "-bf", "0", path8k}));
    const std::vector<AccessUnit> screen8kX264 = readAccessUnits(path8k);
    ASSERT_EQ(screen8kX264.size(), 2u);
    // Streams of a key frame and skipped P frames in a chosen layout.
    constexpr int kStreamFrames = 3;
    const auto h264Stream = [](int width, int height, int refs, int chroma = 1, int depth = 8, int reorder = -1) {
        CraftedSps sps{width, height};
        sps.refs = refs;
        sps.reorder = reorder;
        if (chroma != 1 || depth != 8 || refs > 1) {
            sps.profile = chroma == 3 || depth > 8 ? 244 : 100;
            sps.highProfileFields = true;
            sps.chromaFormat = chroma;
            sps.bitDepth = depth;
        }
        return craftedH264Stream(sps, kStreamFrames);
    };
    const auto first = [](const std::vector<std::string>& frames) { return frames.at(0); };
    const auto rest = [](const std::vector<std::string>& frames) {
        return std::vector<std::string>(frames.begin() + 1, frames.end());
    };
    const std::vector<std::string> high444 = h264Stream(8192, 4352, 16, 3, 14);
    const std::vector<std::string> refs420 = h264Stream(8192, 4352, 16);
    const std::vector<std::string> reorder420 = h264Stream(8192, 4352, 1, 1, 8, 16);
    const std::vector<std::string> refs2160 = h264Stream(3840, 2160, 16);
    // The most references the held-picture bound takes at the largest
    // picture, and one more.
    const std::vector<std::string> refs420Nine = h264Stream(8192, 4352, 9);
    const std::vector<std::string> refs420Ten = h264Stream(8192, 4352, 10);
    // What ordinary encoder settings announce: 8K with 6 references and a
    // B-frame pyramid (2 reordered), 2160p and 4096x2160 4:4:4 with 16
    // references, with and without B-frames.
    const std::vector<std::string> pyramid8k = h264Stream(7680, 4320, 6, 1, 8, 2);
    const std::vector<std::string> refs444 = h264Stream(3840, 2160, 16, 3, 8, 2);
    const std::vector<std::string> refs444Wide = h264Stream(4096, 2160, 16, 3, 8);
    const std::vector<std::string> screen8k = h264Stream(7680, 4320, 4);
    const std::vector<std::string> screenWide = h264Stream(11520, 2160, 4);
    // First frames without an SPS: a PPS naming one never sent, a slice alone.
    const std::vector<std::string> missingSps = nalUnits(craftedH264KeyFrame({{64, 64, 0}}, 5));
    const std::vector<std::string> hevcKey = nalUnits(streams[false].at(0).bytes);
    std::vector<std::string> hevcNoSps;
    for (const std::string& unit : hevcKey) {
        if (((static_cast<uint8_t>(unit[0]) >> 1) & 0x3F) != 33) hevcNoSps.push_back(unit);
    }
    const std::string hevcSliceOnly = annexB({hevcKey.back()});
    // The HEVC key frame with minimal units (a reserved type the decoder
    // skips) before its slice, up to `units` units in all.
    const auto hevcKeyOfUnits = [&](uint64_t units) {
        std::vector<std::string> parts(hevcKey.begin(), hevcKey.end() - 1);
        while (parts.size() + 1 < units) parts.push_back(std::string("\x52\x01", 2));
        parts.push_back(hevcKey.back());
        return annexB(parts);
    };
    // Where a row's frame is sent: to a new decoder, or within a running stream.
    enum Where { kNewDecoder, kWithinH264, kWithinHevc };
    const struct Row {
        const char* name;
        std::string frame;
        bool key;
        Where where;
        int contexts;  // made for the row's frame
        bool picture;
        int asks;
        // Frames sent after it, none a key frame; a row that makes a picture
        // makes one for each of them too, but for those its reorder depth
        // holds back for output order at the stream's end.
        std::vector<std::string> following = {};
        int heldBack = 0;
    } rows[] = {
        {"the PPS names a second, huge SPS", craftedH264KeyFrame({{64, 64, 0}, {16384, 8192, 1}}, 1), true, kNewDecoder,
         0, false, 1},
        {"one SPS of profile 144", craftedH264KeyFrame({{16384, 8192, 0, 144, true}}, 0), true, kNewDecoder, 0, false,
         1},
        {"a huge SPS in band, not a key frame", huge, false, kWithinH264, 0, false, 1},
        {"a huge key frame within the stream", huge, true, kWithinH264, 0, false, 1},
        {"a huge HEVC SPS in band, not a key frame", hugeHevc, false, kWithinHevc, 0, false, 1},
        {"one huge SPS", huge, true, kNewDecoder, 0, false, 1},
        {"a byte before the first start code", "\xff" + huge, true, kNewDecoder, 0, false, 1},
        {"the size seen with the escape byte kept", annexB({escapedSps, small.at(1), small.at(2)}), true, kNewDecoder,
         0, false, 1},
        {"an SPS cut after its size, read as FFmpeg reads it: 16384x8160",
         craftedH264KeyFrame({{16384, 4080, 0, 66, false, true}}, 0), true, kNewDecoder, 0, false, 1},
        {"8192x2176 4:4:4 14-bit, 16 references, cut after its size: 8192x4352",
         craftedH264KeyFrame({{8192, 2176, 0, 244, true, true, 3, 14, 16}}, 0), true, kNewDecoder, 0, false, 1},
        {"an SPS read only without its escape bytes", rawOnly, true, kNewDecoder, 0, false, 1},
        {"an SPS read only without its escape bytes, in band, not a key frame", rawOnly, false, kWithinH264, 0, false,
         1},
        {"an SPS of id 1 read only without its escape bytes, in band", annexB({rawOnlySps1}), false, kWithinH264, 0,
         false, 1},
        // FFmpeg holds the width rounded up to 64 times the height to the bound.
        {"8208x4336, under the bound until the width is aligned", craftedH264KeyFrame(8208, 4336), true, kNewDecoder, 0,
         false, 1},
        {"16x2228224, the bound's area in a narrow picture", craftedH264KeyFrame(16, 2228224), true, kNewDecoder, 0,
         false, 1},
        {"HEVC 8208x4336", annexB(withHevcPictureSize(nalUnits(streams[false].at(0).bytes), 8208, 4336)), true,
         kNewDecoder, 0, false, 1},
        {"the largest picture allowed", craftedH264KeyFrame(8192, 4352), true, kNewDecoder, 1, true, 0},
        {"8192x4352 High 4:4:4 14-bit, 16 references", first(high444), true, kNewDecoder, 0, false, 1, rest(high444)},
        {"8192x4352 4:2:0 with 16 references", first(refs420), true, kNewDecoder, 0, false, 1, rest(refs420)},
        {"8192x4352 4:2:0, 1 reference, 16 held back for output order", first(reorder420), true, kNewDecoder, 0, false,
         1, rest(reorder420)},
        {"HEVC 8192x4352 4:4:4 12-bit", annexB(withHevcPictureSize(hevc444, 8192, 4352)), true, kNewDecoder, 0, false,
         1},
        {"HEVC 4:4:4 12-bit under the bound", annexB(hevc444), true, kNewDecoder, 1, true, 0},
        {"3840x2160 4:2:0 with 16 references", first(refs2160), true, kNewDecoder, 1, true, 0, rest(refs2160)},
        {"8192x4352 4:2:0 with 9 references", first(refs420Nine), true, kNewDecoder, 1, true, 0, rest(refs420Nine)},
        {"8192x4352 4:2:0 with 10 references", first(refs420Ten), true, kNewDecoder, 0, false, 1, rest(refs420Ten)},
        {"7680x4320 4:2:0, 6 references, 2 reordered", first(pyramid8k), true, kNewDecoder, 1, true, 0,
         rest(pyramid8k), 2},
        {"3840x2160 4:4:4, 16 references, 2 reordered", first(refs444), true, kNewDecoder, 1, true, 0, rest(refs444),
         2},
        {"4096x2160 4:4:4, 16 references", first(refs444Wide), true, kNewDecoder, 1, true, 0, rest(refs444Wide)},
        {"a 7680x4320 screen, 4 references", first(screen8k), true, kNewDecoder, 1, true, 0, rest(screen8k)},
        {"three 3840x2160 screens side by side, 4 references", first(screenWide), true, kNewDecoder, 1, true, 0,
         rest(screenWide)},
        {"a 7680x4320 screen from libx264", screen8kX264[0].bytes, true, kNewDecoder, 1, true, 0,
         {screen8kX264[1].bytes}},
        // A software decoder refuses such a first frame in every new context:
        // one context and one ask each.
        {"a PPS naming an SPS never sent", annexB({missingSps.at(1), missingSps.at(2)}), true, kNewDecoder, 1, false,
         1},
        {"an IDR slice alone", annexB({small.at(2)}), true, kNewDecoder, 1, false, 1},
        {"HEVC without its SPS", annexB(hevcNoSps), true, kNewDecoder, 1, false, 1},
        {"an HEVC slice alone", hevcSliceOnly, true, kNewDecoder, 1, false, 1},
        {"an HEVC key frame of the most NAL units a frame may carry", hevcKeyOfUnits(vrl::decoder::kMaxUnitsPerFrame),
         true, kNewDecoder, 1, true, 0},
        {"an HEVC key frame of one NAL unit more", hevcKeyOfUnits(vrl::decoder::kMaxUnitsPerFrame + 1), true,
         kNewDecoder, 0, false, 1},
    };
    const auto send = [](VRLVideoDecoder& dec, const std::string& bytes, bool key) {
        auto ctx = std::make_shared<VRLVideoFrameContext>();
        if (key) ctx->setFlag(VRLVideoFrameFlagIFrame);
        dec.decode(shared_const_buffer(bytes), ctx);
        return waitUntil([&] { return dec.isLastFrameDecoded(); }, kDecodeWait);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto d = std::make_shared<RecordingDecoderDelegate>();
        auto dec = makeDecoder(d);
        LogCapture logs;
        if (row.where == kNewDecoder) {
            ASSERT_TRUE(send(*dec, row.frame, row.key));
            for (const std::string& frame : row.following) ASSERT_TRUE(send(*dec, frame, false));
            EXPECT_EQ(logs.count("created decoder "), static_cast<size_t>(row.contexts));
            EXPECT_EQ(d->outputs.load(), row.picture ? static_cast<int>(1 + row.following.size()) - row.heldBack : 0);
            EXPECT_EQ(d->needIFrame.load(), row.asks);
            continue;
        }
        const bool h264 = row.where == kWithinH264;
        const std::vector<AccessUnit>& stream = streams[h264];
        for (size_t i = 0; i < kBefore; ++i) ASSERT_TRUE(send(*dec, stream[i].bytes, stream[i].key));
        ASSERT_TRUE(send(*dec, row.frame, row.key));
        for (size_t i = kBefore; i < stream.size(); ++i) ASSERT_TRUE(send(*dec, stream[i].bytes, stream[i].key));
        EXPECT_EQ(logs.count("created decoder "), static_cast<size_t>(1 + row.contexts));
        EXPECT_EQ(d->sums(), streamSums[h264]);
        EXPECT_EQ(d->needIFrame.load(), row.asks);
    }
}

using vrl::decoder::HeldPictureLedger;

HeldPictureLedger& ledger() { return HeldPictureLedger::process(); }

// What the SPS units of an Annex-B H.264 frame announce held.
uint64_t announcedHeld(const std::string& frame) {
    return NALUnitUtil::announcedPictures(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), true)
        .largestHeldBytes;
}

// The process's total of held pictures while alive; the real one after.
class HeldTotalForTest {
public:
    explicit HeldTotalForTest(uint64_t total) { ledger().setTotalForTesting(total); }
    ~HeldTotalForTest() { ledger().setTotalForTesting(static_cast<uint64_t>(vrl::decoder::kMaxHeldPictureBytesTogether)); }
    HeldTotalForTest(const HeldTotalForTest&) = delete;
    HeldTotalForTest& operator=(const HeldTotalForTest&) = delete;
};

bool sendFrame(VRLVideoDecoder& dec, const std::string& bytes, bool key) {
    auto ctx = std::make_shared<VRLVideoFrameContext>();
    if (key) ctx->setFlag(VRLVideoFrameFlagIFrame);
    dec.decode(shared_const_buffer(bytes), ctx);
    return waitUntil([&] { return dec.isLastFrameDecoded(); }, kDecodeWait);
}

// What a decoder holds in the total once fed `frames` (a key frame first),
// alone in the process; the decoder ends after.
uint64_t heldAfter(const std::vector<std::string>& frames) {
    const uint64_t before = ledger().held();
    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = VRLVideoDecoder::init(&FFmpegVideoDecoderImplFactory);
    dec->setDelegate(d);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(sendFrame(*dec, frames[i], i == 0));
    EXPECT_EQ(d->outputs.load(), static_cast<int>(frames.size()));
    return ledger().held() - before;
}

// Every decoder of the process counts in one total of held pictures. Of
// decoders fed together, each from its own thread, as many decode as the
// total holds; the others are refused with one log line (the clock stands
// still: one interval) and ask for no key frame while no room frees. Once a
// decoder ends, the room it frees is claimed for the one refused first: it
// asks for one key frame at its next frame (only once: the clock stands
// still), the other, with no room left for it, asks for none; at their next
// key frames the first takes the room.
TEST_F(DecoderFixture, DecodersTogetherHoldNoMoreThanTheTotal) {
    constexpr int kDecoders = 4;
    constexpr int kFit = 2;
    const std::vector<std::string> stream = craftedH264Stream(CraftedSps{64, 64}, 4);
    const uint64_t held = heldAfter(stream);
    ASSERT_GE(held, announcedHeld(stream.at(0)));
    ASSERT_EQ(ledger().held(), 0u);
    HeldTotalForTest total(kFit * held + held / 2);
    vrl::ScopedManualClock clock;
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    LogCapture logs;
    std::vector<std::shared_ptr<RecordingDecoderDelegate>> delegates;
    std::vector<std::shared_ptr<VRLVideoDecoder>> decoders;
    for (int i = 0; i < kDecoders; ++i) {
        delegates.push_back(std::make_shared<RecordingDecoderDelegate>());
        decoders.push_back(makeDecoder(delegates.back()));
    }
    // Sends one frame to each of `which` at once, from a thread each.
    const auto sendTogether = [&](const std::vector<size_t>& which, const std::string& frame, bool key) {
        std::vector<std::thread> threads;
        for (size_t i : which) threads.emplace_back([&, i] { EXPECT_TRUE(sendFrame(*decoders[i], frame, key)); });
        for (std::thread& t : threads) t.join();
    };
    const auto sendStream = [&](const std::vector<size_t>& which) {
        sendTogether(which, stream[0], true);
        for (size_t f = 1; f < stream.size(); ++f) sendTogether(which, stream[f], false);
    };
    const auto outputsOf = [&](const std::vector<size_t>& which) {
        int n = 0;
        for (size_t i : which) n += delegates[i]->outputs.load();
        return n;
    };
    const auto asksOf = [&](const std::vector<size_t>& which) {
        int n = 0;
        for (size_t i : which) n += delegates[i]->needIFrame.load();
        return n;
    };

    sendStream({0, 1, 2, 3});
    std::vector<size_t> decoding;
    std::vector<size_t> waiting;
    for (size_t i = 0; i < decoders.size(); ++i) (delegates[i]->outputs.load() > 0 ? decoding : waiting).push_back(i);
    ASSERT_EQ(decoding.size(), static_cast<size_t>(kFit));
    EXPECT_EQ(outputsOf(decoding), kFit * static_cast<int>(stream.size()));
    EXPECT_EQ(logs.count("created decoder "), static_cast<size_t>(kFit));
    EXPECT_EQ(logs.count("they may hold together"), 1u);
    EXPECT_EQ(asksOf(waiting), 0);
    EXPECT_EQ(ledger().held(), kFit * held);

    decoders[decoding[0]].reset();
    EXPECT_EQ(ledger().held(), held);
    for (int frame = 1; frame <= 2; ++frame) {
        sendTogether(waiting, stream[static_cast<size_t>(frame)], false);
        EXPECT_EQ(asksOf(waiting), 1) << "frame " << frame;
    }
    std::vector<size_t> asked;
    for (size_t i : waiting) {
        if (delegates[i]->needIFrame.load() > 0) asked.push_back(i);
    }
    sendStream(waiting);
    std::vector<size_t> lateDecoding;
    for (size_t i : waiting) {
        if (delegates[i]->outputs.load() > 0) lateDecoding.push_back(i);
    }
    ASSERT_EQ(lateDecoding.size(), 1u);
    EXPECT_EQ(lateDecoding, asked) << "the room went to the stream that asked for it";
    EXPECT_EQ(outputsOf(lateDecoding), static_cast<int>(stream.size()));
    EXPECT_EQ(asksOf(waiting), 1) << "a refused key frame asked for another";
    EXPECT_EQ(ledger().held(), kFit * held);
    EXPECT_EQ(logs.count("they may hold together"), 1u);
    decoders.clear();
    EXPECT_EQ(ledger().held(), 0u);
}

// Ends the threads it runs when it goes, the test's asserts failing or not.
class CyclingThreads {
public:
    CyclingThreads(int count, std::function<void()> cycle) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, cycle] {
                while (!stop_.load()) {
                    cycle();
                    cycles_.fetch_add(1);
                }
            });
        }
    }
    ~CyclingThreads() {
        stop_.store(true);
        for (std::thread& t : threads_) t.join();
    }
    CyclingThreads(const CyclingThreads&) = delete;
    CyclingThreads& operator=(const CyclingThreads&) = delete;
    int cycles() const { return cycles_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> cycles_{0};
    std::vector<std::thread> threads_;
};

// Decoders that come and go at the total, each sending its key frame at
// once, do not keep out a stream refused for room, whose sender answers its
// asks a round trip later: the room a decoder frees is claimed for the
// waiting streams in the order they were refused, and the waiting stream
// asks for a key frame (again at the sender's spacing while none comes) and
// gets in with the one that answers. Every stream runs at 30 frames a
// second; a decoder that comes lives for kCycleFrames of them.
TEST_F(DecoderFixture, AStreamRefusedForRoomGetsInAheadOfDecodersThatComeAndGo) {
    constexpr int kCyclers = 8;
    constexpr uint64_t kShares = 3;
    constexpr int kCycleFrames = 10;
    constexpr auto kRoundTrip = std::chrono::milliseconds(60);
    constexpr auto kFrameGap = std::chrono::milliseconds(33);
    constexpr int kRefusalTries = 100;
    const std::vector<std::string> stream = craftedH264Stream(CraftedSps{64, 64}, kCycleFrames);
    const uint64_t held = heldAfter(stream);
    ASSERT_GT(held, 0u);
    ASSERT_EQ(ledger().held(), 0u);
    HeldTotalForTest total(kShares * held);
    CyclingThreads cyclers(kCyclers, [&] {
        auto dec = makeDecoder(std::make_shared<RecordingDecoderDelegate>());
        for (size_t f = 0; f < stream.size(); ++f) {
            if (f > 0) std::this_thread::sleep_for(kFrameGap);
            sendFrame(*dec, stream[f], f == 0);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return cyclers.cycles() >= kCyclers; }, kDecodeWait));

    // The waiting stream, refused at its first key frame (one that got in
    // at once is ended and made again).
    std::shared_ptr<RecordingDecoderDelegate> d;
    std::shared_ptr<VRLVideoDecoder> waiting;
    for (int i = 0; i < kRefusalTries && (!waiting || d->outputs.load() > 0); ++i) {
        waiting.reset();
        d = std::make_shared<RecordingDecoderDelegate>();
        waiting = makeDecoder(d);
        ASSERT_TRUE(sendFrame(*waiting, stream[0], true));
    }
    ASSERT_EQ(d->outputs.load(), 0) << "never refused";
    using Clock = std::chrono::steady_clock;
    const Clock::time_point refused = Clock::now();
    const int cyclesBefore = cyclers.cycles();
    const Clock::time_point deadline = refused + vrl::test::scaledTimeout(std::chrono::seconds(3));
    int answered = 0;
    const Clock::time_point unasked = Clock::time_point::max();
    Clock::time_point answerAt = unasked;
    size_t next = 1;
    while (d->outputs.load() == 0 && Clock::now() < deadline) {
        if (answerAt == unasked && d->needIFrame.load() > answered) {
            answered = d->needIFrame.load();
            answerAt = Clock::now() + kRoundTrip;
        }
        if (Clock::now() >= answerAt) {
            answerAt = unasked;
            ASSERT_TRUE(sendFrame(*waiting, stream[0], true));
        } else {
            ASSERT_TRUE(sendFrame(*waiting, stream[next], false));
            next = next + 1 < stream.size() ? next + 1 : 1;
        }
        std::this_thread::sleep_for(kFrameGap);
    }
    EXPECT_GT(d->outputs.load(), 0) << "no picture " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            Clock::now() - refused).count()
                                    << " ms after the refusal; asks: " << d->needIFrame.load();
    EXPECT_GT(cyclers.cycles(), cyclesBefore) << "the other decoders came and went meanwhile";
}

// A stream that waits for room gives up what was claimed for it as soon as
// its decoder ends, however it ends: a newcomer then takes the room at once,
// not after the claim's time.
TEST_F(DecoderFixture, AWaitingStreamThatEndsGivesUpItsClaimAtOnce) {
    const std::vector<std::string> stream = craftedH264Stream(CraftedSps{64, 64}, 2);
    const uint64_t held = heldAfter(stream);
    ASSERT_GT(held, 0u);
    HeldTotalForTest total(held + held / 2);
    const struct Row {
        const char* name;
        std::function<void(std::shared_ptr<VRLVideoDecoder>&)> end;
    } rows[] = {
        {"destroyed", [](std::shared_ptr<VRLVideoDecoder>& dec) { dec.reset(); }},
        {"invalidated", [](std::shared_ptr<VRLVideoDecoder>& dec) { dec->invalidate(); }},
        {"stopped", [](std::shared_ptr<VRLVideoDecoder>& dec) { dec->stop(); }},
    };
    using Clock = std::chrono::steady_clock;
    const auto within = vrl::test::scaledTimeout(std::chrono::milliseconds(100));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ledger().held(), 0u);
        auto holding = makeDecoder(std::make_shared<RecordingDecoderDelegate>());
        ASSERT_TRUE(sendFrame(*holding, stream[0], true));
        auto w = std::make_shared<RecordingDecoderDelegate>();
        auto waiting = makeDecoder(w);
        ASSERT_TRUE(sendFrame(*waiting, stream[0], true));
        ASSERT_EQ(w->outputs.load(), 0);
        holding.reset();
        ASSERT_TRUE(sendFrame(*waiting, stream[1], false));
        ASSERT_EQ(w->needIFrame.load(), 1);
        auto n = std::make_shared<RecordingDecoderDelegate>();
        auto newcomer = makeDecoder(n);
        ASSERT_TRUE(sendFrame(*newcomer, stream[0], true));
        ASSERT_EQ(n->outputs.load(), 0) << "the room is claimed for the waiting stream";

        const Clock::time_point ended = Clock::now();
        row.end(waiting);
        Clock::time_point sent;
        do {
            sent = Clock::now();
            ASSERT_TRUE(sendFrame(*newcomer, stream[0], true));
        } while (n->outputs.load() == 0 && sent - ended <= within);
        EXPECT_EQ(n->outputs.load(), 1);
        EXPECT_LE(sent - ended, within);
    }
}

// A stream whose room waits asks again at the sender's key-frame spacing
// while no key frame comes, and room claimed for it stays its own for the
// claim's time only: a newcomer then takes it, and the stream, without room,
// asks no more. On the kit's clock, moved by the test.
TEST_F(DecoderFixture, AWaitingStreamAsksAtTheSendersSpacingWhileItsClaimStands) {
    const std::vector<std::string> stream = craftedH264Stream(CraftedSps{64, 64}, 2);
    const uint64_t held = heldAfter(stream);
    ASSERT_GT(held, 0u);
    ASSERT_EQ(ledger().held(), 0u);
    HeldTotalForTest total(held + held / 2);
    vrl::ScopedManualClock clock;
    constexpr int64_t kAskMs = vrl::decoder::kRoomAskAgainMs;
    constexpr int64_t kClaimMs = HeldPictureLedger::kClaimMs;
    auto w = std::make_shared<RecordingDecoderDelegate>();
    auto waiting = makeDecoder(w);
    auto n = std::make_shared<RecordingDecoderDelegate>();
    auto newcomer = makeDecoder(n);
    {
        auto holding = makeDecoder(std::make_shared<RecordingDecoderDelegate>());
        ASSERT_TRUE(sendFrame(*holding, stream[0], true));
        ASSERT_TRUE(sendFrame(*waiting, stream[0], true));
        ASSERT_EQ(w->outputs.load(), 0);
    }
    enum Frame { kWaitingStreamsFrame, kNewcomersKeyFrame };
    const struct Step {
        const char* what;
        int64_t afterMs;
        Frame frame;
        int asks;  // by the waiting stream, in all
        int newcomersPictures;
    } steps[] = {
        {"room frees: the stream asks", 0, kWaitingStreamsFrame, 1, 0},
        {"within the sender's spacing it does not", kAskMs - 1, kWaitingStreamsFrame, 1, 0},
        {"at the spacing it asks again", 1, kWaitingStreamsFrame, 2, 0},
        {"a newcomer finds the room claimed", 0, kNewcomersKeyFrame, 2, 0},
        {"and again", kAskMs, kWaitingStreamsFrame, 3, 0},
        {"just before the claim's time the room is still claimed", kClaimMs - 1 - 2 * kAskMs, kNewcomersKeyFrame, 3,
         0},
        {"at the claim's time the newcomer gets in", 1, kNewcomersKeyFrame, 3, 1},
        {"the stream, without room, asks no more", kAskMs, kWaitingStreamsFrame, 3, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        vrl::KitClock::advanceMsForTesting(step.afterMs);
        if (step.frame == kWaitingStreamsFrame) {
            ASSERT_TRUE(sendFrame(*waiting, stream[1], false));
        } else {
            ASSERT_TRUE(sendFrame(*newcomer, stream[0], true));
        }
        EXPECT_EQ(w->needIFrame.load(), step.asks);
        EXPECT_EQ(n->outputs.load(), step.newcomersPictures);
    }
    EXPECT_EQ(w->outputs.load(), 0);
}

// A context holds the share its parameter sets announce, changes it with
// them, and gives it back once whenever it ends: a stream at a new size, an
// idle decoder released, a first frame FFmpeg refuses, a refusal, the
// decoder's end. A share the test holds stands for other decoders.
TEST_F(DecoderFixture, AContextsShareFollowsItsPicturesAndGoesBackOnce) {
    const std::vector<std::string> smallStream = craftedH264Stream(CraftedSps{64, 64}, 2);
    const std::vector<std::string> largeStream = craftedH264Stream(CraftedSps{256, 128}, 2);
    const std::string& small = smallStream.at(0);
    const std::string& large = largeStream.at(0);
    const uint64_t smallHeld = heldAfter(smallStream);
    const uint64_t largeHeld = heldAfter(largeStream);
    ASSERT_GT(largeHeld, smallHeld);
    ASSERT_GE(smallHeld, announcedHeld(small));
    // What a stream holds is what its context took when it was made, once
    // one picture came out as when its references are full.
    ASSERT_EQ(heldAfter({small}), smallHeld);
    // An SPS FFmpeg takes and a PPS that names one never sent.
    const std::string missingSps = craftedH264KeyFrame({{64, 64, 0}}, 5);
    ASSERT_EQ(announcedHeld(missingSps), announcedHeld(small));
    const std::string huge = craftedH264KeyFrame(16384, 8192);
    enum Step { kKey, kUnmarked, kIdle };
    const struct Frame {
        Step step;
        const std::string* bytes;
    } idle{kIdle, nullptr};
    const auto key = [](const std::string& b) { return Frame{kKey, &b}; };
    const auto unmarked = [](const std::string& b) { return Frame{kUnmarked, &b}; };
    const struct Row {
        const char* name;
        std::vector<Frame> frames;
        uint64_t held;  // by the decoder after its frames
        int pictures;
        uint64_t room;  // the room other decoders leave, when they hold some (0: none)
    } rows[] = {
        {"a stream", {key(small), unmarked(smallStream[1])}, smallHeld, 2, 0},
        {"a new size", {key(small), key(large)}, largeHeld, 2, 0},
        {"a new size and back", {key(small), key(large), key(small)}, smallHeld, 3, 0},
        {"an SPS within the stream that announces more", {key(small), unmarked(large)}, largeHeld, 2, 0},
        {"released when idle", {key(small), idle}, 0, 1, 0},
        {"released when idle, and a key frame after", {key(small), idle, key(small)}, smallHeld, 2, 0},
        {"a first frame FFmpeg refuses", {key(missingSps)}, 0, 0, 0},
        {"a first frame FFmpeg refuses, and a stream after", {key(missingSps), key(small)}, smallHeld, 1, 0},
        {"a first frame above a decoder's bound", {key(huge)}, 0, 0, 0},
        {"a frame above a decoder's bound within the stream", {key(small), key(huge)}, smallHeld, 1, 0},
        {"a first frame without room", {key(small)}, 0, 0, smallHeld - 1},
        {"a new size without room", {key(small), key(large)}, 0, 1, largeHeld - 1},
        {"a new size with its own share's room", {key(small), key(large)}, largeHeld, 2, largeHeld},
        {"an SPS within the stream without room to grow", {key(small), unmarked(large), unmarked(smallStream[1])},
         smallHeld, 2, largeHeld - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ledger().held(), 0u);
        HeldPictureLedger::Share others;
        if (row.room > 0) {
            ASSERT_TRUE(ledger().hold(others, ledger().total() - row.room));
        }
        const uint64_t othersHeld = others.bytes();
        auto d = std::make_shared<RecordingDecoderDelegate>();
        auto dec = makeDecoder(d);
        for (const Frame& f : row.frames) {
            if (f.step == kIdle) {
                dec->invalidate();
                ASSERT_TRUE(waitUntil([&] { return dec->isLastFrameDecoded(); }, kDecodeWait));
            } else {
                ASSERT_TRUE(sendFrame(*dec, *f.bytes, f.step == kKey));
            }
        }
        EXPECT_EQ(ledger().held() - othersHeld, row.held);
        EXPECT_EQ(d->outputs.load(), row.pictures);
        dec.reset();
        EXPECT_EQ(ledger().held(), othersHeld);
        others.release();
    }
}

// Child scenarios (run only through the test below): a decoder that holds a
// share (and in one, a second one waiting in line for room beside it) ends
// after main, from an exit hook or a static destructor that exist before
// the decoder's first context, as an application's would.
std::shared_ptr<VRLVideoDecoder> gDecoderAtExit;
// A decoder refused for room, waiting in line, when there is one.
std::shared_ptr<VRLVideoDecoder> gWaitingAtExit;

void endTheDecoderAtExit() {
    gWaitingAtExit.reset();
    gDecoderAtExit.reset();
    std::printf("held after the decoder's end: %llu\n", static_cast<unsigned long long>(ledger().held()));
    std::fflush(stdout);
}

void decodeUntilExit() {
    auto d = std::make_shared<RecordingDecoderDelegate>();
    gDecoderAtExit = VRLVideoDecoder::init(&FFmpegVideoDecoderImplFactory);
    gDecoderAtExit->setDelegate(d);
    const std::vector<std::string> stream = craftedH264Stream(CraftedSps{64, 64}, 1);
    ASSERT_TRUE(sendFrame(*gDecoderAtExit, stream.at(0), true));
    ASSERT_EQ(d->outputs.load(), 1);
    ASSERT_GT(ledger().held(), 0u);
}

TEST(DecoderExitChild, DISABLED_DecoderEndedByAnExitHook) {
    std::atexit(endTheDecoderAtExit);
    decodeUntilExit();
}

TEST(DecoderExitChild, DISABLED_DecoderEndedByAStaticDestructor) {
    struct EndsTheDecoder {
        ~EndsTheDecoder() { endTheDecoderAtExit(); }
    };
    static EndsTheDecoder endsIt;
    decodeUntilExit();
}

TEST(DecoderExitChild, DISABLED_WaitingDecoderEndedByAStaticDestructor) {
    struct EndsTheDecoders {
        ~EndsTheDecoders() { endTheDecoderAtExit(); }
    };
    static EndsTheDecoders endsThem;
    decodeUntilExit();
    ledger().setTotalForTesting(ledger().held());
    auto d = std::make_shared<RecordingDecoderDelegate>();
    gWaitingAtExit = VRLVideoDecoder::init(&FFmpegVideoDecoderImplFactory);
    gWaitingAtExit->setDelegate(d);
    const std::vector<std::string> stream = craftedH264Stream(CraftedSps{64, 64}, 1);
    ASSERT_TRUE(sendFrame(*gWaitingAtExit, stream.at(0), true));
    ASSERT_EQ(d->outputs.load(), 0);
}

TEST(DecoderExit, ADecoderEndedAfterMainGivesItsShareBack) {
    for (const char* child : {"DISABLED_DecoderEndedByAnExitHook", "DISABLED_DecoderEndedByAStaticDestructor",
                              "DISABLED_WaitingDecoderEndedByAStaticDestructor"}) {
        SCOPED_TRACE(child);
        std::string out;
        const int status = vrltest::runCommand(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests", std::string("--gtest_filter=DecoderExitChild.") + child},
            &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("held after the decoder's end: 0\n"), std::string::npos) << out;
    }
}

// The resident memory of this process.
uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The access units of an x265 stream that keeps 16 references (no
// B-frames), made at 512x256, with its SPS rewritten to announce `width` x
// `height` pictures, a picture buffer of one and nothing held back for
// output order: the decoder keeps what the slices' reference sets name,
// whatever the SPS announces. With `keyAfterRefs` a key frame follows the
// 16 references.
std::vector<AccessUnit> refsBeyondTheirAnnouncement(const TestDataDir& dir, int width, int height,
                                                    bool keyAfterRefs) {
    const std::string path = dir.file(keyAfterRefs ? "refs16key.265" : "refs16.265");
    const std::string gop = keyAfterRefs ? "keyint=17:min-keyint=17:scenecut=0:open-gop=0" : "keyint=300";
    EXPECT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=512x256:rate=30", "-frames:v", "24", "-pix_fmt",
                           "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                           "ref=16:bframes=0:allow-non-conformance=1:log-level=error:" + gop, path}));
    std::vector<AccessUnit> units = readAccessUnits(path);
    for (AccessUnit& u : units) u.bytes = annexB(withHevcPictureSize(nalUnits(u.bytes), width, height, 0));
    return units;
}

// A decoder that hands out its pictures to a render keeping the last one.
struct ShownDecoder {
    std::shared_ptr<RecordingDecoderDelegate> delegate = std::make_shared<RecordingDecoderDelegate>();
    std::shared_ptr<VRLVideoDecoder> decoder = VRLVideoDecoder::init(&FFmpegVideoDecoderImplFactory);
    ShownDecoder() {
        delegate->keepLastImage = true;
        decoder->setDelegate(delegate);
    }
};

// Child scenarios of DecodersHoldWhatTheirPicturesTakeWhateverTheirParameterSetsAnnounce,
// each in a process of its own (its resident memory is measured): the row
// named by DECODER_MEMORY_ROW, against a total of kMemoryRowTotal.
constexpr uint64_t kMemoryRowTotal = 32u << 20;
constexpr int kMemoryRowDecoders = 8;
const struct MemoryRow {
    const char* name;
    bool keyAfterRefs;
    // The key frame carries, beside its slice, minimal NAL units up to the
    // largest frame the kit takes in.
    bool minimalUnits;
    // Every frame goes to all decoders at once (a thread each), or each
    // decoder gets the whole stream after the one before.
    bool together;
    // What the refusals' line says.
    const char* refusal;
} kMemoryRows[] = {
    {"16 references kept under an SPS announcing 1, decoders fed together", false, false, true,
     "they may hold together"},
    {"the same with a key frame after the references, decoders fed one after another", true, false, false,
     "they may hold together"},
    {"a key frame of minimal NAL units beside its slice, decoders fed together", false, true, true,
     "NAL units, above"},
};

class DecoderMemoryChild : public DecoderFixture {};

TEST_F(DecoderMemoryChild, DISABLED_Row) {
    const char* which = std::getenv("DECODER_MEMORY_ROW");
    ASSERT_NE(which, nullptr);
    const MemoryRow& row = kMemoryRows[std::atoi(which)];
    std::vector<AccessUnit> units = refsBeyondTheirAnnouncement(dir, 1920, 1088, row.keyAfterRefs);
    ASSERT_EQ(units.size(), 24u);
    ASSERT_TRUE(units[0].key);
    ASSERT_EQ(units[17].key, row.keyAfterRefs);
    HeldTotalForTest total(kMemoryRowTotal);
    // Warmed with one decoder fed the whole stream, so that what a first
    // decode keeps for the process (pool threads, the codec's static tables,
    // the heap's own growth) is not counted.
    {
        ShownDecoder warm;
        for (const AccessUnit& u : units) ASSERT_TRUE(sendFrame(*warm.decoder, u.bytes, u.key));
    }
    ASSERT_EQ(ledger().held(), 0u);
    if (row.minimalUnits) {
        std::vector<std::string> parts = nalUnits(units[0].bytes);
        const std::string slice = annexB({parts.back()});
        parts.pop_back();
        // 00 00 01 and a header of a reserved type the decoder skips.
        const std::string minimal("\x00\x00\x01\x52\x01", 5);
        std::string frame = annexB(parts);
        while (frame.size() + minimal.size() + slice.size() <= VRLVideoEngine::kMaxReceivedFrameBytes) frame += minimal;
        units[0].bytes = frame + slice;
    }
    // The kit's clock stands still while the decoders are fed: a waiting
    // stream asks again at the sender's spacing, which a slow (sanitized)
    // run would otherwise reach; one refusal line per interval.
    vrl::ScopedManualClock clock;
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    LogCapture logs;
    std::vector<ShownDecoder> decoders(kMemoryRowDecoders);
    const uint64_t before = residentBytes();
    if (row.together) {
        for (const AccessUnit& u : units) {
            std::vector<std::thread> threads;
            for (ShownDecoder& d : decoders)
                threads.emplace_back([&] { EXPECT_TRUE(sendFrame(*d.decoder, u.bytes, u.key)); });
            for (std::thread& t : threads) t.join();
        }
    } else {
        for (ShownDecoder& d : decoders) {
            for (const AccessUnit& u : units) ASSERT_TRUE(sendFrame(*d.decoder, u.bytes, u.key));
        }
    }
    const uint64_t after = residentBytes();
    const uint64_t growth = after > before ? after - before : 0;
    int showing = 0;
    int asks = 0;
    for (ShownDecoder& d : decoders) {
        showing += d.delegate->outputs.load() > 0 ? 1 : 0;
        asks += d.delegate->needIFrame.load();
        EXPECT_LE(d.delegate->needIFrame.load(), 1);
    }
    std::printf("memory row: %d decoders, %d showed pictures, %zu refusal lines, %d key-frame asks, resident "
                "growth %llu bytes, held %llu of %llu\n",
                kMemoryRowDecoders, showing, logs.count(row.refusal), asks,
                static_cast<unsigned long long>(growth), static_cast<unsigned long long>(ledger().held()),
                static_cast<unsigned long long>(kMemoryRowTotal));
    std::fflush(stdout);
    EXPECT_LE(ledger().held(), kMemoryRowTotal);
    // Sanitizers keep freed memory (quarantine, shadow, their own
    // allocator): there the counted bytes are the measure.
    if (!kSanitizedBuild) {
        EXPECT_LT(growth, 2 * kMemoryRowTotal);
    }
    // Refused for room, not as decode errors.
    EXPECT_GE(logs.count(row.refusal), 1u);
    EXPECT_EQ(logs.count("too many decode failure"), 0u);
    EXPECT_EQ(logs.count("failed in soft decoder"), 0u);
    decoders.clear();
    EXPECT_EQ(ledger().held(), 0u);
}

// Streams that keep more pictures than their parameter sets announce: what
// every decoder of the process holds together stays within the total, and
// so does the process's memory, whatever the streams announce; the decoders
// past the room are refused for room (not as decode errors), each asking
// for at most one key frame.
TEST_F(DecoderFixture, DecodersHoldWhatTheirPicturesTakeWhateverTheirParameterSetsAnnounce) {
    char exe[PATH_MAX] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    for (size_t i = 0; i < sizeof(kMemoryRows) / sizeof(kMemoryRows[0]); ++i) {
        SCOPED_TRACE(kMemoryRows[i].name);
        std::string out;
        const int status =
            runCommand({"/usr/bin/env", "DECODER_MEMORY_ROW=" + std::to_string(i), exe,
                        "--gtest_also_run_disabled_tests", "--gtest_filter=DecoderMemoryChild.DISABLED_Row"},
                       &out);
        const size_t figures = out.find("memory row:");
        std::printf("%s: %s", kMemoryRows[i].name,
                    figures == std::string::npos ? "no figures\n" : out.substr(figures, out.find('\n', figures) - figures + 1).c_str());
        EXPECT_EQ(status, 0) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    }
}

// A stream whose pictures take more than the room it found when its
// context was made is refused for room once an allocation finds none: one
// line, its context released, no decode error and no key frame asked while
// no room frees; once room frees, one key frame asked at its next frame,
// and only one; its key frame then decodes.
TEST_F(DecoderFixture, AStreamOutgrowingItsRoomIsRefusedAndAsksOneKeyFrameOnceRoomFrees) {
    const std::vector<AccessUnit> units = refsBeyondTheirAnnouncement(dir, 512, 256, false);
    ASSERT_EQ(units.size(), 24u);
    const uint64_t firstTwo = heldAfter({units[0].bytes, units[1].bytes});
    ASSERT_GT(firstTwo, 0u);
    vrl::ScopedManualClock clock;
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    HeldPictureLedger::Share others;
    ASSERT_TRUE(ledger().hold(others, ledger().total() - 2 * firstTwo));
    LogCapture logs;
    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    for (const AccessUnit& u : units) ASSERT_TRUE(sendFrame(*dec, u.bytes, u.key));
    EXPECT_GT(d->outputs.load(), 1);
    EXPECT_LT(d->outputs.load(), static_cast<int>(units.size()) / 2);
    EXPECT_EQ(logs.count("for one decoder), and the decoders of this process hold"), 1u);
    EXPECT_EQ(logs.count("too many decode failure"), 0u);
    EXPECT_EQ(logs.count("failed in soft decoder"), 0u);
    EXPECT_EQ(d->needIFrame.load(), 0);
    EXPECT_EQ(ledger().held(), others.bytes()) << "the refused decoder holds nothing";

    others.release();
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(sendFrame(*dec, units.back().bytes, false));
        EXPECT_EQ(d->needIFrame.load(), 1) << "frame " << frame;
    }
    const int shown = d->outputs.load();
    for (const AccessUnit& u : units) ASSERT_TRUE(sendFrame(*dec, u.bytes, u.key));
    EXPECT_EQ(d->outputs.load(), shown + static_cast<int>(units.size()));
    EXPECT_EQ(logs.count("for one decoder), and the decoders of this process hold"), 1u);
    dec.reset();
    EXPECT_EQ(ledger().held(), 0u);
}

// Images an application keeps are counted until it lets them go, also after
// their decoder ended, and then given back once, on the thread that frees
// them.
TEST_F(DecoderFixture, ImagesKeptAfterTheirDecoderEndedGiveTheirBytesBackOnceFreed) {
    const std::string path = dir.file("kept.264");
    ASSERT_TRUE(makeStream(path, "libx264", 160, 120, 4, 30));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    auto d = std::make_shared<RecordingDecoderDelegate>();
    d->keepImages = true;
    auto dec = makeDecoder(d);
    for (const AccessUnit& u : units) ASSERT_TRUE(sendFrame(*dec, u.bytes, u.key));
    ASSERT_EQ(d->outputs.load(), 4);
    dec.reset();
    uint64_t kept = 0;
    for (const auto& image : d->images) kept += static_cast<uint64_t>(image->getRawBufferSize());
    EXPECT_EQ(kept, 4u * 160 * 120 * 3 / 2);
    EXPECT_EQ(ledger().held(), kept);
    std::thread([&] { d->images.resize(1); }).join();
    EXPECT_EQ(ledger().held(), kept / 4);
    std::thread([&] { d->images.clear(); }).join();
    EXPECT_EQ(ledger().held(), 0u);
}

// Ordinary encoder settings with long groups of pictures, each stream at
// least its references and reordering and two frames long, decode whole at
// the process's real total and a decoder's real bound; what they hold is
// counted, and stays within the bound. The 2160p 4:4:4 stream with 16
// references and B-frames is the largest the decoder's bound is made for.
TEST_F(DecoderFixture, LongGopStreamsDecodeWholeWithinTheRealBounds) {
    const struct Row {
        const char* codec;
        const char* size;
        const char* pixFmt;
        const char* params;
        int frames;
        int heldBack;  // pictures the reordering holds at the stream's end
    } rows[] = {
        {"libx264", "1920x1080", "yuv420p", "ref=5:bframes=3:b-pyramid=normal", 12, 2},
        {"libx264", "3840x2160", "yuv444p", "ref=16:bframes=3:b-pyramid=normal", 22, 2},
        {"libx265", "1920x1080", "yuv420p", "ref=5:bframes=4:log-level=error", 12, 4},
        {"libx265", "3840x2160", "yuv420p", "ref=5:bframes=4:log-level=error", 12, 4},
    };
    ASSERT_EQ(ledger().total(), static_cast<uint64_t>(vrl::decoder::kMaxHeldPictureBytesTogether));
    for (const Row& row : rows) {
        const bool h264 = std::string(row.codec) == "libx264";
        SCOPED_TRACE(std::string(row.codec) + " " + row.size + " " + row.pixFmt + " " + row.params);
        const std::string path = dir.file(h264 ? "gop.264" : "gop.265");
        ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + row.size + ":rate=30",
                               "-frames:v", std::to_string(row.frames), "-pix_fmt", row.pixFmt, "-c:v", row.codec,
                               "-preset", "ultrafast", h264 ? "-x264-params" : "-x265-params",
                               std::string(row.params) + ":keyint=300", path}));
        const std::vector<AccessUnit> units = readAccessUnits(path);
        ASSERT_EQ(units.size(), static_cast<size_t>(row.frames));
        uint64_t announced = 0;
        for (const AccessUnit& u : units)
            announced = std::max(announced, NALUnitUtil::announcedPictures(reinterpret_cast<const uint8_t*>(u.bytes.data()),
                                                                           u.bytes.size(), h264)
                                                .largestHeldBytes);
        LogCapture logs;
        ShownDecoder d;
        for (const AccessUnit& u : units) ASSERT_TRUE(sendFrame(*d.decoder, u.bytes, u.key));
        EXPECT_GE(d.delegate->outputs.load(), row.frames - row.heldBack);
        EXPECT_EQ(d.delegate->needIFrame.load(), 0);
        EXPECT_EQ(logs.count("they may hold together"), 0u);
        const uint64_t held = ledger().held();
        std::printf("%s %s %s %s: announced %llu, held %llu\n", row.codec, row.size, row.pixFmt, row.params,
                    static_cast<unsigned long long>(announced), static_cast<unsigned long long>(held));
        EXPECT_GT(held, announced);
        EXPECT_LE(held, static_cast<uint64_t>(vrl::decoder::kMaxCountedPictureBytes));
    }
    EXPECT_EQ(ledger().held(), 0u);
}

// A debug dump of what members send starts only on its switch, says so at
// warning level, and lands in the data directory readable by the user only.
TEST_F(DecoderFixture, DebugDumpIsAnnouncedAndPrivate) {
    const std::string path = dir.file("dump.264");
    ASSERT_TRUE(makeStream(path, "libx264", 160, 120, 5, 5));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    size_t bytes = 0;
    for (const auto& u : units) bytes += u.bytes.size();
    TestDataDir data;
    DebugSwitchOn on(data.path(), "DebugDecoderFile");
    LogCapture log;
    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    feed(*dec, units);
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 5; }, kDecodeWait));
    dec.reset();
    const std::string dump = pathOfTheOneWarning(log, "open output file for decoder input:");
    ASSERT_EQ(dump.rfind(data.path(), 0), 0u) << dump;
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0) << dump;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), bytes);
}

TEST_F(DecoderFixture, StreamStartingWithoutKeyFrameWaitsForOne) {
    const std::string path = dir.file("gop.264");
    ASSERT_TRUE(makeStream(path, "libx264", 320, 240, 20, 10));
    std::vector<AccessUnit> units = readAccessUnits(path);
    const std::vector<std::string> all = framemd5(path);
    units.erase(units.begin(), units.begin() + 3);

    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    feed(*dec, units);
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 10; }, kDecodeWait));
    const std::vector<std::string> expected(all.begin() + 10, all.end());
    EXPECT_EQ(d->sums(), expected);
}

TEST_F(DecoderFixture, CorruptedFramesAfterTheFirstPictureAskForAKeyFrame) {
    const std::string path = dir.file("c.264");
    ASSERT_TRUE(makeStream(path, "libx264", 320, 240, 4, 30));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    feed(*dec, {units[0]}, d.get());
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 1; }, kDecodeWait));
    // Slices whose headers name a PPS that does not exist: the decoder
    // refuses every one of them.
    std::string bad("\x00\x00\x00\x01\x41\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 16);
    for (int i = 0; i < 12 && d->needIFrame.load() == 0; ++i) {
        dec->decode(shared_const_buffer(bad), std::make_shared<VRLVideoFrameContext>());
        waitUntil([&] { return dec->isLastFrameDecoded(); }, kDecodeWait);
    }
    EXPECT_TRUE(waitUntil([&] { return d->needIFrame.load() == 1; }, kDecodeWait));
    // The next key frame starts a fresh context and decodes again.
    feed(*dec, {units[0]});
    EXPECT_TRUE(waitUntil([&] { return d->outputs.load() == 2; }, kDecodeWait));
}

TEST_F(DecoderFixture, OutputBufferHeldByAConsumerIsNeverOverwritten) {
    const std::string path = dir.file("ring.264");
    ASSERT_TRUE(makeStream(path, "libx264", 320, 240, 8, 30));
    const std::vector<std::string> expected = framemd5(path);
    auto d = std::make_shared<RecordingDecoderDelegate>();
    d->keepImages = true;
    auto dec = makeDecoder(d);
    feed(*dec, readAccessUnits(path), d.get());
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 8; }, kDecodeWait));
    std::lock_guard<std::mutex> lk(d->mutex);
    ASSERT_EQ(d->images.size(), 8u);
    for (size_t i = 0; i < d->images.size(); ++i) {
        const auto& img = d->images[i];
        EXPECT_EQ(md5Hex(img->getRawBuffer(), img->getRawBufferSize()), expected[i]) << "image " << i;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(img->getRawBuffer(), d->images[j]->getRawBuffer());
    }
}

TEST_F(DecoderFixture, ImagesAlternateBetweenTwoBuffersWhenReleased) {
    const std::string path = dir.file("ring2.264");
    ASSERT_TRUE(makeStream(path, "libx264", 320, 240, 6, 30));
    std::vector<const uint8_t*> seen;
    std::mutex m;
    struct Seeing : RecordingDecoderDelegate {
        std::vector<const uint8_t*>* seen;
        std::mutex* m;
        void decodeOutput(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> c) override {
            {
                std::lock_guard<std::mutex> lk(*m);
                seen->push_back(image->getRawBuffer());
            }
            RecordingDecoderDelegate::decodeOutput(image, c);
        }
    };
    auto d = std::make_shared<Seeing>();
    d->seen = &seen;
    d->m = &m;
    auto dec = makeDecoder(d);
    feed(*dec, readAccessUnits(path), d.get());
    ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 6; }, kDecodeWait));
    std::lock_guard<std::mutex> lk(m);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    EXPECT_EQ(seen[1], seen[3]);
}

TEST_F(DecoderFixture, CostTextAppearsAfterASecondOfFramesWithCopyOnly) {
    const std::string path = dir.file("cost.264");
    ASSERT_TRUE(makeStream(path, "libx264", 320, 240, 45, 15));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    auto d = std::make_shared<RecordingDecoderDelegate>();
    auto dec = makeDecoder(d);
    EXPECT_EQ(dec->detailTimeCost(), "Not run yet");
    for (const auto& u : units) {
        auto ctx = std::make_shared<VRLVideoFrameContext>();
        if (u.key) ctx->setFlag(VRLVideoFrameFlagIFrame);
        dec->decode(shared_const_buffer(u.bytes), ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        if (dec->detailTimeCost().rfind("costtime", 0) == 0) break;
    }
    ASSERT_TRUE(waitUntil([&] { return dec->detailTimeCost().rfind("costtime", 0) == 0; }, kDecodeWait));
    const std::string text = dec->detailTimeCost();
    EXPECT_NE(text.find("costtime (max,median) : send : "), std::string::npos) << text;
    EXPECT_NE(text.find("copy: "), std::string::npos) << text;
    EXPECT_EQ(text.find("conv: "), std::string::npos) << text;
    EXPECT_GE(dec->lastAvgFrameTimeCost(), 0);
}

TEST_F(DecoderFixture, DestroyWaitsForADelegateCallThatHoldsTheDecoder) {
    const std::string path = dir.file("slow.264");
    ASSERT_TRUE(makeStream(path, "libx264", 320, 240, 2, 30));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    auto d = std::make_shared<RecordingDecoderDelegate>();
    std::atomic<bool> inCall{false};
    std::atomic<bool> callEnded{false};
    d->onOutput = [&] {
        inCall.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        callEnded.store(true);
    };
    auto dec = makeDecoder(d);
    feed(*dec, {units[0]});
    ASSERT_TRUE(waitUntil([&] { return inCall.load(); }, kDecodeWait));
    dec.reset();
    EXPECT_TRUE(callEnded.load());
}

// The owner's last reference goes from inside a delivery, as when the
// session a leaving member's frames went to is held only by that delivery:
// the decoder then ends on its own strand. It must not wait there for the
// task it runs in, and it still ends once that task is done.
TEST_F(DecoderFixture, DecoderReleasedInsideItsOwnDeliveryEndsAfterIt) {
    const std::string path = dir.file("inside.264");
    ASSERT_TRUE(makeStream(path, "libx264", 160, 120, 1, 30));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    ASSERT_FALSE(units.empty());
    auto d = std::make_shared<RecordingDecoderDelegate>();
    std::shared_ptr<VRLVideoDecoder> held = makeDecoder(d);
    std::promise<void> fed;
    std::shared_future<void> fedFuture = fed.get_future().share();
    std::atomic<bool> released{false};
    d->onOutput = [&, fedFuture] {
        fedFuture.wait();
        held.reset();
        released.store(true);
    };
    auto ctx = std::make_shared<VRLVideoFrameContext>();
    ctx->setFlag(VRLVideoFrameFlagIFrame);
    held->decode(shared_const_buffer(units[0].bytes), ctx);
    fed.set_value();
    ASSERT_TRUE(waitUntil([&] { return released.load(); }, kDecodeWait)) << "the release waits for its own task";
    EXPECT_TRUE(waitUntil([&] { return d->outputs.load() == 1; }, kDecodeWait));
    // Its end lets the pool's threads go, as any decoder's does.
    EXPECT_TRUE(waitUntil([&] { return def_decode_pool().runningThreadsForTesting() == 0; }, kDecodeWait))
        << def_decode_pool().decoders() << " " << def_decode_pool().runningThreadsForTesting();
}

int countEntries(const char* dirPath) {
    int n = 0;
    if (DIR* d = opendir(dirPath)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Decoders made and ended one after another leave no thread, no
// descriptor and no share of the held-picture total behind.
TEST_F(DecoderFixture, CreateAndDestroyRoundsLeaveNoThreadOrDescriptor) {
    const std::string path = dir.file("rounds.264");
    ASSERT_TRUE(makeStream(path, "libx264", 160, 120, 1, 30));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    auto d = std::make_shared<RecordingDecoderDelegate>();
    // A warm-up round, so that one-time library state is not counted: the
    // hardware device probe's thread among it, done with its first asks.
    {
        auto dec = makeDecoder(d);
        feed(*dec, units, d.get());
        ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 1; }, kDecodeWait));
    }
    ASSERT_TRUE(waitUntil([] { return HardwareDeviceProbe::shared().idleForTesting(); }, kDecodeWait));
    ASSERT_TRUE(waitUntil([&] { return def_decode_pool().runningThreadsForTesting() == 0; }, kDecodeWait))
        << def_decode_pool().decoders() << " " << def_decode_pool().runningThreadsForTesting();
    const int threads = countEntries("/proc/self/task");
    const int fds = countEntries("/proc/self/fd");
    uint64_t held = 0;
    for (int i = 0; i < 200; ++i) {
        auto dec = makeDecoder(d);
        feed(*dec, units);
        ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == i + 2; }, kDecodeWait));
        if (i == 0) held = ledger().held();
        ASSERT_GE(held, announcedHeld(units.at(0).bytes));
        ASSERT_EQ(ledger().held(), held);
    }
    EXPECT_EQ(ledger().held(), 0u);
    ASSERT_TRUE(waitUntil([&] { return def_decode_pool().runningThreadsForTesting() == 0; }, kDecodeWait));
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") <= threads; }, kDecodeWait));
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

// The pool the next decoder of poolDecoderFactory decodes on.
std::shared_ptr<decode_thread_pool> g_nextPool;
void* poolDecoderFactory(VRLVideoDecoder* owner) {
    return FFmpegVideoDecoderImplFactoryWithSpecifiedPool(owner, g_nextPool);
}

// The pool's owner lets it go while a decoder still decodes on it (an
// exiting process destroys the process-wide pool; a call manager's queue
// destroys its decoders later, and nobody waits for that queue). The
// decoder keeps decoding and is destroyed afterwards, on a dispatch queue
// and on a thread of its own; it holds its pool until then.
TEST_F(DecoderFixture, DecoderDestroyedAfterThePoolsOwnerLetGo) {
    const std::string path = dir.file("late.264");
    ASSERT_TRUE(makeStream(path, "libx264", 160, 120, 6, 30));
    const std::vector<AccessUnit> units = readAccessUnits(path);
    const std::vector<AccessUnit> first(units.begin(), units.begin() + 3);
    const std::vector<AccessUnit> rest(units.begin() + 3, units.end());
    VRLDispatch::sharedInst().init(2);
    const auto onQueue = [](std::shared_ptr<VRLVideoDecoder>& dec) {
        std::promise<void> done;
        auto doneFuture = done.get_future();
        auto held = std::move(dec);
        VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().createQueue(), [&held, &done] {
            held.reset();
            done.set_value();
        });
        doneFuture.wait();
    };
    const auto onThread = [](std::shared_ptr<VRLVideoDecoder>& dec) {
        std::thread([held = std::move(dec)]() mutable { held.reset(); }).join();
    };
    const struct {
        const char* where;
        std::function<void(std::shared_ptr<VRLVideoDecoder>&)> destroy;
    } cases[] = {{"queue", onQueue}, {"thread", onThread}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        auto d = std::make_shared<RecordingDecoderDelegate>();
        auto pool = std::make_shared<decode_thread_pool>();
        std::weak_ptr<decode_thread_pool> watch = pool;
        g_nextPool = pool;
        auto dec = VRLVideoDecoder::init(&poolDecoderFactory);
        dec->setDelegate(d);
        g_nextPool.reset();
        feed(*dec, first, d.get());
        ASSERT_TRUE(waitUntil([&] { return d->outputs.load() == 3; }, kDecodeWait));
        pool.reset();
        EXPECT_FALSE(watch.expired()) << "the decoder holds its pool";
        feed(*dec, rest);
        c.destroy(dec);
        EXPECT_TRUE(watch.expired()) << "the last decoder lets the pool go";
        EXPECT_GE(d->outputs.load(), 3);
    }
}

// FFmpeg opens an X display of its own for some hardware device types
// (VDPAU; VA-API without a DRM render node). $DISPLAY at a server that
// stops answering, from its opening on or after it, holds no decoder and no
// codec probe, and a display found silent is asked again by a later
// decoder; a server that answers is asked, and FFmpeg's answer is kept.
TEST_F(DecoderFixture, AnXServerThatStopsAnsweringHoldsNoDecoderAndNoCodecProbe) {
    constexpr int kScreenSide = 64;
    const auto within = vrl::test::scaledTimeout(std::chrono::seconds(3));
    vrltest::TestXServer x(kScreenSide, kScreenSide);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    const std::string path = dir.file("idr.264");
    ASSERT_TRUE(makeStream(path, "libx264", 160, 120, 1, 30));
    const std::vector<AccessUnit> idr = readAccessUnits(path);
    ASSERT_EQ(idr.size(), 1u);
    const auto probeIdle = [] { return HardwareDeviceProbe::shared().idleForTesting(); };

    enum class Server { kSilent, kStopsAfterItsOpening, kAnswers };
    const struct {
        const char* what;
        Server server;
    } rows[] = {
        {"a server that answers no connection", Server::kSilent},
        {"a server that answers the opening and then stops", Server::kStopsAfterItsOpening},
        {"a server that answers", Server::kAnswers},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<vrltest::TestXRelay> silent;
        std::unique_ptr<vrltest::TestXStoppingRelay> stopping;
        std::string display = x.display();
        if (row.server == Server::kSilent) {
            silent = std::make_unique<vrltest::TestXRelay>("", nullptr);
            display = silent->display();
        } else if (row.server == Server::kStopsAfterItsOpening) {
            stopping = std::make_unique<vrltest::TestXStoppingRelay>(
                x.display(), x.pid(), vrltest::TestXStoppingRelay::StopAt::kXlibsOwnConnection);
            display = stopping->display();
        }
        ASSERT_FALSE(display.empty());
        setenv("DISPLAY", display.c_str(), 1);
        vrl::decoder::setHardwareDeviceProbeForTesting(nullptr);

        const auto decodeOne = [&](RecordingDecoderDelegate& d, VRLVideoDecoder& dec) {
            feed(dec, idr);
            return waitUntil([&] { return d.outputs.load() == 1; }, within);
        };
        // Every decoder of the row lives until the relays have gone.
        const auto firstDelegate = std::make_shared<RecordingDecoderDelegate>();
        const auto laterDelegate = std::make_shared<RecordingDecoderDelegate>();
        const auto againDelegate = std::make_shared<RecordingDecoderDelegate>();
        const auto first = makeDecoder(firstDelegate);
        const auto later = makeDecoder(laterDelegate);
        std::shared_ptr<VRLVideoDecoder> again;
        EXPECT_TRUE(decodeOne(*firstDelegate, *first)) << "the first decoder waited for the probe";
        // A bound on the test's own wait: the probe reaches the server.
        if (silent) {
            EXPECT_TRUE(waitUntil([&] { return silent->stalls() > 0; }, kDecodeWait));
        }
        if (stopping) {
            EXPECT_TRUE(waitUntil([&] { return stopping->stopped(); }, kDecodeWait));
        }
        EXPECT_TRUE(decodeOne(*laterDelegate, *later)) << "a decoder made while the probe waits waited for it";
        std::atomic<bool> probed{false};
        std::atomic<int> support{-1};
        std::thread codecProbe([&] {
            support = first->queryCodecSupport(VIDEO_CODEC_H264);
            probed = true;
        });
        EXPECT_TRUE(waitUntil([&] { return probed.load(); }, within)) << "the codec probe waited for the probe";

        if (silent) {
            EXPECT_TRUE(waitUntil(probeIdle, kDecodeWait));
            const int stallsBefore = silent->stalls();
            again = makeDecoder(againDelegate);
            EXPECT_TRUE(decodeOne(*againDelegate, *again));
            EXPECT_TRUE(waitUntil([&] { return silent->stalls() > stallsBefore; }, kDecodeWait))
                << "a display found silent was remembered";
        }
        if (stopping) stopping->resume();
        const bool settled = waitUntil(probeIdle, kDecodeWait);
        if (settled && !silent) {
            EXPECT_NE(HardwareDeviceProbe::shared().answer(AV_HWDEVICE_TYPE_VDPAU),
                      HardwareDeviceProbe::Answer::kNotKnownYet)
                << "the server that answers was not asked";
        }
        silent.reset();
        stopping.reset();
        codecProbe.join();
        EXPECT_TRUE(settled) << "the probe never ended its asks";
        EXPECT_EQ(support.load(), VIDEO_CODEC_SUPPORT_SOFTWARE);
        setenv("DISPLAY", x.display().c_str(), 1);
    }
    vrl::decoder::setHardwareDeviceProbeForTesting(nullptr);
}

// VA-API is given the machine's render nodes, lowest number first, and then
// needs no display; a type that needs one asks only a server that answered
// the check. The node here is a plain file, which FFmpeg opens and VA-API
// refuses; $DISPLAY names a server that answers no connection.
TEST(HardwareDeviceOpener, VaApiTakesARenderNodeAndADisplayIsAskedOnlyWhenItsServerAnswers) {
    TestDataDir dri;
    for (const char* name : {"renderD129", "card0", "renderD128", "renderD", "renderD12x", "controlD64"})
        ASSERT_TRUE(writeFile(dri.file(name), ""));
    vrltest::TestXRelay silent("", nullptr);
    ASSERT_FALSE(silent.display().empty());

    HardwareDeviceOpener opener(dri.path(), silent.display());
    EXPECT_EQ(opener.renderNodes(), (std::vector<std::string>{dri.file("renderD128"), dri.file("renderD129")}));
    EXPECT_EQ(opener.ask(AV_HWDEVICE_TYPE_VAAPI), HardwareDeviceOpener::Outcome::kDoesNotOpen);
    EXPECT_EQ(silent.stalls(), 0) << "VA-API opened the display though it had a render node";

    HardwareDeviceOpener withoutNodes(dri.file("none"), silent.display());
    EXPECT_TRUE(withoutNodes.renderNodes().empty());
    for (const AVHWDeviceType type : {AV_HWDEVICE_TYPE_VAAPI, AV_HWDEVICE_TYPE_VDPAU}) {
        SCOPED_TRACE(av_hwdevice_get_type_name(type));
        const int stallsBefore = silent.stalls();
        EXPECT_EQ(withoutNodes.ask(type), HardwareDeviceOpener::Outcome::kDisplaySilent);
        EXPECT_GT(silent.stalls(), stallsBefore) << "the display was not checked";
        EXPECT_FALSE(withoutNodes.whySilent().empty());
    }
}

// The check before FFmpeg's call holds its place at the server through it,
// so that the server never sees its last client leave: at a server with one
// place left FFmpeg's display connect was refused, and a device that opens
// there was answered "does not open". No driver opens on a virtual server:
// the test's device opens wherever its own display connection is taken.
TEST(HardwareDeviceOpener, ADeviceIsAskedOnceMoreWhereTheCheckHeldTheServersLastPlace) {
    using vrl::platform::XServerCheck;
    struct Row {
        const char* server;
        // Places left free (the server takes 64 clients).
        size_t free;
        bool deviceOpens;
        HardwareDeviceOpener::Outcome outcome;
        int asked;
    };
    const Row rows[] = {
        {"places free, a device that opens", 8, true, HardwareDeviceOpener::Outcome::kOpens, 1},
        {"places free, no device", 8, false, HardwareDeviceOpener::Outcome::kDoesNotOpen, 1},
        {"one place free, a device that opens", 1, true, HardwareDeviceOpener::Outcome::kOpens, 2},
        {"one place free, no device", 1, false, HardwareDeviceOpener::Outcome::kDoesNotOpen, 2},
    };
    TestDataDir dri;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server);
        TestXServer x(64, 48, TestXServer::OwnNumberRange{}, {"-noreset", "-maxclients", "64"});
        if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
        std::vector<std::unique_ptr<XServerCheck>> held;
        for (;;) {
            auto client = std::make_unique<XServerCheck>(x.display());
            if (!client->held()) break;
            held.push_back(std::move(client));
        }
        ASSERT_GT(held.size(), row.free);
        held.resize(held.size() - row.free);
        int asked = 0;
        HardwareDeviceOpener opener(dri.file("none"), x.display(), [&](int, const std::string& display) {
            ++asked;
            const XServerCheck connection(display);
            return row.deviceOpens && connection.held();
        });
        EXPECT_EQ(opener.ask(AV_HWDEVICE_TYPE_VDPAU), row.outcome);
        EXPECT_EQ(asked, row.asked);
    }
}

TEST(DecodeThreadPool, ThreadCountFollowsTheCores) {
    const std::pair<unsigned, int> cases[] = {{1, 2}, {2, 2}, {3, 3}, {4, 4}, {7, 4}, {8, 5}, {24, 5}, {25, 6}, {32, 8}};
    for (const auto& c : cases) EXPECT_EQ(decode_thread_pool::threadCountFor(c.first), c.second) << c.first;
}

TEST(DecoderSettings, ForcedFormatListKeepsAtMost24) {
    std::vector<int> many(30, 0);
    for (int i = 0; i < 30; ++i) many[i] = i;
    setForceOutputPixelFormat(many.data(), 30);
    EXPECT_EQ(vrl::decoder::forcedOutputFormats().size(), 24u);
    setForceOutputPixelFormat(many.data(), 0);
    EXPECT_TRUE(vrl::decoder::forcedOutputFormats().empty());
}

// Decoding is reported in hardware only when the decoder really decodes on
// a device; this build never does, whether or not a device opens. The probe
// is the test's, so the answer does not depend on the machine.
TEST(DecoderSettings, CapabilityAndModeWithoutAGpu) {
    auto dec = VRLVideoDecoder::init(&FFmpegVideoDecoderImplFactory);
    for (const bool deviceOpens : {false, true}) {
        SCOPED_TRACE(deviceOpens ? "every device type opens" : "no device opens");
        vrl::decoder::setHardwareDeviceProbeForTesting([deviceOpens](int) { return deviceOpens; });
        EXPECT_EQ(dec->queryCodecSupport(VIDEO_CODEC_H264), VIDEO_CODEC_SUPPORT_SOFTWARE);
        EXPECT_EQ(dec->queryCodecSupport(VIDEO_CODEC_AUTO), VIDEO_CODEC_SUPPORT_SOFTWARE);
        EXPECT_EQ(dec->queryCodecSupport(VIDEO_CODEC_H265), VIDEO_CODEC_SUPPORT_NONE);
        EXPECT_EQ(dec->queryCodecSupport(VIDEO_CODEC_VP9), VIDEO_CODEC_SUPPORT_SOFTWARE);
    }
    vrl::decoder::setHardwareDeviceProbeForTesting(nullptr);
    LogCapture logs;
    EXPECT_FALSE(dec->setVideoCodecMode(static_cast<VideoCodecMode>(2)));
    EXPECT_TRUE(logs.contains("set video decoder mode failed, codec_mode:2"));
    EXPECT_EQ(dec->isHardwareAccelerated(), 0);
}

}  // namespace
