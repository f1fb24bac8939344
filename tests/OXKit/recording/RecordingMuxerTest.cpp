// The recording writer end to end: images through the kit's H.264 encoder and
// PCM chunks through the AAC encoder into a file that ffprobe and the ffmpeg
// decoder read back.
#include <gtest/gtest.h>

#include <cmath>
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

// Feeds `seconds` of images and chunks in time order at the capture's pace,
// as the capture thread and the mixing thread would (the encoder skips
// images it cannot take in time, as it does for a real capture).
void feed(VRLMuxerAdapter& writer, int seconds) {
    int chunkIndex = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int f = 0; f < seconds * kFps; ++f) {
        std::this_thread::sleep_until(began + std::chrono::milliseconds(f * 1000 / kFps));
        const int64_t t = kStartMs + f * 1000 / kFps;
        while (kStartMs + chunkIndex * 10 <= t) {
            writer.onAudioFrameReady(chunk(chunkIndex), kStartMs + chunkIndex * 10);
            ++chunkIndex;
        }
        writer.onVideoFrameReady(image(f), std::make_shared<VRLVideoFrameContext>());
    }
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
    for (const char* ext : {".mp4", ".mkv", ".flv"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(std::string("rec") + ext);
        int result = 1;
        std::shared_ptr<VRLMuxerAdapter> writer = makeWriter(path, &result);
        ASSERT_EQ(result, 0);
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
    }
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
