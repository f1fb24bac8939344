#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "OXKit/ffmpeg_native/FFmpegEncoderList.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "VRLKit/Video/VRLVideoEncoder.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/OXKit/ffmpeg_native/CodecTestDelegates.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

using namespace vrltest;
using vrl::test::waitUntil;

namespace {

constexpr auto kEncodeWait = std::chrono::seconds(120);
constexpr int kFps = 30;

std::shared_ptr<OXVideoImageBuffer> image(int w, int h, int frame, uint32_t seed = 1) {
    const std::vector<uint8_t> bytes = syntheticI420(w, h, frame, seed);
    auto img = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(bytes.data(), bytes.size()),
                                                        OX_PIX_FMT_YUV420P, OXVideoSize{w, h}, 1);
    img->setTs(static_cast<uint64_t>(1000 + frame * 1000 / kFps));
    return img;
}

// NAL unit types of an Annex-B H.264 access unit, in order.
std::vector<int> nalTypes(const std::string& au) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(static_cast<uint8_t>(au[i + 3]) & 0x1F);
            i += 3;
        }
    }
    return types;
}

class EncoderFixture : public ::testing::Test {
public:
    void SetUp() override {
        vrl::encoder::resetEncoderListForTesting();
        delegate = std::make_shared<RecordingEncoderDelegate>();
        encoder = VRLVideoEncoder::init(&FFmpegVideoEncoderImplFactory);
        encoder->isThumb.store(false);
        encoder->setDelegate(delegate);
        encoder->setExpectedFrameRate(kFps);
    }

    // Offers frames [from, to) without letting the admission gate drop any.
    void encodeFrames(int from, int to, int w, int h, std::function<void(int)> before = nullptr, int kind = 0,
                      const std::string& side = std::string()) {
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(waitUntil([&] { return encoder->getPendingTasks() <= 1; }, kEncodeWait));
            if (before) before(i);
            encoder->encode(image(w, h, i), std::make_shared<VRLVideoFrameContext>(), kind,
                            side.empty() ? shared_const_buffer() : shared_const_buffer(side));
        }
    }

    std::string drainToFile(const std::string& name) {
        encoder->flush(0, -1);
        const std::string path = dir.file(name);
        writeFile(path, delegate->stream());
        return path;
    }

    TestDataDir dir;
    std::shared_ptr<RecordingEncoderDelegate> delegate;
    std::shared_ptr<VRLVideoEncoder> encoder;
};

std::vector<int> keyFrameIndexes(const std::string& path) {
    const std::string out = runFfprobe({"-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path});
    std::vector<int> keys;
    int idx = 0;
    for (char c : out) {
        if (c == '1') keys.push_back(idx);
        if (c == '\n') ++idx;
    }
    return keys;
}

TEST_F(EncoderFixture, H264At720pGives300FramesWithKeyFramesWhereTheGopPutsThem) {
    encoder->setAverageBitRate(1500000);
    encodeFrames(0, 300, 1280, 720);
    const std::string path = drainToFile("out.264");
    EXPECT_EQ(runFfprobe({"-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames,profile,has_b_frames,width,height", "-of", "csv=p=0", path}),
              "High,1280,720,0,300\n");
    // No GOP set: five seconds at 30 fps, 150 frames. libx264 puts the next
    // IDR after gop frames that follow one, as the ffmpeg tool with -g 150
    // does on the same settings.
    EXPECT_EQ(keyFrameIndexes(path), (std::vector<int>{0, 151}));
    for (const auto& p : delegate->snapshot()) EXPECT_EQ(p.key, nalTypes(p.bytes).back() == 5);
}

TEST_F(EncoderFixture, HevcFollowsTheGopAndHasNoBFrames) {
    encoder->setVideoCodecCategory(VIDEO_CODEC_H265);
    encoder->setGopSize(45);
    encodeFrames(0, 60, 640, 360);
    const std::string path = drainToFile("out.265");
    EXPECT_EQ(runFfprobe({"-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,nb_read_frames,has_b_frames", "-of", "csv=p=0", path}),
              "hevc,0,60\n");
    EXPECT_EQ(keyFrameIndexes(path), (std::vector<int>{0, 46}));
    std::lock_guard<std::mutex> lk(delegate->mutex);
    ASSERT_EQ(delegate->formats.size(), 1u);
    EXPECT_EQ(delegate->formats[0].codec, VIDEO_CODEC_H265);
}

TEST_F(EncoderFixture, CbrCarriesHrdParameters) {
    encoder->setRateControlMethod(RATE_CONTROL_CBR);
    encoder->setAverageBitRate(800000);
    encodeFrames(0, 10, 640, 360);
    const std::string path = drainToFile("cbr.264");
    std::string trace;
    ASSERT_TRUE(runFfmpeg({"-loglevel", "trace", "-i", path, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                          &trace));
    const size_t at = trace.find("nal_hrd_parameters_present_flag");
    ASSERT_NE(at, std::string::npos);
    const std::string line = trace.substr(at, trace.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.size() - 3), "= 1") << line;
}

TEST_F(EncoderFixture, SideDataSeiSitsBeforeTheFirstSliceAndSurvivesEmulationPrevention) {
    encoder->setGopSize(10);
    // Bytes that would fake a start code or end the unit without escaping.
    const std::string side = std::string("ts=") + std::string("\x00\x00\x01\x00\x00\x00\x03", 7) + "end";
    encodeFrames(0, 20, 640, 360, nullptr, FFmpegVideoEncoderImpl::kSeiUserData, side);
    const std::string path = drainToFile("sei.264");
    int withSei = 0;
    const std::string expected = FFmpegVideoEncoderImpl::GenerateSDIPayload(27, 5, shared_const_buffer(side));
    for (const auto& p : delegate->snapshot()) {
        const std::vector<int> types = nalTypes(p.bytes);
        if (p.bytes.find(expected) == std::string::npos) continue;
        ++withSei;
        const size_t at = p.bytes.find(expected);
        HEVC_CSD0_Info info;
        NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size(), info);
        // Ours is the unit right before the first slice.
        EXPECT_EQ(at + expected.size(), static_cast<size_t>(info.sliceOffset));
        if (p.key) {
            EXPECT_EQ(types.front(), 7);
            EXPECT_EQ(types[1], 8);
        } else {
            EXPECT_EQ(types.front(), 6);
        }
    }
    // The unit rides on the packet that comes out with the frame that
    // carried the data; packets drained at the end have none.
    EXPECT_GE(withSei, 10);
    // The outside decoder reads every frame and the user data of each.
    const std::string frames = runFfprobe({"-show_frames", "-show_entries", "frame=key_frame:side_data=side_data_type",
                                           "-of", "csv=p=0", path});
    size_t seiFrames = 0;
    for (size_t pos = 0; (pos = frames.find("User Data Unregistered", pos)) != std::string::npos; ++pos) ++seiFrames;
    EXPECT_GE(seiFrames, static_cast<size_t>(withSei));
}

TEST(EncoderSei, SizeBytesAndEscaping) {
    const std::string plain(300, 'a');
    const std::string unit = FFmpegVideoEncoderImpl::GenerateSDIPayload(27, 5, shared_const_buffer(plain));
    ASSERT_EQ(unit.size(), 326u);
    EXPECT_EQ(static_cast<uint8_t>(unit[6]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(unit[7]), 0x3E);
    EXPECT_EQ(static_cast<uint8_t>(unit.back()), 0x80);
    // Not H.264, another kind, no data: no unit.
    EXPECT_TRUE(FFmpegVideoEncoderImpl::GenerateSDIPayload(173, 5, shared_const_buffer(plain)).empty());
    EXPECT_TRUE(FFmpegVideoEncoderImpl::GenerateSDIPayload(27, 0, shared_const_buffer(plain)).empty());
    EXPECT_TRUE(FFmpegVideoEncoderImpl::GenerateSDIPayload(27, 5, shared_const_buffer()).empty());
    const std::string zeros("\x00\x00\x00\x00", 4);
    const std::string escaped = FFmpegVideoEncoderImpl::GenerateSDIPayload(27, 5, shared_const_buffer(zeros));
    EXPECT_EQ(escaped.find(std::string("\x00\x00\x00", 3), 4), std::string::npos);
    EXPECT_EQ(escaped.size(), 8u + 21u + 2u);
}

TEST(EncoderFit, AspectFittingTable) {
    struct Case {
        OXVideoSize image, out, expect;
    } cases[] = {
        {{1920, 1200}, {1280, 720}, {1152, 720}},
        {{1276, 720}, {1280, 720}, {1276, 720}},
        {{640, 360}, {1280, 720}, {1280, 720}},
        {{720, 1280}, {1280, 720}, {408, 720}},
        {{1280, 720}, {1280, 720}, {1280, 720}},
    };
    for (const auto& c : cases) {
        const OXVideoSize got = FFmpegVideoEncoderImpl::fitSize(c.image, c.out);
        EXPECT_EQ(got, c.expect) << c.image.width << "x" << c.image.height << " got " << got.width << "x" << got.height;
    }
}

// Bytes per 5-second window of presentation time.
std::map<long long, long long> windowBytes(const std::vector<EncodedPacket>& packets) {
    std::map<long long, long long> w;
    for (const auto& p : packets) w[(p.pts - 1000) / 5000] += static_cast<long long>(p.bytes.size());
    return w;
}

// Output bit/s of each 5 s window of presentation time.
std::vector<double> windowRates(const std::vector<EncodedPacket>& packets) {
    std::vector<double> rates;
    for (const auto& w : windowBytes(packets)) rates.push_back(static_cast<double>(w.second) * 8 / 5.0);
    return rates;
}

bool keyAt(const std::vector<EncodedPacket>& packets, int frame) {
    for (const auto& p : packets)
        if (p.pts == 1000 + frame * 1000 / kFps) return p.key;
    return false;
}

constexpr double kRateTolerance = 0.15;

TEST_F(EncoderFixture, LiveBitrateChangeOnX264MovesTheOutputToTheNewTarget) {
    encoder->setAverageBitRate(1200000);
    encodeFrames(0, 150, 640, 360);
    ASSERT_TRUE(waitUntil([&] { return encoder->getPendingTasks() == 0; }, kEncodeWait));
    encoder->setAverageBitRate(400000);
    encodeFrames(150, 600, 640, 360);
    encoder->flush(0, -1);
    std::lock_guard<std::mutex> lk(delegate->mutex);
    // Applied in place: one encoder for the whole run.
    EXPECT_EQ(delegate->formats.size(), 1u);
    const std::vector<double> rates = windowRates(delegate->packets);
    ASSERT_EQ(rates.size(), 4u);
    EXPECT_NEAR(rates[0], 1200000, 1200000 * kRateTolerance);
    for (size_t i = 1; i < rates.size(); ++i) EXPECT_NEAR(rates[i], 400000, 400000 * kRateTolerance) << "window " << i;
}

// A rate change libx264 cannot take in place recreates the encoder: a second
// format notice, a key frame on the first frame after the change, and the
// output follows the new target.
void expectRecreatedByChange(EncoderFixture& t, RateControlMethod method, int64_t before, int64_t after) {
    t.encoder->setRateControlMethod(method);
    t.encoder->setAverageBitRate(static_cast<uint32_t>(before));
    t.encodeFrames(0, 150, 640, 360);
    ASSERT_TRUE(waitUntil([&] { return t.encoder->getPendingTasks() == 0; }, kEncodeWait));
    // Recreation waits until 1.5 s have passed since the last key frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    t.encoder->setAverageBitRate(static_cast<uint32_t>(after));
    t.encodeFrames(150, 450, 640, 360);
    t.encoder->flush(0, -1);
    std::lock_guard<std::mutex> lk(t.delegate->mutex);
    EXPECT_EQ(t.delegate->formats.size(), 2u);
    EXPECT_TRUE(keyAt(t.delegate->packets, 150));
    const std::vector<double> rates = windowRates(t.delegate->packets);
    ASSERT_EQ(rates.size(), 3u);
    EXPECT_NEAR(rates[0], before, before * kRateTolerance);
    for (size_t i = 1; i < rates.size(); ++i) EXPECT_NEAR(rates[i], after, after * kRateTolerance) << "window " << i;
}

// libx264 keeps the long-term average it opened with: a higher one is never
// reached in place.
TEST_F(EncoderFixture, LiveBitrateRiseOnX264RecreatesTheEncoder) {
    expectRecreatedByChange(*this, RATE_CONTROL_VBR, 400000, 1200000);
}

// The CBR preset announces its rates in the stream, and libx264 keeps them.
TEST_F(EncoderFixture, LiveBitrateChangeOnX264WithCbrRecreatesTheEncoder) {
    expectRecreatedByChange(*this, RATE_CONTROL_CBR, 1200000, 400000);
}

TEST_F(EncoderFixture, LiveBitrateChangeOnX265RecreatesTheEncoderWithAKeyFrame) {
    encoder->setVideoCodecCategory(VIDEO_CODEC_H265);
    encoder->setAverageBitRate(1000000);
    encodeFrames(0, 20, 640, 360);
    ASSERT_TRUE(waitUntil([&] { return encoder->getPendingTasks() == 0; }, kEncodeWait));
    // The recreation waits for 1.5 s after the last key frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    encoder->setAverageBitRate(300000);
    encodeFrames(20, 40, 640, 360);
    encoder->flush(0, -1);
    std::lock_guard<std::mutex> lk(delegate->mutex);
    EXPECT_EQ(delegate->formats.size(), 2u);
    EXPECT_TRUE(keyAt(delegate->packets, 20));
}

TEST_F(EncoderFixture, DrainRightAfterTheFirstImagesWaitsForTheOpenAndDeliversThemAll) {
    // Handed over back to back, the images wait behind the codec's open on the
    // worker, and the drain comes before that open has finished.
    constexpr int kImages = 3;
    for (int i = 0; i < kImages; ++i)
        encoder->encode(image(640, 360, i), std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer());
    encoder->flush(0, -1);
    EXPECT_EQ(delegate->count.load(), kImages);
}

// A debug dump of what the user sends starts only on its switch, says so
// at warning level, and lands in the data directory readable by the user
// only. It holds the stream the delegate got up to the drain, which closes
// it first.
TEST_F(EncoderFixture, DebugDumpIsAnnouncedAndPrivate) {
    TestDataDir data;
    DebugSwitchOn on(data.path(), "encoder_output_debug");
    LogCapture log;
    encodeFrames(0, 10, 320, 240);
    encoder->flush(0, -1);
    const std::string dump = pathOfTheOneWarning(log, "open output file for encoder output:");
    ASSERT_EQ(dump.rfind(data.path(), 0), 0u) << dump;
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0) << dump;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(dump, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(delegate->stream().compare(0, bytes.size(), bytes), 0);
}

TEST_F(EncoderFixture, ForcedKeyFrameIsTheNextFrame) {
    encoder->setGopSize(300);
    encodeFrames(0, 10, 640, 360);
    ASSERT_TRUE(waitUntil([&] { return delegate->count.load() >= 1; }, kEncodeWait));
    // At most one forced key frame a second after the last key frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    encodeFrames(10, 30, 640, 360, [&](int i) {
        if (i == 20) encoder->forceIFrame();
    });
    encoder->flush(0, -1);
    std::vector<long long> keys;
    for (const auto& p : delegate->snapshot())
        if (p.key) keys.push_back(p.pts);
    // The request reaches the frame after the one being encoded at most.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], 1000);
    EXPECT_TRUE(keys[1] == 1000 + 20 * 1000 / kFps || keys[1] == 1000 + 19 * 1000 / kFps) << keys[1];
}

TEST_F(EncoderFixture, SetOutputSizeRefusals) {
    struct Case {
        OXVideoSize size;
        bool ok;
    } before[] = {{{642, 360}, false}, {{0, 360}, false}, {{640, 0}, false}, {{3840, 2161}, true}, {{640, 360}, true}};
    for (const auto& c : before) EXPECT_EQ(encoder->setOutputSize(c.size), c.ok) << c.size.width << "x" << c.size.height;
    encodeFrames(0, 12, 640, 360);
    ASSERT_TRUE(waitUntil([&] { return delegate->count.load() >= 1; }, kEncodeWait));
    // With an open H.264 encoder, above 3840x2160 is refused.
    EXPECT_FALSE(encoder->setOutputSize({3840, 2161}));
    EXPECT_TRUE(encoder->setOutputSize({3840, 2160}));
    EXPECT_TRUE(waitUntil([&] { return encoder->getOutputSize() == OXVideoSize{3840, 2160}; }, kEncodeWait));
}

TEST_F(EncoderFixture, EncoderThatCannotOpenDropsFramesWithoutCrashing) {
    LogCapture logs;
    // x264 refuses odd picture sizes for 4:2:0.
    encodeFrames(0, 5, 321, 241);
    ASSERT_TRUE(waitUntil([&] { return encoder->getPendingTasks() == 0; }, kEncodeWait));
    EXPECT_EQ(delegate->count.load(), 0);
    EXPECT_TRUE(logs.contains("Could not open codec"));
    EXPECT_FALSE(encoder->isReady());
    // A category it cannot encode is refused at creation.
    encoder->setVideoCodecCategory(VIDEO_CODEC_VP8);
    encodeFrames(5, 7, 320, 240);
    ASSERT_TRUE(waitUntil([&] { return encoder->getPendingTasks() == 0; }, kEncodeWait));
    EXPECT_TRUE(logs.contains("current unsupport video codec 3"));
    EXPECT_EQ(delegate->count.load(), 0);
}

TEST_F(EncoderFixture, DestroyWaitsForADelegateCallThatHoldsTheWorker) {
    std::atomic<bool> inCall{false};
    std::atomic<bool> ended{false};
    delegate->onOutput = [&] {
        inCall.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ended.store(true);
    };
    encodeFrames(0, 12, 320, 240);
    ASSERT_TRUE(waitUntil([&] { return inCall.load(); }, kEncodeWait));
    encoder.reset();
    EXPECT_TRUE(ended.load());
}

// An image whose time stamp, read on the worker once the frame's checks are
// done and before the codec gets the frame, is held until the test lets it
// go. The worker holds none of the encoder's locks meanwhile.
class HeldImage : public FFMpegVideoImageBuffer {
public:
    using FFMpegVideoImageBuffer::FFMpegVideoImageBuffer;
    uint64_t getTs() const override {
        // Relaxed: the test learns that the worker waits here without the
        // worker's earlier steps becoming ordered before what the test does
        // next, as nothing orders them in use either.
        waiting.store(true, std::memory_order_relaxed);
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FFMpegVideoImageBuffer::getTs();
    }
    mutable std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
};

// A bypass invalidation (the worker looks stuck: four tasks waiting and no
// task finished for over a minute) clears the key-frame wait from its own
// thread while the worker, having read that wait for a forced key frame, is
// still on the frame. The encoder is made anew for the next frames.
TEST_F(EncoderFixture, ABypassInvalidationDuringAFrameLeavesAnEncoderForTheNextFrames) {
    constexpr int kStuckTasks = 4;
    constexpr int64_t kStuckMs = 61000;
    constexpr int64_t kKeyFrameSpacingMs = 1100;
    vrl::ScopedManualClock clock;
    LogCapture log;
    encodeFrames(0, 3, 160, 120);
    ASSERT_TRUE(waitUntil([&] { return encoder->getPendingTasks() == 0 && encoder->isReady(); }, kEncodeWait));
    vrl::KitClock::advanceMsForTesting(kKeyFrameSpacingMs);
    encoder->forceIFrame();
    const std::vector<uint8_t> bytes = syntheticI420(160, 120, 3, 1);
    auto held = std::make_shared<HeldImage>(shared_const_buffer(bytes.data(), bytes.size()), OX_PIX_FMT_YUV420P,
                                            OXVideoSize{160, 120}, 1);
    held->setTs(static_cast<uint64_t>(1000 + 3 * 1000 / kFps));
    encoder->encode(held, std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer());
    ASSERT_TRUE(waitUntil([&] { return held->waiting.load(std::memory_order_relaxed); }, kEncodeWait));
    for (int i = 0; i < kStuckTasks; ++i)
        encoder->encode(image(160, 120, 4 + i), std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer());
    vrl::KitClock::advanceMsForTesting(kStuckMs);
    encoder->invalidEncodeConfig();
    ASSERT_TRUE(waitUntil([&] { return log.contains("invalid encode in thread end"); }, kEncodeWait));
    EXPECT_FALSE(encoder->isReady());
    held->released = true;
    ASSERT_TRUE(waitUntil([&] { return encoder->getPendingTasks() == 0; }, kEncodeWait));
    const int before = delegate->count.load();
    encodeFrames(8, 20, 160, 120);
    encoder->flush(0, -1);
    EXPECT_GT(delegate->count.load(), before);
    std::lock_guard<std::mutex> lk(delegate->mutex);
    EXPECT_EQ(delegate->formats.size(), 2u) << "the encoder was made anew after the invalidation";
}

int countEntries(const char* dirPath) {
    int n = 0;
    if (DIR* d = opendir(dirPath)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(EncoderFixture, CreateAndDestroyRoundsLeaveNoThreadOrDescriptor) {
    encodeFrames(0, 1, 160, 120);
    encoder->flush(0, -1);
    encoder.reset();
    const int threads = countEntries("/proc/self/task");
    const int fds = countEntries("/proc/self/fd");
    for (int i = 0; i < 200; ++i) {
        auto e = VRLVideoEncoder::init(&FFmpegVideoEncoderImplFactory);
        e->setDelegate(delegate);
        e->encode(image(160, 120, i), std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer());
    }
    EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") <= threads; }, kEncodeWait));
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

}  // namespace
