// The device test's PCM graph: recording and playback against files, driven
// as the audio device's threads drive it; then against a private sound
// server, where sox checks the tones that went through.

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "VRLKit/DeviceUtil/OXDeviceTesting.h"
#include "VRLKit/DeviceUtil/VRLLocalPcmAudioGraphDelegate.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

using vrltest::TestDataDir;

constexpr size_t kBuffer = 960;  // 10 ms of 48 kHz mono 16-bit

struct Ended : VRLTestSpeakerDelegate {
    std::atomic<int> count{0};
    void onTestSpeakerFinished() override { ++count; }
};

struct Meter : VRLAudioDeviceVolumeDelegate {
    std::atomic<int> fed{0};
    Meter() { init(0); }
    void onVolumeLevel(int32_t) override { ++fed; }
};

uint64_t request(VRLLocalPcmAudioGraphDelegate& g, std::string& out, size_t bytes = kBuffer) {
    out.assign(bytes, '\x55');  // stale contents a faulty graph would pass on
    OXAudioBuffer b;
    b.data = out.data();
    b.bytes = bytes;
    return g.onRequestAudioPlaybackData(b, nullptr);
}

void capture(VRLLocalPcmAudioGraphDelegate& g, std::string bytes) {
    OXAudioBuffer b;
    b.data = bytes.data();
    b.bytes = bytes.size();
    g.onNewAudioRecordingData(b);
}

TEST(DeviceTestGraph, RecordingHoldsExactlyTheBuffersBetweenStartAndStop) {
    TestDataDir dir;
    VRLLocalPcmAudioGraphDelegate g;
    auto meter = std::make_shared<Meter>();
    g.setCaptureCallback(meter);
    g.record();  // no file yet: nothing starts
    capture(g, "early");
    ASSERT_TRUE(g.openRecord(dir.file("mic.pcm")));
    g.record();
    capture(g, "one");
    g.setMute(true);  // the meter rests, the recording goes on
    const int fedBefore = meter->fed.load();
    capture(g, "two");
    EXPECT_EQ(meter->fed.load(), fedBefore);
    g.stopRecord();
    capture(g, "closes");
    capture(g, "after");
    EXPECT_EQ(vrltest::readFile(dir.file("mic.pcm")), "onetwo");
}

TEST(DeviceTestGraph, PlaybackEndsAtTheFilesEndOrAStop) {
    struct Case {
        const char* what;
        size_t fileBytes;
        bool speakerMute;
        int stopAfter;  // requests before a stop request, -1 none
        std::vector<uint64_t> results;
    };
    const std::vector<Case> cases = {
        {"a whole number of buffers, ended on the request after the last",
         2 * kBuffer,
         false,
         -1,
         {kBuffer, kBuffer, 0}},
        {"a partial last buffer is not played", 2 * kBuffer + 10, false, -1, {kBuffer, kBuffer, 0}},
        {"a stop still delivers the buffer in hand", 5 * kBuffer, false, 1, {kBuffer, kBuffer}},
        {"speaker mute plays silence and ends at a stop", 5 * kBuffer, true, 2, {kBuffer, kBuffer, kBuffer}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDataDir dir;
        ASSERT_TRUE(vrltest::writeFile(dir.file("tone.pcm"), std::string(c.fileBytes, '\x11')));
        VRLLocalPcmAudioGraphDelegate g;
        auto ended = std::make_shared<Ended>();
        g.setPlaybackCallback(nullptr, ended);
        g.setSpeakerMute(c.speakerMute);
        ASSERT_TRUE(g.openPlayback(dir.file("tone.pcm")));
        g.playback();
        std::vector<uint64_t> got;
        std::string out;
        for (int i = 0; i < 10 && ended->count.load() == 0; ++i) {
            if (i == c.stopAfter) g.stopPlayback();
            got.push_back(request(g, out));
            if (got.back() != 0) {
                EXPECT_EQ(out, std::string(kBuffer, c.speakerMute ? '\0' : '\x11'));
            }
        }
        EXPECT_EQ(got, c.results);
        EXPECT_EQ(ended->count.load(), 1);
        EXPECT_EQ(request(g, out), 0u);  // ended: nothing more
    }
}

// A second file given while one plays closes the first and plays the new
// one from its start; nothing stale reaches the speaker.
TEST(DeviceTestGraph, ASecondPlaybackFileReplacesTheFirst) {
    TestDataDir dir;
    ASSERT_TRUE(vrltest::writeFile(dir.file("a.pcm"), std::string(4 * kBuffer, 'A')));
    ASSERT_TRUE(vrltest::writeFile(dir.file("b.pcm"), std::string(2 * kBuffer, 'B')));
    VRLLocalPcmAudioGraphDelegate g;
    ASSERT_TRUE(g.openPlayback(dir.file("a.pcm")));
    g.playback();
    std::string out;
    ASSERT_EQ(request(g, out), kBuffer);
    EXPECT_EQ(out, std::string(kBuffer, 'A'));
    ASSERT_TRUE(g.openPlayback(dir.file("b.pcm")));
    EXPECT_EQ(request(g, out), 0u);  // not started again yet
    g.playback();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(request(g, out), kBuffer);
        EXPECT_EQ(out, std::string(kBuffer, 'B'));
    }
    EXPECT_EQ(request(g, out), 0u);
    // A file that cannot be opened plays nothing at all.
    EXPECT_FALSE(g.openPlayback(dir.file("missing.pcm")));
    g.playback();
    EXPECT_EQ(request(g, out), 0u);
}

TEST(DeviceTestGraph, WithoutAnAudioDeviceMuteChangesNothing) {
    OXDeviceTesting testing;
    testing.setMute(true);  // no graph yet
    EXPECT_FALSE(testing.getisMuted());
    testing.setCallManager(nullptr);  // a graph, but no call manager
    testing.setMute(true);
    EXPECT_FALSE(testing.getisMuted());
    testing.quit();
    EXPECT_EQ(testing.graph(), nullptr);
}

// ---- against a sound server -----------------------------------------------------

constexpr uint32_t kRate = 48000;

// The audio device's two threads, played by pa_simple streams: one records
// from a source into the graph, one plays the graph's output to a sink.
class ServerPump {
public:
    ServerPump(VRLLocalPcmAudioGraphDelegate& graph, const char* source, const char* sink) : graph_(graph) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
        int err = 0;
        // Buffers of a device's size, so that what the server plays reaches
        // the graph at once (the default record fragment is seconds long).
        const uint32_t unset = static_cast<uint32_t>(-1);
        const pa_buffer_attr attr{unset, static_cast<uint32_t>(4 * kBuffer), unset, unset,
                                  static_cast<uint32_t>(kBuffer)};
        if (source != nullptr) {
            in_ = pa_simple_new(nullptr, "kit-test", PA_STREAM_RECORD, source, "capture", &format, nullptr, &attr, &err);
        }
        if (sink != nullptr) {
            out_ = pa_simple_new(nullptr, "kit-test", PA_STREAM_PLAYBACK, sink, "playout", &format, nullptr, &attr, &err);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ServerPump() {
        stop_ = true;
        thread_.join();
        if (in_ != nullptr) pa_simple_free(in_);
        if (out_ != nullptr) pa_simple_free(out_);
    }
    bool ok() const { return in_ != nullptr || out_ != nullptr; }
    uint64_t played() const { return played_.load(); }

private:
    void run() {
        std::string buf(kBuffer, '\0');
        int err = 0;
        while (!stop_) {
            if (in_ != nullptr) {
                if (pa_simple_read(in_, buf.data(), buf.size(), &err) < 0) return;
                OXAudioBuffer b;
                b.data = buf.data();
                b.bytes = buf.size();
                graph_.onNewAudioRecordingData(b);
            }
            if (out_ != nullptr) {
                OXAudioBuffer b;
                b.data = buf.data();
                b.bytes = buf.size();
                const uint64_t n = graph_.onRequestAudioPlaybackData(b, nullptr);
                if (n == 0) std::fill(buf.begin(), buf.end(), '\0');
                played_ += n;
                if (pa_simple_write(out_, buf.data(), buf.size(), &err) < 0) return;
            }
        }
    }

    VRLLocalPcmAudioGraphDelegate& graph_;
    pa_simple* in_ = nullptr;
    pa_simple* out_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> played_{0};
    std::thread thread_;
};

// The rough frequency sox finds in a raw 48 kHz mono 16-bit file.
int soxFrequency(const std::string& path) {
    std::string out;
    vrltest::runCommand({"sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", path, "-n", "stat"},
                        &out);
    const auto at = out.find("Rough   frequency:");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 18);
}

TEST(DeviceTestsOnAServer, TheMicrophoneTestRecordsAPlayedTone) {
    vrltest::PulseAudioServer server(vrltest::PulseAudioServer::Layout::oneNullSink);
    ASSERT_TRUE(server.ready());
    TestDataDir dir;
    ASSERT_EQ(vrltest::runCommand({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", dir.file("tone.wav"), "synth",
                                   "1", "sine", "1000", "vol", "0.5"}),
              0);
    VRLLocalPcmAudioGraphDelegate graph;
    ASSERT_TRUE(graph.openRecord(dir.file("mic.pcm")));
    {
        ServerPump pump(graph, "base.monitor", nullptr);
        ASSERT_TRUE(pump.ok());
        graph.record();
        ASSERT_EQ(vrltest::runCommand({"paplay", "--device=base", dir.file("tone.wav")}), 0);
        graph.stopRecord();
    }
    EXPECT_GT(vrltest::readFile(dir.file("mic.pcm")).size(), kRate);  // more than half a second
    EXPECT_NEAR(soxFrequency(dir.file("mic.pcm")), 1000, 50);
}

TEST(DeviceTestsOnAServer, TheSpeakerTestPlaysAToneTheMonitorHears) {
    vrltest::PulseAudioServer server(vrltest::PulseAudioServer::Layout::oneNullSink);
    ASSERT_TRUE(server.ready());
    TestDataDir dir;
    ASSERT_EQ(vrltest::runCommand({"sox", "-n", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1",
                                   dir.file("tone.pcm"), "synth", "1", "sine", "440", "vol", "0.5"}),
              0);
    vrltest::ChildProcess recorder({"parecord", "--device=base.monitor", "--raw", "--format=s16le", "--rate=48000",
                                    "--channels=1", dir.file("heard.pcm")});
    VRLLocalPcmAudioGraphDelegate graph;
    auto ended = std::make_shared<Ended>();
    graph.setPlaybackCallback(nullptr, ended);
    ASSERT_TRUE(graph.openPlayback(dir.file("tone.pcm")));
    {
        ServerPump pump(graph, nullptr, "base");
        ASSERT_TRUE(pump.ok());
        graph.playback();
        ASSERT_TRUE(vrl::test::waitUntil([&] { return ended->count.load() == 1; }, std::chrono::milliseconds(10000)));
        EXPECT_EQ(pump.played(), 2 * kRate - 0);  // the whole second, in whole buffers
    }
    recorder.stop();
    EXPECT_NEAR(soxFrequency(dir.file("heard.pcm")), 440, 30);
}

}  // namespace
