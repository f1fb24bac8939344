// Application PCM and system audio on their way to the push: converted to
// 48 kHz mono at the right pitch and without seams, and gaps filled within
// bounds.

#include <gtest/gtest.h>

#include <cmath>

#include "OXKit/LiveBroadcast/LiveAudioPath.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/live/LivePushTestKit.h"
#include "tests/OXKit/live/ToneCheck.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxRtmpServer.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

constexpr double kHz = 1000.0;
constexpr double kAmplitude = 8000.0;
// Irregular chunk sizes (sample frames), so that boundaries fall anywhere
// in the tone's period.
constexpr int kChunkFrames[] = {441, 97, 1000, 13, 2205, 1};

// `seconds` of the tone in the given format.
std::vector<uint8_t> tone(int rate, int width, int channels, double seconds) {
    const int frames = static_cast<int>(rate * seconds);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(frames) * width * channels);
    for (int i = 0; i < frames; ++i) {
        const double v = kAmplitude * std::sin(2 * M_PI * kHz * i / rate);
        for (int c = 0; c < channels; ++c) {
            if (width == 1) {
                out.push_back(static_cast<uint8_t>(128 + std::lround(v / 256)));
            } else {
                const int32_t s = width == 2 ? static_cast<int32_t>(std::lround(v))
                                             : static_cast<int32_t>(std::lround(v)) * 65536;
                for (int b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>((s >> (8 * b)) & 0xFF));
            }
        }
    }
    return out;
}

std::vector<int16_t> samplesOf(const std::vector<LivePcmChunk>& chunks) {
    std::vector<int16_t> s;
    for (const auto& c : chunks)
        for (size_t i = 0; i + 1 < c.pcm.size(); i += 2)
            s.push_back(static_cast<int16_t>(c.pcm[i] | (c.pcm[i + 1] << 8)));
    return s;
}

void writeInChunks(LiveAudioPath& path, const std::vector<uint8_t>& pcm, int frameBytes) {
    size_t at = 0;
    for (size_t n = 0; at < pcm.size(); ++n) {
        const size_t len = std::min(pcm.size() - at, static_cast<size_t>(kChunkFrames[n % 6] * frameBytes));
        ASSERT_TRUE(path.WriteThirdAudioStream(reinterpret_cast<const char*>(pcm.data() + at), static_cast<int>(len)));
        at += len;
    }
}

TEST(LiveAudioPath, ApplicationPcmComesOutAt48kMonoWithItsPitchAndNoSeams) {
    struct Case {
        int rate;
        int width;
        int channels;
    };
    const Case cases[] = {{44100, 2, 2}, {44100, 2, 1}, {32000, 2, 1}, {48000, 2, 1},
                          {48000, 4, 2}, {22050, 1, 1}, {96000, 2, 2}};
    constexpr double kSeconds = 2.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.width) + " bytes, " +
                     std::to_string(c.channels) + " channels");
        std::vector<LivePcmChunk> out;
        LiveAudioPath path([&](LivePcmChunk chunk) { out.push_back(std::move(chunk)); });
        path.SetThirdAudioType({c.rate, c.width, c.channels});
        ASSERT_TRUE(path.initThirdAudioOutput());
        writeInChunks(path, tone(c.rate, c.width, c.channels, kSeconds), c.width * c.channels);
        const auto s = samplesOf(out);
        // All of it, less what the converter's filter still holds.
        EXPECT_NEAR(static_cast<double>(s.size()), kSeconds * 48000, 48000 * 0.01);
        const auto f = livetest::measureTone(s, 48000, 480);
        EXPECT_NEAR(f.hz, kHz, kHz * 0.002);
        // 8-bit input carries its own quantisation steps.
        const double margin = c.width == 1 ? 1.6 : 1.1;
        EXPECT_LE(f.maxStep, livetest::cleanStep(static_cast<int>(kAmplitude), kHz, 48000, margin));
        EXPECT_NEAR(f.peak, kAmplitude, kAmplitude * 0.05);
        path.releaseThirdAudioOutput();
    }
}

TEST(LiveAudioPath, RefusesWhatItCannotConvert) {
    std::vector<LivePcmChunk> out;
    LiveAudioPath path([&](LivePcmChunk chunk) { out.push_back(std::move(chunk)); });
    const char pcm[8] = {};
    EXPECT_FALSE(path.WriteThirdAudioStream(pcm, sizeof pcm));  // no converter yet
    path.SetThirdAudioType({44100, 3, 2});                     // a width it does not know: stays 16-bit
    ASSERT_TRUE(path.initThirdAudioOutput());
    EXPECT_FALSE(path.WriteThirdAudioStream(nullptr, 8));
    EXPECT_FALSE(path.WriteThirdAudioStream(pcm, 3));  // less than one stereo 16-bit frame
    path.releaseThirdAudioOutput();
    LiveAudioPath bad([](LivePcmChunk) {});
    bad.SetThirdAudioType({44100, 2, 0});
    EXPECT_FALSE(bad.initThirdAudioOutput());
}

TEST(LiveAudioPath, CapturedAudioGapsAreFilledWithinBoundsAndLateAudioIsDropped) {
    std::vector<LivePcmChunk> out;
    LiveAudioPath path([&](LivePcmChunk chunk) { out.push_back(std::move(chunk)); });
    const std::vector<char> tenMs(960, 1);
    struct Step {
        int64_t ms;
        size_t silenceBytes;  // emitted before the buffer
        bool kept;
    };
    const Step steps[] = {
        {1000, 0, true},               // sets the expected time
        {1010, 0, true},               // on time
        {990, 0, true},                // 30 ms early: kept
        {969, 0, false},               // 31 ms early (after 30 ms of audio): dropped
        {1280, 250 * 96, true},        // 260 ms late: 250 ms of silence
        {1000000, 2000 * 96, true},    // a clock jump: the silence stops at its bound
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.ms);
        out.clear();
        path.onCapturedCallback(tenMs.data(), static_cast<int>(tenMs.size()), st.ms);
        size_t expected = (st.silenceBytes > 0 ? 1u : 0u) + (st.kept ? 1u : 0u);
        ASSERT_EQ(out.size(), expected);
        if (st.silenceBytes > 0) {
            EXPECT_EQ(out[0].pcm.size(), st.silenceBytes);
        }
    }
}

TEST(LiveAudioPath, A44kStereoApplicationSoundIsPulledAsAac48kAtItsPitch) {
    if (!vrltest::nginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    vrltest::TestDataDir dir;
    MuxerImpl writer;
    writer.SetAudioFormat(AudioFormat(1, 48000));
    writer.SetAudioCodecId(MuxerImpl::kAacCodecId);
    writer.SetAudioBitrate(128000);
    writer.SetUrl(nginx.url("tone").c_str());
    livetest::RecordingEvents events;
    LivePushThread push(writer, events);
    LiveAudioPath path([&](LivePcmChunk chunk) { push.pushPcm(std::move(chunk)); });
    path.SetThirdAudioType({44100, 2, 2});
    ASSERT_TRUE(path.initThirdAudioOutput());
    push.start(false);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events.states(0) == 1; }, std::chrono::seconds(15)));
    writeInChunks(path, tone(44100, 2, 2, 3.0), 4);
    // Everything written has left once the queue is empty and the last
    // frames went out; the server's recording is complete after the stop.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return push.queuedPcmForTesting() == 0 && writer.QueuedPackets() == 0; }));
    push.stop();
    const std::string recorded = nginx.recordedFile("tone");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return access(recorded.c_str(), R_OK) == 0; }));
    const std::string probe = vrltest::runFfprobe(
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", recorded});
    EXPECT_NE(probe.find("aac,48000,1"), std::string::npos) << probe;
    const std::string raw = dir.file("tone.raw");
    ASSERT_TRUE(vrltest::runFfmpeg({"-i", recorded, "-f", "s16le", "-ac", "1", "-ar", "48000", raw}));
    const std::string bytes = vrltest::readFile(raw);
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    // The codec's start-up and the last frame are not the tone.
    const auto f = livetest::measureTone(s, 48000, 4800);
    EXPECT_NEAR(f.hz, kHz, kHz * 0.002);
    EXPECT_LE(f.maxStep, livetest::cleanStep(static_cast<int>(kAmplitude), kHz, 48000, 1.3));
}

}  // namespace
