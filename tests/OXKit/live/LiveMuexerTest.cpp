// The live push manager end to end: a capture and application sound pushed
// to a real RTMP server and pulled back; what the application hears at each
// step; a capture that fails; a still picture; local-file mode.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

extern "C" {
#include <libavcodec/packet.h>
}

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/live/RegisteredKit.h"
#include "tests/OXKit/live/ScriptedAudioEngine.h"
#include "tests/OXKit/live/ToneCheck.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxRtmpServer.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 24;
// Shorter than the pull: the application falls silent while the player
// still wants audio.
constexpr double kToneSeconds = 1.0;
// The player is told to stop after this much video.
constexpr int kPullSeconds = 3;
// How long the player may take for it. A starved instrumented encoder skips
// most images: five a second have been seen, so its pictures take far
// longer than their time. A passing pull ends with its pictures.
constexpr int kPullWaitSeconds = kSanitizedBuild ? 60 : 15;

// A capture that plays moving synthetic pictures at the requested rate on
// its own thread, or fails to start when told to. Like the kit's captures it
// holds its delegate weakly (the manager owns the capture: a strong link back
// would keep the manager alive past its last owner) and its stop joins the
// thread, so nothing is delivered once the stop has returned.
class FakeCapture : public RecorderCapturePort {
public:
    explicit FakeCapture(bool failStart) : failStart_(failStart) {}
    ~FakeCapture() override { CaptureSessionStop(); }
    void setOutputHWSurface(bool) override {}
    void setWindowTitle(const std::string&) override {}
    bool setCaptureFrameRate(int fps) override {
        fps_ = fps;
        return true;
    }
    int getCaptureFrameRate() override { return fps_; }
    bool CaptureSessionCreate() override { return true; }
    bool CaptureSessionStart() override {
        if (failStart_) return false;
        running_ = true;
        alive_ = true;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void CaptureSessionStop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    void CaptureSessionDestroy() override {}
    void setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> delegate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = delegate;
    }
    OXVideoSize getCaptureVideoSize() override { return size_; }
    void setCaptureVideoSize(OXVideoSize size) override { size_ = size; }
    bool capturesWindow() override { return false; }
    bool SelectWindow(long) override { return false; }
    bool SelectScreen(long) override { return true; }
    int delivered() const { return delivered_.load(); }
    // Its thread is still in its delivery loop.
    bool alive() const { return alive_.load(); }

private:
    void run() {
        const int64_t start = vrl::KitClock::wallMs();
        for (int i = 0; running_; ++i) {
            const auto pixels = vrltest::syntheticI420(size_.width, size_.height, i);
            auto img = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(pixels),
                                                                static_cast<OXPixelFormat>(0), size_, 1);
            img->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
            std::shared_ptr<VRLVideoCaptureDelegate> d;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                d = delegate_.lock();
            }
            if (d) d->onNewVideoCaptureData(img, std::make_shared<VRLVideoFrameContext>());
            ++delivered_;
            // Paced as a capture is; the test waits on events, not on this.
            const int64_t next = start + (i + 1) * 1000 / fps_;
            const int64_t wait = next - vrl::KitClock::wallMs();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        alive_ = false;
    }
    const bool failStart_;
    int fps_ = kFps;
    OXVideoSize size_{kWidth, kHeight};
    std::atomic<bool> running_{false};
    std::atomic<bool> alive_{false};
    std::atomic<int> delivered_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::weak_ptr<VRLVideoCaptureDelegate> delegate_;
};

// What the manager asked of the system-audio capturer.
struct SystemAudioState {
    std::atomic<bool> running{false};
    std::atomic<int> made{0};
    std::mutex mutex;
    std::string mode;
    std::function<void(const char*, int)> data;
};

class ScriptedSystemAudio : public ScreenAudioCapturer {
public:
    explicit ScriptedSystemAudio(std::shared_ptr<SystemAudioState> state) : state_(std::move(state)) {}
    void setDataCallback(std::function<void(const char*, int)> cb) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->data = std::move(cb);
    }
    void setErrorCallback(std::function<void(int)>) override {}
    bool start() override {
        state_->running = true;
        return true;
    }
    void stop() override { state_->running = false; }
    void setCaptureDefault(bool mic) override { setMode(mic ? "microphone" : "output"); }
    void setCaptureDefaultAll() override { setMode("output and microphone"); }
    void setOutputFormat(int, int) override {}

private:
    void setMode(const char* mode) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->mode = mode;
    }
    std::shared_ptr<SystemAudioState> state_;
};

using livetest::RegisteredKit;

class Results : public LiveCallback {
public:
    void OnConnectResult(int c) override { add("connect", c); }
    void OnStartResult(int c) override { add("start", c); }
    void OnPushState(int c) override { add("push", c); }
    void OnStopResult(int c) override { add("stop", c); }
    void OnSendDelay(int c) override { add("delay", c); }
    int count(const std::string& kind, int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& [k, c] : calls_) n += k == kind && c == code;
        return n;
    }
    std::vector<int> codes(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> out;
        for (const auto& [k, c] : calls_)
            if (k == kind) out.push_back(c);
        return out;
    }
    size_t total(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& call : calls_) n += call.first == kind;
        return n;
    }

private:
    void add(const char* kind, int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back(kind, code);
    }
    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> calls_;
};

// Seconds from the first to the last packet of the file's stream `kind`
// ("a" or "v"); 0 without packets.
double packetSpan(const std::string& file, const char* kind) {
    const std::string times = vrltest::runFfprobe(
        {"-v", "error", "-select_streams", kind, "-show_entries", "packet=pts_time", "-of", "csv=p=0", file});
    const size_t lastLine = times.find_last_not_of("\n");
    if (lastLine == std::string::npos) return 0;
    return std::stod(times.substr(times.rfind('\n', lastLine) + 1)) - std::stod(times);
}

// Process CPU seconds so far.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class LiveMuexerTest : public ::testing::Test {
protected:
    void SetUp() override { VRLDispatch::sharedInst().init(2); }

    std::shared_ptr<LiveMuexer> make(bool failStart, const std::string& localFile = "", bool withVideo = true,
                                     LivePushPorts ports = {}) {
        ports.audio = engine_;
        ports.makeSystemAudio = [state = system_] {
            ++state->made;
            return std::make_shared<ScreenAudioCapture>(std::make_unique<ScriptedSystemAudio>(state));
        };
        ports.room = std::make_shared<RegisteredKit>();
        if (withVideo) ports.makeCapture = [this, failStart] {
            capture_ = std::make_shared<FakeCapture>(failStart);
            return capture_;
        };
        ports.localFile = localFile;
        auto m = LiveMuexer::create(ports);
        m->RegCallback(results_);
        m->setWHBeforePush(kWidth, kHeight);
        return m;
    }
    // Application sound: a 44.1 kHz stereo tone in 10 ms chunks, paced as a
    // player would write it, until `stop` or `seconds` of it.
    static void writeTone(LiveMuexer& m, double seconds, const std::atomic<bool>& stop) {
        const int frames = static_cast<int>(44100 * seconds);
        const int64_t start = vrl::KitClock::wallMs();
        std::vector<int16_t> chunk;
        for (int i = 0; i < frames && !stop.load(); ++i) {
            if (chunk.empty()) {
                const int64_t wait = start + static_cast<int64_t>(i) * 1000 / 44100 - vrl::KitClock::wallMs();
                if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            }
            const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / 44100));
            chunk.push_back(v);
            chunk.push_back(v);
            if (chunk.size() == 882 || i + 1 == frames) {
                m.WriteThirdAudioStream(reinterpret_cast<const char*>(chunk.data()),
                                        static_cast<int>(chunk.size() * 2));
                chunk.clear();
            }
        }
    }

    std::string systemMode() {
        std::lock_guard<std::mutex> lock(system_->mutex);
        return system_->mode;
    }

    std::shared_ptr<Results> results_ = std::make_shared<Results>();
    std::shared_ptr<livetest::ScriptedAudioEngine> engine_ = std::make_shared<livetest::ScriptedAudioEngine>();
    std::shared_ptr<SystemAudioState> system_ = std::make_shared<SystemAudioState>();
    std::shared_ptr<FakeCapture> capture_;
    vrltest::TestDataDir dir_;
};

TEST_F(LiveMuexerTest, ACapturedScreenWithApplicationSoundIsPulledWithTimestampMessages) {
    if (!vrltest::nginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    vrltest::LogCapture log;
    auto m = make(false);
    m->setPushUrl(nginx.url("screen?key=secretkey"));
    m->SwitchPushAudioType(LiveMuexer::kThirdAudio);
    m->SetThirdAudioType({44100, 2, 2});
    const double cpu0 = cpuSeconds();
    const int64_t wall0 = vrl::KitClock::steadyMs();
    m->StartPushStream(false);
    ASSERT_EQ(results_->count("start", 0), 1);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("push", 0) == 1; }, std::chrono::seconds(15)));
    // The application's sound stops long before the player has its three
    // seconds of pictures: the audio track must go on (as silence) beside
    // them. The player counts pictures, not seconds from the first packet:
    // the server sends a new player the picture only from the next key frame,
    // while the sound comes at once. It is interrupted only should the
    // pictures not come (and still closes its file), which `timeout` reports
    // as 124.
    std::atomic<bool> never{false};
    std::thread sound([&] { writeTone(*m, kToneSeconds, never); });
    const std::string pulled = dir_.file("pulled.flv");
    const int pullRc = vrltest::runCommand({"timeout", "-s", "INT", std::to_string(kPullWaitSeconds), "ffmpeg", "-hide_banner", "-loglevel",
                                            "error", "-y", "-rw_timeout", "10000000", "-i", nginx.url("screen"), "-frames:v",
                                            std::to_string(kPullSeconds * kFps), "-c", "copy", pulled});
    sound.join();
    EXPECT_EQ(pullRc, 0) << "the player did not end after " << kPullSeconds << " s of pictures";
    const double cpu = cpuSeconds() - cpu0;
    const double wall = static_cast<double>(vrl::KitClock::steadyMs() - wall0) / 1000.0;
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));
    EXPECT_FALSE(m->IsStartedPush());
    // A figure for the notes, not a limit: the process's CPU while pushing.
    std::cout << "[ figures ] push " << kWidth << "x" << kHeight << "@" << kFps << " with AAC: cpu "
              << 100.0 * cpu / wall << "% of one core over " << wall << " s\n";

    const std::string probe = vrltest::runFfprobe(
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,width,height", "-of", "csv=p=0", pulled});
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,48000"), std::string::npos) << probe;
    // The track went on as silence after the application's last sound.
    const double audioSpan = packetSpan(pulled, "a");
    EXPECT_GT(audioSpan, kPullSeconds - 1.0);
    const std::string annexb = dir_.file("pulled.264");
    ASSERT_TRUE(vrltest::runFfmpeg({"-i", pulled, "-map", "0:v", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f",
                                    "h264", annexb}));
    const std::string video = vrltest::readFile(annexb);
    size_t seis = 0;
    for (size_t at = video.find("{timestamp : "); at != std::string::npos; at = video.find("{timestamp : ", at + 1))
        ++seis;
    // About four a second (one at most every 251 ms) over the pulled video;
    // a slow machine (a sanitizer build) encodes fewer frames, each of which
    // may then carry one.
    const double videoSpan = packetSpan(pulled, "v");
    EXPECT_GE(seis, static_cast<size_t>(videoSpan * 2)) << videoSpan << " s of video";
    EXPECT_GE(seis, 2u);
    EXPECT_EQ(log.count("secretkey"), 0u);

    // A second stop has no push to stop; a start after it pushes again and
    // the last stop ends that push.
    m->StopPushStream();
    m->StartPushStream(false);
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->total("stop") == 3; }));
    EXPECT_EQ(results_->count("stop", LiveMuexer::kNoPush), 1);
    EXPECT_EQ(results_->count("stop", 0), 2);
    EXPECT_FALSE(capture_->alive());
}

// The application stops the push and lets the manager go at once, without
// waiting for the stop's result: the release waits for the stop, the
// capture's thread has ended when it returns and the manager is gone.
TEST_F(LiveMuexerTest, AManagerReleasedRightAfterItsStopHasEndedItsCaptureWhenTheReleaseReturns) {
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto m = make(false);
        m->setPushUrl("rtmp://127.0.0.1:9/live/x");
        m->StartPushStream(false);
        ASSERT_EQ(results_->count("start", 0), round + 1);
        auto capture = capture_;
        ASSERT_NE(capture, nullptr);
        // Frames are flowing into the manager when the stop comes.
        ASSERT_TRUE(vrl::test::waitUntil([&] { return capture->delivered() > 2; }));
        std::weak_ptr<LiveMuexer> weak = m;
        m->StopPushStream();
        m.reset();
        EXPECT_TRUE(weak.expired()) << "the capture kept the manager alive";
        EXPECT_FALSE(capture->alive()) << "the capture still delivers";
        EXPECT_EQ(results_->count("stop", 0), round + 1);
        const int delivered = capture->delivered();
        capture_.reset();
        std::cout << "[ figures ] round " << round << ": " << delivered << " pictures delivered\n";
    }
}

TEST_F(LiveMuexerTest, ACaptureThatCannotStartIsNoStartAndAStopWithoutPushIs621) {
    auto m = make(true);
    m->setPushUrl("rtmp://127.0.0.1:9/live/x");
    m->StartPushStream(false);
    // The connection's result says why, and the start is not reported as 0.
    EXPECT_EQ(results_->total("connect"), 1u);
    EXPECT_EQ(results_->count("connect", LiveMuexer::kSourceFailed), 1);
    EXPECT_EQ(results_->total("start"), 1u);
    EXPECT_EQ(results_->count("start", LiveMuexer::kSourceFailed), 1);
    EXPECT_FALSE(m->IsStartedPush());
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->total("stop") == 1; }));
    EXPECT_EQ(results_->count("stop", LiveMuexer::kNoPush), 1);
}

// A receiver that asks for another stop from its first stop result.
class StopsAgain : public Results {
public:
    std::weak_ptr<LiveMuexer> muexer;
    void OnStopResult(int c) override {
        Results::OnStopResult(c);
        if (again_.exchange(true)) return;
        if (auto m = muexer.lock()) m->StopPushStream();
    }

private:
    std::atomic<bool> again_{false};
};

TEST_F(LiveMuexerTest, EveryStopIsAnsweredOnceBeforeTheNextStartAndFromItsOwnResult) {
    auto m = make(false);
    m->setPushUrl("rtmp://127.0.0.1:9/live/x");
    m->StartPushStream(false);
    ASSERT_EQ(results_->count("start", 0), 1);
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));
    // The first stop's thread has ended but no start has joined it yet.
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", LiveMuexer::kNoPush) == 1; }));
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", LiveMuexer::kNoPush) == 2; }));
    EXPECT_EQ(results_->total("stop"), 3u);

    // A stop asked for from inside a stop result, while that stop's thread
    // still runs, is answered too.
    auto again = std::make_shared<StopsAgain>();
    again->muexer = m;
    m->RegCallback(again);
    m->StartPushStream(false);
    ASSERT_EQ(again->count("start", 0), 1);
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return again->total("stop") == 2; }));
    EXPECT_EQ(again->count("stop", 0), 1);
    EXPECT_EQ(again->count("stop", LiveMuexer::kNoPush), 1);
}

TEST_F(LiveMuexerTest, LocalFileModeWritesAFileTheProbeAcceptsAndAPictureIsAStillStream) {
    const std::string png = dir_.file("still.png");
    ASSERT_TRUE(vrltest::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360", "-frames:v", "1", png}));
    const std::string file = dir_.file("live1.flv");
    auto m = make(false, file);
    m->ConnectLiveRoom("room", LiveMuexer::kDefaultPreset, 0);
    EXPECT_EQ(results_->count("connect", 0), 1);
    // The preset sized the push (480 lines on a machine without a hardware
    // encoder); the size is set again for a small file.
    m->setWHBeforePush(kWidth, kHeight);
    ASSERT_TRUE(m->SelectPicture(png));
    m->StartPushStream(false);
    ASSERT_EQ(results_->count("start", 0), 1);
    EXPECT_EQ(capture_, nullptr) << "a picture needs no capture";
    // The picture goes out once a second: wait until the file holds some.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("push", 0) == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(vrl::test::waitUntil([&] { return m->WrittenPacketsForTesting() >= 2; }, std::chrono::seconds(30)));
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));
    const std::string probe =
        vrltest::runFfprobe({"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file});
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
}

TEST_F(LiveMuexerTest, EachAudioTypeTakesItsSourceAndAStopReleasesThem) {
    auto m = make(false, "", false);
    m->setPushUrl("rtmp://127.0.0.1:9/live/x");
    // While idle a switch only stores the type.
    m->SwitchPushAudioType(LiveMuexer::kDefaultMic);
    m->SwitchPushAudioType(LiveMuexer::kCallAudio);
    EXPECT_EQ(engine_->observers(), 0u);
    EXPECT_EQ(system_->made.load(), 0);
    m->StartPushStream(false);
    ASSERT_EQ(results_->count("start", 0), 1);
    EXPECT_EQ(engine_->observers(), 2u) << "the call's microphone and playout";

    struct Step {
        int type;
        size_t engineObservers;
        bool systemRunning;
        const char* systemMode;
    };
    const Step steps[] = {
        {LiveMuexer::kDefaultMic, 0, true, "microphone"},
        {LiveMuexer::kSystemOutput, 0, true, "output"},
        {LiveMuexer::kSystemWithMic, 0, true, "output and microphone"},
        {LiveMuexer::kSystemWithCall, 2, true, "output"},
        {LiveMuexer::kThirdAudio, 0, false, "output"},
        {LiveMuexer::kCallAudio, 2, false, "output"},
        {LiveMuexer::kSystemWithMic + 5, 0, true, "output and microphone"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.type);
        m->SwitchPushAudioType(step.type);
        EXPECT_EQ(engine_->observers(), step.engineObservers);
        EXPECT_EQ(system_->running.load(), step.systemRunning);
        EXPECT_EQ(systemMode(), step.systemMode);
    }
    EXPECT_EQ(system_->made.load(), 1) << "the system-audio source is kept for reuse";
    m->SwitchPushAudioType(LiveMuexer::kSystemWithCall);
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));
    EXPECT_EQ(engine_->observers(), 0u);
    EXPECT_FALSE(system_->running.load());
}

TEST_F(LiveMuexerTest, TheCallsAudioIsPulledAsAac48kAtItsPitch) {
    if (!vrltest::nginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    constexpr double kHz = 1000.0;
    constexpr double kAmplitude = 8000.0;
    constexpr int kChunkMs = 10;
    constexpr int kSeconds = 3;
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    vrltest::TestDataDir dir;
    auto m = make(false);
    m->setPushUrl(nginx.url("call"));
    m->StartPushStream(false);
    ASSERT_EQ(results_->count("start", 0), 1);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("push", 0) == 1; }, std::chrono::seconds(15)));
    // The engine's microphone: a tone in 10 ms buffers on the sample clock;
    // its playout: silence.
    const int64_t start = vrl::KitClock::wallMs();
    int64_t sample = 0;
    for (int chunk = 0; chunk < kSeconds * 1000 / kChunkMs; ++chunk) {
        const int64_t wait = start + chunk * kChunkMs - vrl::KitClock::wallMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        std::vector<int16_t> pcm(48 * kChunkMs);
        for (auto& v : pcm) v = static_cast<int16_t>(kAmplitude * std::sin(2 * M_PI * kHz * sample++ / 48000));
        engine_->speaker(livetest::constantPcm(kChunkMs, 0), start + chunk * kChunkMs);
        engine_->mic(shared_const_buffer(pcm.data(), pcm.size() * 2), start + chunk * kChunkMs);
    }
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));
    const std::string recorded = nginx.recordedFile("call");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return access(recorded.c_str(), R_OK) == 0; }));
    const std::string probe = vrltest::runFfprobe(
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", recorded});
    EXPECT_NE(probe.find("aac,48000,1"), std::string::npos) << probe;
    const std::string raw = dir.file("call.raw");
    ASSERT_TRUE(vrltest::runFfmpeg({"-i", recorded, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "48000", raw}));
    const std::string bytes = vrltest::readFile(raw);
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    // The codec's start-up and the end are not the tone; a seam between the
    // mixer's chunks would be a step far beyond the tone's own.
    const auto f = livetest::measureTone(s, 48000, 4800);
    EXPECT_NEAR(f.hz, kHz, kHz * 0.002);
    EXPECT_GT(f.peak, kAmplitude / 2);
    EXPECT_LE(f.maxStep, livetest::cleanStep(static_cast<int>(kAmplitude), kHz, 48000, 1.3));
}

TEST(LiveMuexerPreset, ThePresetSizesThePushFromItsSource) {
    struct Case {
        const char* name;
        bool hardware;
        bool lowEnd;
        int type;
        int srcWidth, srcHeight;
        int preset;
        int width, height, bitrate;
    };
    const Case cases[] = {
        {"hardware, 1080p screen, preset 5", true, false, LiveMuexer::kScreenType, 1920, 1080, 5, 1280, 720, 1500000},
        {"hardware, a screen smaller than the target keeps its size", true, false, LiveMuexer::kScreenType, 1024, 600,
         5, 1024, 600, 1500000},
        {"hardware, preset 6", true, false, LiveMuexer::kScreenType, 2560, 1440, 6, 1920, 1080, 2000000},
        {"hardware, preset 7 above the source", true, false, LiveMuexer::kScreenType, 1920, 1080, 7, 1920, 1080,
         4000000},
        {"hardware, an unknown preset is 720 lines", true, false, LiveMuexer::kScreenType, 1920, 1080, 9, 1280, 720,
         1500000},
        {"no hardware, preset 4 still applies", false, false, LiveMuexer::kScreenType, 1920, 1080, 4, 856, 480,
         600000},
        {"no hardware: 480 lines, the bitrate stays", false, false, LiveMuexer::kScreenType, 1920, 1080, 6, 856, 480,
         1500000},
        {"low-end machine: 720 lines", true, true, LiveMuexer::kScreenType, 1920, 1080, 6, 1280, 720, 1500000},
        {"a window's bounds, rounded up to fours", true, false, LiveMuexer::kWindowType, 801, 601, 5, 804, 604,
         1500000},
        {"a picture is sized from 1280x720", true, false, LiveMuexer::kPictureType, 0, 0, 4, 856, 480, 600000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LivePushPorts ports;
        ports.room = std::make_shared<RegisteredKit>();
        ports.hardwareH264 = [&c] { return c.hardware; };
        ports.lowEndDevice = [&c] { return c.lowEnd; };
        ports.screenSize = ports.windowSize = [&c](long, int& w, int& h) {
            w = c.srcWidth;
            h = c.srcHeight;
            return true;
        };
        ports.makeCapture = [] { return std::make_shared<FakeCapture>(false); };
        auto m = LiveMuexer::create(ports);
        if (c.type == LiveMuexer::kScreenType) {
            ASSERT_TRUE(m->SelectScreen(1));
        } else if (c.type == LiveMuexer::kPictureType) {
            m->SwitchPushVideoType(c.type);
        } else {
            m->SwitchPushVideoType(c.type);
            // The fake capture refuses windows: its bounds are read only
            // for a selected window, so one is selected by hand here.
            m->SelectWindow(7);
        }
        m->SetVideoPreset(c.preset);
        if (c.type == LiveMuexer::kWindowType) {
            EXPECT_EQ(m->pushWidthForTesting(), 1280) << "no window was selected: the size stays";
            continue;
        }
        EXPECT_EQ(m->pushWidthForTesting(), c.width);
        EXPECT_EQ(m->pushHeightForTesting(), c.height);
        EXPECT_EQ(m->videoBitrate(), c.bitrate);
    }
}

TEST_F(LiveMuexerTest, AScreenSelectedDuringAPushStartsItsCaptureAndACameraPushSelectsNothing) {
    auto m = make(false);
    m->setPushUrl("rtmp://127.0.0.1:9/live/x");
    ASSERT_TRUE(m->SelectView(nullptr));
    m->StartPushStream(false);
    ASSERT_EQ(results_->count("start", 0), 1);
    EXPECT_EQ(capture_, nullptr) << "a view needs no capture";
    EXPECT_FALSE(m->SelectWindow(3)) << "the capture refuses the window";
    EXPECT_EQ(m->videoType(), LiveMuexer::kWindowType);
    ASSERT_TRUE(m->SelectScreen(0));
    EXPECT_EQ(m->videoType(), LiveMuexer::kScreenType);
    ASSERT_NE(capture_, nullptr);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return capture_->delivered() > 2; }));
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));

    m->SwitchPushVideoType(LiveMuexer::kCameraType);
    EXPECT_FALSE(m->SelectScreen(0));
    EXPECT_FALSE(m->SelectWindow(3));
    EXPECT_EQ(m->videoType(), LiveMuexer::kCameraType);
}

TEST_F(LiveMuexerTest, DisconnectStopsThePushAndAnswersOnceAndAManagerWithoutAKitDoesNothing) {
    auto m = make(false);
    m->setPushUrl("rtmp://127.0.0.1:9/live/x");
    m->StartPushStream(false);
    ASSERT_TRUE(m->IsStartedPush());
    std::atomic<int> answers{0};
    std::atomic<int> status{0};
    m->DisconnectLiveRoom("room", [&](std::vector<std::string>, int code) {
        status = code;
        ++answers;
    });
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));
    ASSERT_TRUE(vrl::test::waitUntil([&] { return answers.load() == 1; }));
    EXPECT_EQ(status.load(), -1003) << "this kit has no login to end the room with";

    std::shared_ptr<Muxer> plain = CreateMuxer();
    auto bare = std::dynamic_pointer_cast<LiveMuexer>(plain);
    ASSERT_NE(bare, nullptr);
    auto results = std::make_shared<Results>();
    bare->RegCallback(results);
    // Each operation that needs the kit says so once and does nothing.
    struct Case {
        const char* op;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"connect", [&] { bare->ConnectLiveRoom("room", LiveMuexer::kDefaultPreset, 0); }},
        {"start", [&] { bare->StartPushStream(false); }},
        {"audio type", [&] { bare->SwitchPushAudioType(LiveMuexer::kDefaultMic); }},
        {"disconnect",
         [&] {
             answers = 0;
             bare->DisconnectLiveRoom("room", [&](std::vector<std::string>, int code) {
                 status = code;
                 ++answers;
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        vrltest::LogCapture log;
        c.call();
        EXPECT_EQ(log.count("no kit register"), 1u);
    }
    EXPECT_FALSE(bare->IsStartedPush());
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(status.load(), -1003);
    EXPECT_EQ(results->total("connect"), 0u);
    EXPECT_EQ(results->count("start", 0), 0) << "no push was started";
}

// Once a second while pushing, the manager weighs the writer's queue: 6,001
// or more packets tell the application the delay (queued / 50) every second,
// and the first second at 549 or fewer tells it once more. The call is told
// the delay every second. The test holds the queue at each depth (no push
// thread drains it) and moves the kit's clock a second at a time.
TEST_F(LiveMuexerTest, TheSendDelayIsToldEverySecondWhileLongAndOnceWhenItHasDrained) {
    vrl::ScopedManualClock clock;
    std::mutex mutex;
    std::vector<int> callDelays;
    LivePushPorts ports;
    ports.liveDelay = [&](int delay) {
        std::lock_guard<std::mutex> lock(mutex);
        callDelays.push_back(delay);
    };
    auto m = make(false, "", false, ports);
    m->setPushUrl(dir_.file("delay.flv"));
    m->SwitchPushAudioType(LiveMuexer::kThirdAudio);
    m->StartPushStream(false);
    ASSERT_EQ(results_->count("start", 0), 1);
    ASSERT_TRUE(m->Start());
    const std::vector<uint8_t> unit(16, 0);
    int64_t ms = 0;
    const auto holdQueueAt = [&](size_t depth) {
        while (m->QueuedPackets() < depth) ASSERT_TRUE(m->WriteVideo(unit.data(), 16, ms++, 0));
        while (m->QueuedPackets() > depth) {
            AVPacket* packet = m->PopPacket();
            av_packet_free(&packet);
        }
    };
    struct Second {
        size_t queued;
        std::vector<int> told;
    };
    const Second seconds[] = {{6000, {}},  {6001, {120}}, {6001, {120}}, {550, {}},
                              {549, {10}}, {549, {}},     {6001, {120}}, {0, {0}}};
    std::vector<int> told;
    size_t ticks = 0;
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.queued);
        holdQueueAt(second.queued);
        vrl::KitClock::advanceMsForTesting(LiveMuexer::kTickMs);
        ++ticks;
        ASSERT_TRUE(vrl::test::waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return callDelays.size() == ticks;
        }));
        told.insert(told.end(), second.told.begin(), second.told.end());
        EXPECT_EQ(results_->codes("delay"), told);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(callDelays.back(), static_cast<int>(second.queued) / LiveMuexer::kPacketsPerDelayUnit);
    }
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results_->count("stop", 0) == 1; }));
}

}  // namespace
