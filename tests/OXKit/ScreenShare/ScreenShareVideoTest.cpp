// The screen-share participant's video: the engine on a private X server
// (detection, preview size, share modes, the maximum bitrate, stop), and
// the outgoing stream's own decisions over an encoder without codec.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenShare/ScreenRecorderVideoEngine.h"
#include "OXKit/ScreenShare/ScreenRecorderVideoSessionOut.h"
#include "OXKit/ScreenShare/VideoOutputAdjuster.h"
#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLKit/Video/VRLVideoSessionOutDelegate.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/shared_buffer.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/VRLKit/Video/FakeVideoCodec.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

using vrl::test::waitUntil;

constexpr auto kImagesWait = std::chrono::seconds(20);


TEST(ScreenShareVideoEngine, PreviewRunsAtTheRegulatedSizeAndModesSteerTheThumbnail) {
    vrltest::TestXServer server(1920, 1080);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    vrltest::LogCapture logs;
    const auto engine = ScreenRecorderVideoEngine::init();
    engine->m_encoderImplFactory = FFmpegVideoEncoderImplFactory;
    EXPECT_TRUE(logs.contains("detect result size"));
    EXPECT_EQ(engine->GetScreenShareMode(), kScreenShareDocument);

    ASSERT_TRUE(engine->StartPreview());
    EXPECT_EQ(engine->sourceSizeForTesting(), (OXVideoSize{1920, 1080}));
    // The output is the screen's size, each side rounded up to a multiple of
    // 16, whatever the detector passed; a detected size other than that one
    // prices the output at its default bitrate.
    const OXVideoSize out = engine->outputSize();
    EXPECT_EQ(out, (OXVideoSize{1920, 1088}));
    const auto passed = engine->detector()->getLastDetectPassedParameters();
    ASSERT_NE(engine->mainAdjusterForTesting(), nullptr);
    if (!passed.empty() && (OXVideoSize{passed.back().width, passed.back().height}) != out) {
        const int kbps = ScreenRecorderVideoSessionOut::getDefaultBitRate(out, 0) / 1000;
        EXPECT_EQ(engine->mainAdjusterForTesting()->getWanttedBitrateKbps(), kbps);
        EXPECT_EQ(engine->thumbAdjusterForTesting()->getWanttedBitrateKbps(), kbps);
    }
    ASSERT_NE(engine->mainAdjusterForTesting(), nullptr);
    ASSERT_NE(engine->thumbAdjusterForTesting(), nullptr);
    EXPECT_EQ(engine->mainAdjusterForTesting()->fullOutputSizeForTesting(), out);
    const auto main = std::dynamic_pointer_cast<ScreenRecorderVideoSessionOut>(engine->mainStream());
    const auto thumb = std::dynamic_pointer_cast<ScreenRecorderVideoSessionOut>(engine->thumbStream());
    ASSERT_TRUE(main && thumb);
    EXPECT_EQ(main->getVideoContentType(), VIDEO_CONTENT_SCREEN);
    EXPECT_EQ(thumb->getOutputSize(), out);
    ASSERT_TRUE(waitUntil([&] { return engine->capturedImagesForTesting() >= 2; }, kImagesWait));

    EXPECT_FALSE(engine->SetScreenShareMode(kScreenShareDocument)) << "the current mode changes nothing";
    EXPECT_TRUE(engine->SetScreenShareMode(kScreenShareVideo));
    EXPECT_EQ(engine->GetScreenShareMode(), kScreenShareVideo);
    EXPECT_EQ(main->getVideoContentType(), VIDEO_CONTENT_CAMERA);
    EXPECT_EQ(thumb->getVideoContentType(), VIDEO_CONTENT_CAMERA);
    EXPECT_EQ(thumb->getOutputSize(), VideoOutputAdjuster::roundTo(out, 2));
    EXPECT_EQ(main->getOutputSize(), out);
    EXPECT_TRUE(engine->SetScreenShareMode(kScreenShareDocument));
    EXPECT_EQ(thumb->getOutputSize(), out);
    EXPECT_EQ(thumb->getVideoContentType(), VIDEO_CONTENT_SCREEN);

    engine->Stop();
    EXPECT_FALSE(engine->isPreviewStartedForTesting());
    EXPECT_EQ(engine->mainStream(), nullptr);
    EXPECT_EQ(engine->mainAdjusterForTesting(), nullptr);
    EXPECT_FALSE(engine->SelectScreen(0));
    EXPECT_TRUE(logs.contains("invalid screen capture - this:"));
    EXPECT_TRUE(logs.contains("Screen Recorder Video engine stopped."));
    // Without a capture a later preview only marks the engine previewing.
    EXPECT_TRUE(engine->StartPreview());
    EXPECT_TRUE(engine->isPreviewStartedForTesting());
    engine->Stop();
}

// The encoder's maximum gets 1.6 times the asked value above 2,088,960
// output pixels; the engine's own maximum is the asked value in bit/s.
TEST(ScreenShareVideoEngine, MaximumBitrateFollowsTheOutputArea) {
    const struct {
        int width, height;
        unsigned given;
    } cases[] = {{1920, 1088, 2000}, {2560, 1440, 3200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        vrltest::TestXServer server(c.width, c.height);
        if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
        vrltest::ScopedX11Platform platform;
        vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
        const auto engine = ScreenRecorderVideoEngine::init();
        ASSERT_TRUE(engine->StartPreview());
        ASSERT_EQ(engine->outputSize(), (OXVideoSize{c.width, c.height}));
        EXPECT_TRUE(engine->setVideoMaxAvergeBitrate(2000));
        EXPECT_EQ(engine->getVideoMaxAvergeBitrate(), c.given);
        EXPECT_EQ(engine->maxAverageBitrateBps(), 2048000u);
        engine->Stop();
    }
}

std::shared_ptr<OXVideoImageBuffer> grayImage() {
    constexpr int kW = 64, kH = 64;
    std::vector<char> bytes(kW * kH * 3 / 2, 0x40);
    return std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(bytes), OX_PIX_FMT_YUV420P, OXVideoSize{kW, kH},
                                                    1);
}

int encoded(const std::shared_ptr<ScreenRecorderVideoSessionOut>& s) { return s->metrix()->encodeIn.pending.load(); }

class ScreenShareStream : public ::testing::Test {
protected:
    void SetUp() override {
        vrl::DataDirectory::set(dir.path());
        writeSkip(false);
    }
    void TearDown() override { vrl::DataDirectory::set(""); }
    void writeSkip(bool skip) {
        vrltest::writeFile(dir.file(OXDebugConfig::kFileName),
                           std::string("{\"screenrecorder.skipout\": ") + (skip ? "true" : "false") + "}");
    }
    vrltest::TestDataDir dir;
    vrl::ScopedManualClock clock;
};

// The debug switch is read again only once a minute has passed.
TEST_F(ScreenShareStream, SkipSwitchDropsImagesFromTheNextReadOn) {
    vrl::KitClock::advanceMsForTesting(ScreenRecorderVideoSessionOut::kSkipSwitchReadMs + 1);
    const auto s = ScreenRecorderVideoSessionOut::init(nullptr);
    s->processNewVideoCaptureData(grayImage(), nullptr);
    EXPECT_EQ(encoded(s), 1);
    writeSkip(true);
    s->processNewVideoCaptureData(grayImage(), nullptr);
    EXPECT_EQ(encoded(s), 2) << "the switch is not read again within a minute";
    vrltest::LogCapture logs;
    vrl::KitClock::advanceMsForTesting(ScreenRecorderVideoSessionOut::kSkipSwitchReadMs + 1);
    s->processNewVideoCaptureData(grayImage(), nullptr);
    EXPECT_EQ(encoded(s), 2);
    EXPECT_TRUE(logs.contains("Skip ScreenRecorderVideoSessionOut by debugConfig changed to true"));
    writeSkip(false);
    vrl::KitClock::advanceMsForTesting(ScreenRecorderVideoSessionOut::kSkipSwitchReadMs + 1);
    s->processNewVideoCaptureData(grayImage(), nullptr);
    EXPECT_EQ(encoded(s), 3);
    s->handleEnterBackground();  // as the engine ends its streams: the encoder lets go of it
}

// A key-frame request re-encodes the last image when it is at least 100 ms
// old, with a fresh time stamp; a younger one is not sent twice.
TEST_F(ScreenShareStream, KeyFrameRequestRepeatsOnlyAnOlderImage) {
    vrl::KitClock::advanceMsForTesting(ScreenRecorderVideoSessionOut::kSkipSwitchReadMs + 1);
    const auto s = ScreenRecorderVideoSessionOut::init(nullptr);
    s->forceIFrame(7, VIDEO_CODEC_AUTO);
    EXPECT_EQ(encoded(s), 0) << "no image yet";
    const auto image = grayImage();
    image->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
    s->processNewVideoCaptureData(image, nullptr);
    ASSERT_EQ(encoded(s), 1);
    vrl::KitClock::advanceMsForTesting(ScreenRecorderVideoSessionOut::kRepeatImageMinAgeMs - 1);
    s->forceIFrame(7, VIDEO_CODEC_AUTO);
    EXPECT_EQ(encoded(s), 1);
    vrl::KitClock::advanceMsForTesting(2);
    s->forceIFrame(7, VIDEO_CODEC_AUTO);
    EXPECT_EQ(encoded(s), 2);
    EXPECT_EQ(image->getTs(), static_cast<uint64_t>(vrl::KitClock::wallMs()));
    EXPECT_FALSE(s->adjustBitrateMultifier());
    s->handleEnterBackground();
}

// A transport that suggests the one-image-a-second rate for both streams.
class OneImageASecondEngine : public ShareEnginePort {
public:
    bool transportMeasures(ShareTransportMeasures& out) override {
        out.suggestedMainKbps = VideoOutputAdjuster::kOneImagePerSecondKbps;
        out.suggestedThumbKbps = VideoOutputAdjuster::kOneImagePerSecondKbps;
        out.maxPermitBitrateKbps = kPermitKbps;
        return true;
    }
    int maxAverageBitrateKbps() override { return 0; }

private:
    static constexpr int kPermitKbps = 2000;
};

// Counts the frames the stream hands on, so a wait names the frame it is for.
class FrameCounter : public VRLVideoSessionOutDelegate {
public:
    void outputVideoData(shared_const_buffer, std::shared_ptr<VRLVideoFrameContext>, short, bool) override {
        frames.fetch_add(1);
    }
    std::atomic<int> frames{0};
};

// The adjuster reads the stream's real frame rate through the stream's own
// port: the images offered each second, not the fewer it let through. Read
// from the encoded ones, a one-image-a-second suggestion lets several
// images a second through, as the rate it divides by keeps dropping.
TEST_F(ScreenShareStream, OneImageASecondSuggestionDividesByTheImagesOffered) {
    constexpr int kImagesPerSecond = 15;
    constexpr int kSeconds = 10;
    constexpr int64_t kSecondMs = 1000;
    constexpr int kMostEncoded = 2 * kSeconds;
    const struct {
        const char* name;
        int mode;
    } cases[] = {{"document", kScreenShareDocument}, {"video", kScreenShareVideo}};
    VRLDispatch::sharedInst().init(2);
    vrltest::FakeEncoderControl::instance().resetForTest();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::KitClock::advanceMsForTesting(ScreenRecorderVideoSessionOut::kSkipSwitchReadMs + 1);
        const auto s = ScreenRecorderVideoSessionOut::init(vrltest::FakeEncoderControl::factory);
        s->isThumb = false;
        const auto counter = std::make_shared<FrameCounter>();
        s->delegate = counter;
        const auto adjuster =
            VideoOutputAdjuster::init(s->streamPort(), std::make_shared<OneImageASecondEngine>(), OXVideoSize{64, 64});
        adjuster->setCaptureFrameRate(kImagesPerSecond);
        adjuster->SetScreenShareMode(c.mode);
        s->setVideoOutputAdjuster(adjuster);
        const auto metrix = s->metrix();
        const int64_t start = vrl::KitClock::steadyMs();
        int offered = 0;
        int encodedInAll = 0;
        int letThrough = 0;  // images handed to the encoder so far
        for (int second = 1; second <= kSeconds; ++second) {
            for (int i = 0; i < kImagesPerSecond; ++i) {
                // No tick falls within the second (the clock stands still
                // between its ends), so the counter's growth is this image's.
                const int before = metrix->encodeIn.pending.load();
                s->processNewVideoCaptureData(grayImage(), nullptr);
                letThrough += metrix->encodeIn.pending.load() - before;
                // That frame is out of the encoder (its bytes counted) before
                // the next image comes, as a capture at this rate sees it.
                ASSERT_TRUE(waitUntil([&] { return counter->frames.load() == letThrough; }))
                    << "second " << second << ", image " << i;
                // The second's images spread over it, the last at its end.
                const int64_t next = start + kSecondMs * (second - 1) + kSecondMs * (i + 1) / kImagesPerSecond;
                vrl::KitClock::advanceMsForTesting(next - vrl::KitClock::steadyMs());
            }
            // The tick at this second's end has measured it, and has ended
            // (it schedules the next one a second from its own time) before
            // the clock moves on.
            ASSERT_TRUE(waitUntil([&] { return metrix->lastTickTime.load() == vrl::KitClock::steadyMs(); }))
                << "second " << second;
            ASSERT_TRUE(vrl::test::drainStrand(VRLDispatch::sharedInst().SharedQ)) << "second " << second;
            // Each tick measures exactly one second: its rates are its counts.
            offered += metrix->camera.lastValue();
            encodedInAll += metrix->encodeIn.lastValue();
        }
        EXPECT_EQ(offered, kImagesPerSecond * kSeconds);
        EXPECT_EQ(encodedInAll, letThrough);
        EXPECT_LE(encodedInAll, kMostEncoded);
        ShareStreamCodecMetrics m;
        ASSERT_TRUE(s->streamPort()->codecMetrics(m));
        EXPECT_EQ(m.inputFramesLastSecond, metrix->camera.lastValue());
        EXPECT_EQ(m.inputFramesLastSecond, kImagesPerSecond);
        s->setVideoOutputAdjuster(nullptr);
        s->handleEnterBackground();
    }
}

}  // namespace
