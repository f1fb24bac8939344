// The live video path with the kit's own H.264 encoder: where timestamp
// messages ride, how lag sheds images, and what is sent when the source
// falls silent or is a still picture. Time is the kit's manual clock, so
// the spacing rules are checked to the millisecond.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "OXKit/LiveBroadcast/LiveVideoPath.h"
#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrameMs = 33;
constexpr const char* kSeiText = "{timestamp : ";

class LiveVideoPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::make_shared<LiveVideoPath>([this](shared_const_buffer frame, int64_t pts, bool key) {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_[pts] = frame.toString();
            if (key) keyFrames_.push_back(pts);
        });
        LiveVideoPath::Settings s;
        s.width = kWidth;
        s.height = kHeight;
        s.frameRate = 30;
        s.bitrate = 300000;
        ASSERT_TRUE(path_->initEncoder(s));
    }
    void TearDown() override { path_->releaseEncoder(); }

    std::shared_ptr<OXVideoImageBuffer> image(int index) {
        const auto pixels = vrltest::syntheticI420(kWidth, kHeight, index);
        auto img = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(pixels), static_cast<OXPixelFormat>(0),
                                                            OXVideoSize{kWidth, kHeight}, 1);
        img->setTs(static_cast<uint64_t>(base_ + index * kFrameMs));
        return img;
    }
    // Waits until the encoder has taken every image handed to it (a burst
    // beyond its limit would be dropped, as from a capture that races ahead).
    bool taken() {
        return vrl::test::waitUntil([&] { return path_->pendingEncodesForTesting() == 0; }, std::chrono::seconds(10));
    }
    // Waits for `n` encoded frames, then gives a further one a moment.
    bool waitEncoded(int64_t n) {
        const bool ok = vrl::test::waitUntil([&] { return path_->encodedFramesForTesting() >= n; }, std::chrono::seconds(10));
        vrl::test::waitUntil([&] { return path_->encodedFramesForTesting() > n; }, std::chrono::milliseconds(200));
        return ok;
    }
    std::map<int64_t, std::string> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<int64_t> keyFrames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return keyFrames_;
    }

    vrl::ScopedManualClock clock_;
    const int64_t base_ = 100000;
    std::shared_ptr<LiveVideoPath> path_;
    std::mutex mutex_;
    std::map<int64_t, std::string> frames_;
    std::vector<int64_t> keyFrames_;  // their stamps
};

TEST_F(LiveVideoPathTest, ATimestampMessageRidesOnTheFirstImageAtLeast251MsAfterThePrevious) {
    constexpr int kImages = 60;
    // A few more than are looked at, for the encoder's look-ahead.
    constexpr int kTail = 16;
    for (int i = 0; i < kImages + kTail; ++i) {
        path_->FrameReady(image(i), std::make_shared<VRLVideoFrameContext>());
        ASSERT_TRUE(taken());
        vrl::KitClock::advanceMsForTesting(kFrameMs);
    }
    ASSERT_TRUE(waitEncoded(kImages));
    // The server times the messages carry, in stream order (the encoder's
    // look-ahead may put a message on a frame a little before the image it
    // came with; the spacing is what counts).
    std::vector<int64_t> stamps;
    for (const auto& [pts, bytes] : frames()) {
        const size_t at = bytes.find(kSeiText);
        if (pts < base_ + kImages * kFrameMs && at != std::string::npos) {
            stamps.push_back(std::stoll(bytes.substr(at + strlen(kSeiText))));
        }
    }
    // 33 ms apart, the first image 251 ms or more after the previous
    // message is the eighth: 264 ms.
    ASSERT_GE(stamps.size(), static_cast<size_t>(kImages * kFrameMs / 264 - 1));
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 8 * kFrameMs) << i;
}

TEST_F(LiveVideoPathTest, LagLevelsPassOneImageIn3In6Or12AndLevel0StartsAfresh) {
    struct Case {
        int level;
        int fed;
        int encoded;
    };
    // A lag period (begun after an image at level 0) sheds first: the
    // third, sixth or twelfth image is the first to pass.
    const Case cases[] = {{1, 12, 4}, {0, 5, 5}, {2, 12, 2}, {3, 12, 1}, {3, 13, 1}, {0, 1, 1},
                          {1, 4, 1},  {0, 1, 1}, {1, 2, 0},  {0, 1, 1},  {2, 5, 0},  {2, 1, 1}};
    int index = 0;
    int64_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", " + std::to_string(c.fed) + " images");
        // Every case starts from level 0, as a lag period does.
        path_->setLagLevel(0);
        path_->setLagLevel(c.level);
        if (c.level > 0) path_->FrameReady(nullptr, nullptr);
        for (int i = 0; i < c.fed; ++i) {
            path_->FrameReady(image(index++), std::make_shared<VRLVideoFrameContext>());
            vrl::KitClock::advanceMsForTesting(kFrameMs);
        }
        total += c.encoded;
        EXPECT_EQ(path_->submittedFramesForTesting(), total);
    }
}

// The group is 60 images at the set 30 per second, that is 2 s. A capture
// that gives 3 images a second would stretch it to 20 s, and a viewer who
// joins would wait that long for a picture; key frames are asked for once
// the group's time and a half has passed.
TEST_F(LiveVideoPathTest, ImagesSlowerThanTheSetRateStillGetKeyFramesSecondsApart) {
    constexpr int64_t kSlowImageMs = 333;
    constexpr int64_t kGroupAndAHalfMs = 3000;
    // 13 s of slow images.
    constexpr int kImages = 40;
    // Further images at the set rate, to let the look-ahead go.
    constexpr int kTail = 45;
    const int64_t firstMs = vrl::KitClock::wallMs();
    int index = 0;
    auto feed = [&](int64_t stepMs) {
        auto img = image(index++);
        img->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
        path_->FrameReady(img, std::make_shared<VRLVideoFrameContext>());
        ASSERT_TRUE(taken());
        vrl::KitClock::advanceMsForTesting(stepMs);
    };
    for (int i = 0; i < kImages; ++i) ASSERT_NO_FATAL_FAILURE(feed(kSlowImageMs));
    const int64_t slowEndMs = vrl::KitClock::wallMs();
    for (int i = 0; i < kTail; ++i) ASSERT_NO_FATAL_FAILURE(feed(kFrameMs));
    ASSERT_TRUE(waitEncoded(kImages));
    const std::vector<int64_t> keys = keyFrames();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), firstMs);
    // Over the slow part no viewer waits for a key frame longer than twice
    // the group's time and a half, to the next image each: the encoder takes
    // one request a second, counted from when its last key frame came out,
    // so a request made just after that waits for the next one.
    constexpr int64_t kLongestWaitMs = 2 * (kGroupAndAHalfMs + kSlowImageMs);
    int64_t previous = firstMs;
    for (int64_t key : keys) {
        if (key > slowEndMs) break;
        EXPECT_LE(key - previous, kLongestWaitMs) << "key frame at " << key - firstMs << " ms";
        previous = key;
    }
    EXPECT_LE(slowEndMs - previous, kLongestWaitMs);
}

TEST_F(LiveVideoPathTest, ASilentSourceHasItsLastImageRepeatedEverySecond) {
    vrltest::LogCapture log;
    path_->FrameReady(image(0), std::make_shared<VRLVideoFrameContext>());
    vrl::KitClock::advanceMsForTesting(LiveVideoPath::kRepeatAfterMs);
    path_->interpolate();  // exactly one second: not yet
    EXPECT_EQ(path_->submittedFramesForTesting(), 1);
    vrl::KitClock::advanceMsForTesting(1);
    path_->interpolate();
    EXPECT_EQ(path_->submittedFramesForTesting(), 2);
    vrl::KitClock::advanceMsForTesting(LiveVideoPath::kRepeatAfterMs);
    path_->interpolate();
    EXPECT_EQ(path_->submittedFramesForTesting(), 3);
    EXPECT_EQ(log.count("time "), 2u);
    // A new image ends the repetition.
    path_->FrameReady(image(1), std::make_shared<VRLVideoFrameContext>());
    path_->interpolate();
    EXPECT_EQ(path_->submittedFramesForTesting(), 4);
}

TEST_F(LiveVideoPathTest, AStillPictureIsPushedOnceASecondAndOnlyLocalPicturesAreRead) {
    vrltest::TestDataDir dir;
    const std::string png = dir.file("still.png");
    ASSERT_TRUE(vrltest::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x480", "-frames:v", "1", png}));
    vrltest::writeFile(dir.file("notes.txt"), "not a picture");
    const std::vector<std::string> refused = {dir.file("missing.png"), dir.file("notes.txt"),
                                              "http://127.0.0.1:9/x.png", "concat:" + png + "|" + png};
    for (const auto& bad : refused) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(path_->SelectPicture(bad, kWidth, kHeight));
        EXPECT_EQ(path_->videoType(), 0);
    }
    vrltest::LogCapture log;
    ASSERT_TRUE(path_->SelectPicture(png, kWidth, kHeight));
    EXPECT_EQ(path_->videoType(), LiveVideoPath::kPictureType);
    path_->interpolate();
    EXPECT_EQ(path_->submittedFramesForTesting(), 1);
    path_->interpolate();  // within the second: nothing
    EXPECT_EQ(path_->submittedFramesForTesting(), 1);
    // Once a second from then on, until the encoder gives a frame back.
    for (int64_t n = 2; path_->encodedFramesForTesting() == 0 && n < 30; ++n) {
        ASSERT_TRUE(taken());
        vrl::KitClock::advanceMsForTesting(LiveVideoPath::kRepeatAfterMs + 1);
        path_->interpolate();
        EXPECT_EQ(path_->submittedFramesForTesting(), n);
    }
    ASSERT_TRUE(waitEncoded(1));
    EXPECT_EQ(log.count("time "), 0u);
    // The still picture is the picture: decode the first frame and compare
    // its mean brightness with the picture scaled the same way.
    const auto all = frames();
    ASSERT_FALSE(all.empty());
    vrltest::writeFile(dir.file("out.264"), all.begin()->second);
    std::string a;
    std::string b;
    const std::string stats = "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=";
    ASSERT_TRUE(vrltest::runFfmpeg(
        {"-i", dir.file("out.264"), "-frames:v", "1", "-vf", stats + dir.file("a.txt"), "-f", "null", "-"}));
    ASSERT_TRUE(vrltest::runFfmpeg({"-i", png, "-vf", "scale=320:240," + stats + dir.file("b.txt"), "-f", "null", "-"}));
    a = vrltest::readFile(dir.file("a.txt"));
    b = vrltest::readFile(dir.file("b.txt"));
    const auto avg = [](const std::string& s) {
        const size_t at = s.find("YAVG=");
        return at == std::string::npos ? -1.0 : std::stod(s.substr(at + 5));
    };
    ASSERT_GT(avg(a), 0) << a;
    EXPECT_NEAR(avg(a), avg(b), 3.0);
}

// Every image of the source counts toward the frame-rate line, images shed
// for lag too, an empty one not; the line comes once per 120 x frame rate
// images, with the rate since the previous line.
TEST(LiveVideoPathStatistics, TheFrameRateIsLoggedOncePer120SecondsOfImagesAtTheSetRate) {
    constexpr int kRate = 2;
    constexpr int kPerLine = LiveVideoPath::kStatisticsSeconds * kRate;
    // 20 images a second for the first line's images, then 10.
    constexpr int64_t kFastStepMs = 50;
    constexpr int64_t kSlowStepMs = 100;
    constexpr int kImageBytes = kWidth * kHeight * 3 / 2;
    vrl::ScopedManualClock clock;
    auto path = std::make_shared<LiveVideoPath>(nullptr);
    LiveVideoPath::Settings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.frameRate = kRate;
    ASSERT_TRUE(path->initEncoder(settings));
    // Images are counted whether or not an encoder takes them.
    path->releaseEncoder();
    const shared_const_buffer pixels(vrltest::syntheticI420(kWidth, kHeight, 0));
    const int64_t start = vrl::KitClock::wallMs();
    int64_t at = start;
    vrltest::LogCapture log;
    const auto feed = [&](int index, int64_t stepMs) {
        auto img = std::make_shared<FFMpegVideoImageBuffer>(pixels, static_cast<OXPixelFormat>(0),
                                                            OXVideoSize{kWidth, kHeight}, 1);
        img->setTs(static_cast<uint64_t>(1000 + index));
        if (index > 0) {
            vrl::KitClock::advanceMsForTesting(stepMs);
            at += stepMs;
        }
        path->FrameReady(img, std::make_shared<VRLVideoFrameContext>());
    };
    const auto line = [](int64_t now, int64_t base, const char* fps) {
        return "count " + std::to_string(kPerLine) + ", tm " + std::to_string(now) + ",baseTime " +
               std::to_string(base) + ",fps: " + fps;
    };
    for (int i = 0; i < kPerLine; ++i) {
        // A third of them come while the writer lags, when most are shed.
        path->setLagLevel(i >= kPerLine / 3 && i < 2 * kPerLine / 3 ? 3 : 0);
        feed(i, kFastStepMs);
        if (i == 10) path->FrameReady(nullptr, nullptr);
    }
    EXPECT_EQ(log.count("fps: "), 0u);
    path->setLagLevel(0);
    feed(kPerLine, kFastStepMs);
    const int64_t firstLine = at;
    EXPECT_EQ(log.count("fps: "), 1u);
    EXPECT_TRUE(log.contains(line(firstLine, start, "20.00")));
    EXPECT_TRUE(log.contains("live video stream size : " + std::to_string(kImageBytes) + ",sampleBuffer ts " +
                             std::to_string(1000 + kPerLine) + ",time " + std::to_string(firstLine) +
                             ",durtion " + std::to_string(kFastStepMs)));
    for (int i = kPerLine + 1; i <= 2 * kPerLine; ++i) feed(i, kSlowStepMs);
    EXPECT_EQ(log.count("fps: "), 2u);
    EXPECT_TRUE(log.contains(line(at, firstLine, "10.00")));
}

}  // namespace
