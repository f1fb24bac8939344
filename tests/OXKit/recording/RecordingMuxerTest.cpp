// The recording writer end to end: images through the kit's H.264 encoder and
// PCM chunks through the AAC encoder into a file that ffprobe and the ffmpeg
// decoder read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/muxer/VRLMuxer.h"
#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFps = 25;
constexpr int kRate = 48000;
constexpr int kChunkBytes = 960;
constexpr int64_t kStartMs = 5000;
constexpr const char* kEncoderSkipped = "skip current encode";

std::shared_ptr<OXVideoImageBuffer> image(int frame) {
    const std::vector<uint8_t> bytes = vrltest::syntheticI420(kW, kH, frame);
    auto img = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(bytes.data(), bytes.size()),
                                                        OX_PIX_FMT_YUV420P, OXVideoSize{kW, kH}, 1);
    img->setTs(static_cast<uint64_t>(kStartMs + frame * 1000 / kFps));
    return img;
}

shared_const_buffer chunk(int index) {
    std::vector<int16_t> pcm(kChunkBytes / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 440 * (index * 480.0 + i) / kRate));
    return shared_const_buffer(reinterpret_cast<const uint8_t*>(pcm.data()), kChunkBytes);
}

std::shared_ptr<VRLMuxerAdapter> makeWriter(const std::string& path, int* result) {
    return VRLMuxerAdapter::init(path, kRate, 1, 1, 480, 128000, kW, kH, 0, 600000, 1200000, kFps, kFps * 8,
                                 VIDEO_CODEC_H264, result);
}

// Runs `body(path, writer)` once for each container, with a running writer
// into "<stem>.<extension>" in `dir`.
template <class Body>
void forEachContainer(vrltest::TestDataDir& dir, const std::string& stem, Body body) {
    for (const char* ext : {".mp4", ".mkv", ".flv"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(stem + ext);
        int result = 1;
        std::shared_ptr<VRLMuxerAdapter> writer = makeWriter(path, &result);
        ASSERT_EQ(result, 0);
        body(path, writer);
    }
}

// Feeds `seconds` of images and chunks in time order at the capture's pace,
// as the capture thread and the mixing thread would. The encoder skips an
// image it cannot take in time, as it does for a real capture; how many it
// skips depends on the machine's load. Returns the last image it took, or -1.
int feed(VRLMuxerAdapter& writer, int seconds) {
    vrltest::LogCapture log;
    int chunkIndex = 0;
    int lastTaken = -1;
    const auto began = std::chrono::steady_clock::now();
    for (int f = 0; f < seconds * kFps; ++f) {
        std::this_thread::sleep_until(began + std::chrono::milliseconds(f * 1000 / kFps));
        const int64_t t = kStartMs + f * 1000 / kFps;
        while (kStartMs + chunkIndex * 10 <= t) {
            writer.onAudioFrameReady(chunk(chunkIndex), kStartMs + chunkIndex * 10);
            ++chunkIndex;
        }
        // The encoder decides on the caller's thread, and says so when it skips.
        const size_t skippedBefore = log.count(kEncoderSkipped);
        writer.onVideoFrameReady(image(f), std::make_shared<VRLVideoFrameContext>());
        if (log.count(kEncoderSkipped) == skippedBefore) lastTaken = f;
    }
    return lastTaken;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

TEST(RecordingMuxer, ImagesAndChunksBecomeADecodableFile) {
    vrltest::TestDataDir dir;
    forEachContainer(dir, "rec", [&](const std::string& path, const std::shared_ptr<VRLMuxerAdapter>& writer) {
        ASSERT_TRUE(writer->isRunning());
        // The encoder runs on its own thread: hand it frames as it keeps up.
        feed(*writer, 3);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return writer->isReady(); }, std::chrono::seconds(60)));
        writer->stop();
        EXPECT_TRUE(writer->fileFinished());
        EXPECT_FALSE(writer->isRunning());
        EXPECT_EQ(lines(vrltest::runFfprobe({"-show_entries", "stream=codec_name", "-of", "csv=p=0", path})),
                  (std::vector<std::string>{"aac", "h264"}));
        std::string errors;
        EXPECT_TRUE(vrltest::runFfmpeg({"-v", "error", "-i", path, "-f", "null", "-"}, &errors));
        EXPECT_EQ(errors, "");
        // The file starts at its first key frame: video at 0, audio from
        // then on, nothing negative.
        const std::vector<std::string> firstVideo = lines(vrltest::runFfprobe(
            {"-select_streams", "v", "-show_entries", "packet=pts_time,flags", "-read_intervals", "%+#1", "-of",
             "csv=p=0", path}));
        ASSERT_FALSE(firstVideo.empty());
        EXPECT_EQ(std::stod(firstVideo[0]), 0.0);
        EXPECT_NE(firstVideo[0].find('K'), std::string::npos);
        for (const std::string& t : lines(vrltest::runFfprobe(
                 {"-select_streams", "a", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path})))
            EXPECT_GE(std::stod(t), 0.0);
    });
}

// The encoder holds the newest images for its look-ahead. A stop right after
// the last image drains them into the file: a second of images stopped at
// once still makes a whole file that runs to the last image the encoder took.
TEST(RecordingMuxer, ImagesStillInTheEncoderAtTheStopEndTheFile) {
    constexpr int kSeconds = 1;
    constexpr double kFrameSeconds = 1.0 / kFps;
    vrltest::TestDataDir dir;
    forEachContainer(dir, "short", [&](const std::string& path, const std::shared_ptr<VRLMuxerAdapter>& writer) {
        const int lastTaken = feed(*writer, kSeconds);
        writer->stop();
        EXPECT_TRUE(writer->fileFinished());
        ASSERT_GE(lastTaken, 0);
        const std::vector<std::string> video = lines(vrltest::runFfprobe(
            {"-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path}));
        ASSERT_FALSE(video.empty());
        double last = 0;
        for (const std::string& t : video) last = std::max(last, std::stod(t));
        // The file's time starts at the first image (its first key frame).
        EXPECT_NEAR(last, lastTaken * kFrameSeconds, kFrameSeconds / 2)
            << video.size() << " images in the file, the last one taken was image " << lastTaken;
    });
}

// The file opens when the first key frame comes out of the encoder, which on
// a busy machine takes seconds; the sound mixed meanwhile is the start of the
// recording. A second and a half of chunks goes in before any image, the
// first half second of it stamped before the first image's time; then the
// images at the capture's pace, and once the file is open another second of
// chunks with them. The file's sound starts with the image and runs to
// the last chunk's end: the second kept is in it, the half second before the
// image is not.
TEST(RecordingMuxer, AudioMixedBeforeTheFileOpensIsWrittenFromItsStart) {
    constexpr int kBeforeStartChunks = 50;
    constexpr int kKeptChunks = 100;
    constexpr int kLiveChunks = 100;
    constexpr double kChunkSeconds = 0.010;
    // A minute of images without a key frame out of the encoder.
    constexpr int kGiveUpFrames = 60 * kFps;
    constexpr double kAacFrameSeconds = 1024.0 / kRate;
    // Short of the last chunk's end: the unfinished frame and the one in the
    // encoder's delay at the stop, the priming frame's shift, and the last
    // packet's length as a container keeps it (MP4 shortens it), about a
    // frame each.
    constexpr double kEncoderHeldSeconds = 4 * kAacFrameSeconds;
    const double soundEnd = (kKeptChunks + kLiveChunks) * kChunkSeconds;
    vrltest::TestDataDir dir;
    forEachContainer(dir, "early", [&](const std::string& path, const std::shared_ptr<VRLMuxerAdapter>& writer) {
        for (int i = -kBeforeStartChunks; i < kKeptChunks; ++i)
            writer->onAudioFrameReady(chunk(i + kBeforeStartChunks), kStartMs + i * 10);
        // Images at the capture's pace from the first one's time; chunks go
        // on only once the file is open, catching up to the image's time.
        int next = kKeptChunks;
        const auto began = std::chrono::steady_clock::now();
        for (int f = 0; next < kKeptChunks + kLiveChunks; ++f) {
            ASSERT_LT(f, kGiveUpFrames) << "the file never opened";
            std::this_thread::sleep_until(began + std::chrono::milliseconds(f * 1000 / kFps));
            for (; writer->isReady() && next < kKeptChunks + kLiveChunks && next * 10 <= f * 1000 / kFps; ++next)
                writer->onAudioFrameReady(chunk(next + kBeforeStartChunks), kStartMs + next * 10);
            writer->onVideoFrameReady(image(f), std::make_shared<VRLVideoFrameContext>());
        }
        writer->stop();
        ASSERT_TRUE(writer->fileFinished());
        const std::vector<std::string> packets = lines(vrltest::runFfprobe(
            {"-select_streams", "a", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", path}));
        ASSERT_FALSE(packets.empty());
        const double first = std::stod(packets.front());
        const std::string& lastLine = packets.back();
        const double end = std::stod(lastLine) + std::stod(lastLine.substr(lastLine.find(',') + 1));
        std::printf("EARLY-AUDIO %s packets=%zu first=%.3fs end=%.3fs (chunks end at %.3fs)\n", path.c_str(), packets.size(),
                    first, end, soundEnd);
        EXPECT_GE(first, 0.0);
        EXPECT_LE(first, kAacFrameSeconds);
        EXPECT_LE(end, soundEnd + kAacFrameSeconds);
        EXPECT_GE(end, soundEnd - kEncoderHeldSeconds);
    });
}

TEST(RecordingMuxer, SettingsAndRefusals) {
    VRLMuxer defaults;
    EXPECT_TRUE(std::regex_match(defaults.getOuputFile(),
                                 std::regex(R"(ScreenRecorder_\d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2}\.mp4)")));
    auto writer = std::make_shared<VRLMuxer>();
    writer->setVideoSize(0, 240);
    EXPECT_EQ(writer->prepare(), VRLMuxerAdapter::kInvalidParameters);
    EXPECT_FALSE(writer->isPrepared());
    writer->setVideoSize(kW, kH);
    writer->setOuputFile("");
    EXPECT_EQ(writer->prepare(), VRLMuxerAdapter::kInvalidParameters);
    writer->setAudioCodecId(65536);
    vrltest::TestDataDir dir;
    writer->setOuputFile(dir.file("x.mkv"));
    EXPECT_EQ(writer->start(), 0);
    EXPECT_EQ(writer->getAudioCodecId(), VRLMuxer::kAacCodecId);
    EXPECT_EQ(writer->getMuxerPts(true, 100), -1);
    writer->stop();
    // Stopped before any key frame: there is no file and none is claimed.
    EXPECT_FALSE(writer->fileFinished());
    vrltest::LogCapture log;
    writer->onAudioFrameReady(chunk(0), 0);
    EXPECT_TRUE(log.contains("muxer is not running."));
}
