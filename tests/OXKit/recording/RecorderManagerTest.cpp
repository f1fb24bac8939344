// The recorder against a scripted capture and audio engine: a recording from
// start to stop with its delegate calls, the microphone as the audio clock,
// the output sizes and bitrates, and a recording whose file cannot be made
// or is no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/recorder/RecorderManager.h"
#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/recording/RecordEvents.h"
#include "tests/OXKit/recording/RecordedFileChecks.h"
#include "tests/OXKit/recording/ScopedFileSizeLimit.h"
#include "tests/support/HeldCallback.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kFps = 25;

// Delivers synthetic images at the capture rate from its own thread while
// its session runs.
class FakeCapture : public RecorderCapturePort {
public:
    explicit FakeCapture(OXVideoSize size) : size_(size) {}
    // When set, the picture is white while this says so for its capture
    // time, black otherwise.
    std::function<bool(int64_t)> flash;
    // When set, no capture session can be made.
    bool createFails = false;
    ~FakeCapture() override { CaptureSessionStop(); }
    void setOutputHWSurface(bool) override {}
    void setWindowTitle(const std::string&) override {}
    bool setCaptureFrameRate(int fps) override {
        if (fps > 0) fps_ = fps;
        return fps > 0;
    }
    int getCaptureFrameRate() override { return fps_; }
    bool CaptureSessionCreate() override { return !createFails; }
    bool CaptureSessionStart() override {
        running_ = true;
        thread_ = std::thread([this] {
            const auto began = std::chrono::steady_clock::now();
            for (int f = 0; running_; ++f) {
                std::this_thread::sleep_until(began + std::chrono::milliseconds(f * 1000 / fps_));
                std::shared_ptr<VRLVideoCaptureDelegate> d;
                OXVideoSize size;
                {
                    std::lock_guard<std::mutex> lk(mutex_);
                    d = delegate_;
                    size = out_;
                }
                if (!d) continue;
                const int64_t now = vrl::KitClock::wallMs();
                std::vector<uint8_t> bytes = vrltest::syntheticI420(size.width, size.height, f);
                if (flash) {
                    const size_t luma = static_cast<size_t>(size.width) * size.height;
                    std::fill(bytes.begin(), bytes.begin() + static_cast<long>(luma), flash(now) ? 235 : 16);
                    std::fill(bytes.begin() + static_cast<long>(luma), bytes.end(), 128);
                }
                auto img = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(bytes.data(), bytes.size()),
                                                                    OX_PIX_FMT_YUV420P, size, 1);
                img->setTs(static_cast<uint64_t>(now));
                d->onNewVideoCaptureData(img, std::make_shared<VRLVideoFrameContext>());
                ++frames;
            }
        });
        return true;
    }
    void CaptureSessionStop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    void CaptureSessionDestroy() override {}
    void setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> d) override {
        std::lock_guard<std::mutex> lk(mutex_);
        delegate_ = std::move(d);
    }
    OXVideoSize getCaptureVideoSize() override { return size_; }
    void setCaptureVideoSize(OXVideoSize size) override {
        std::lock_guard<std::mutex> lk(mutex_);
        out_ = size;
    }
    bool capturesWindow() override { return false; }
    bool SelectWindow(long) override { return true; }
    bool SelectScreen(long) override { return true; }

    std::atomic<int> frames{0};

private:
    OXVideoSize size_;
    OXVideoSize out_{size_};
    std::mutex mutex_;
    std::shared_ptr<VRLVideoCaptureDelegate> delegate_;
    std::atomic<bool> running_{false};
    std::atomic<int> fps_{kFps};
    std::thread thread_;
};

// A 48 kHz engine whose microphone (a 1 kHz tone) and playout flows deliver
// 10 ms buffers from its own thread once observed.
class FakeAudio : public RecorderAudioPort {
public:
    // When set, the microphone carries a 1 kHz tone while this says so for
    // each sample's wall time, silence otherwise.
    std::function<bool(int64_t)> beep;
    // When set, the microphone buffers it names by the wall time of their
    // first sample never reach the observer, as when a busy flow drops them.
    std::function<bool(int64_t)> lose;
    // When set, the microphone buffers it names by the wall time of their
    // first sample are held back and handed over together with the first
    // buffer it does not name, as by a flow kept off the CPU.
    std::function<bool(int64_t)> hold;
    // Square-wave amplitudes of the two flows.
    int micAmp = 5000;
    int spkAmp = 5000;
    std::atomic<bool> speakerMuted{false};
    ~FakeAudio() override { stopFlows(); }
    int getAudioSampleRate() override { return 48000; }
    bool getisSpeakerMuted() override { return speakerMuted; }
    void addRecordObserver(VRLAudioFlowNotify* o) override { set(mic_, o); }
    void addPlayingObserver(VRLAudioFlowNotify* o) override { set(spk_, o); }
    void delRecordObserver(VRLAudioFlowNotify*) override { set(mic_, nullptr); }
    void delPlayingObserver(VRLAudioFlowNotify*) override { set(spk_, nullptr); }
    void startFlows() {
        running_ = true;
        thread_ = std::thread([this] {
            const auto began = std::chrono::steady_clock::now();
            std::vector<int16_t> pcm(480);
            std::vector<int16_t> played(480);
            std::vector<std::pair<shared_const_buffer, int64_t>> held;
            for (int i = 0; running_; ++i) {
                std::this_thread::sleep_until(began + std::chrono::milliseconds(i * 10));
                const int64_t now = vrl::KitClock::wallMs();
                // A device's samples are contiguous: their times follow the
                // sample count from the first buffer, whenever a buffer is
                // handed over. Stamped by the end of each buffer, as the audio
                // engine's record flow stamps from its ring: a starved flow
                // hands them over late and in bunches, with those stamps.
                if (i == 0) firstSampleMs = now - 10;
                const int64_t stamp = firstSampleMs + (i + 1) * 10;
                for (size_t s = 0; s < pcm.size(); ++s) {
                    const bool on = !beep || beep(firstSampleMs + (i * 480 + static_cast<int64_t>(s)) / 48);
                    const int sign = (i * 480 + static_cast<int>(s)) / 24 % 2 ? 1 : -1;
                    pcm[s] = on ? static_cast<int16_t>(micAmp * sign) : 0;
                    played[s] = static_cast<int16_t>(spkAmp * sign);
                }
                const shared_const_buffer buf(pcm.data(), pcm.size() * 2);
                const shared_const_buffer out(played.data(), played.size() * 2);
                const bool lost = lose && lose(firstSampleMs + i * 10);
                if (hold && hold(firstSampleMs + i * 10)) {
                    held.emplace_back(buf, stamp);
                    continue;
                }
                std::lock_guard<std::mutex> lk(mutex_);
                for (const auto& late : held)
                    if (mic_) mic_->onReceiveAudioSample(late.first, late.second);
                held.clear();
                if (mic_ && !lost) mic_->onReceiveAudioSample(buf, stamp);
                if (spk_ && !beep) spk_->onReceiveAudioSample(out, now);
                if (mic_) ++micBuffers;
            }
        });
    }
    void stopFlows() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<int> micBuffers{0};
    // Whether a recorder observes the flows now.
    bool observed() {
        std::lock_guard<std::mutex> lk(mutex_);
        return mic_ != nullptr || spk_ != nullptr;
    }

private:
    int64_t firstSampleMs = 0;
    void set(VRLAudioFlowNotify*& slot, VRLAudioFlowNotify* o) {
        std::lock_guard<std::mutex> lk(mutex_);
        slot = o;
    }
    std::mutex mutex_;
    VRLAudioFlowNotify* mic_ = nullptr;
    VRLAudioFlowNotify* spk_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// System audio: a square wave of its own amplitude, 20 ms every 20 ms from
// its own thread while started.
class FakeSystemAudio : public ScreenAudioCapturer {
public:
    explicit FakeSystemAudio(int amp) : amp_(amp) {}
    ~FakeSystemAudio() override { stop(); }
    void setDataCallback(std::function<void(const char*, int)> callback) override { data_ = std::move(callback); }
    void setErrorCallback(std::function<void(int)>) override {}
    bool start() override {
        running_ = true;
        thread_ = std::thread([this] {
            const auto began = std::chrono::steady_clock::now();
            std::vector<int16_t> pcm(960);
            for (size_t s = 0; s < pcm.size(); ++s) pcm[s] = static_cast<int16_t>(s / 24 % 2 ? amp_ : -amp_);
            for (int i = 0; running_; ++i) {
                std::this_thread::sleep_until(began + std::chrono::milliseconds(i * 20));
                data_(reinterpret_cast<const char*>(pcm.data()), static_cast<int>(pcm.size() * 2));
            }
        });
        return true;
    }
    void stop() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    void setCaptureDefault(bool microphone) override { askedMicrophone = microphone; }
    void setCaptureDefaultAll() override {}
    void setOutputFormat(int sample_rate, int channels) override {
        rate = sample_rate;
        this->channels = channels;
    }
    std::atomic<bool> askedMicrophone{true};
    std::atomic<int> rate{0};
    std::atomic<int> channels{0};

private:
    const int amp_;
    std::function<void(const char*, int)> data_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The loudest sample of a file's decoded audio past its first half second.
int audioPeak(const std::string& path) {
    std::string pcm;
    if (!vrltest::runFfmpeg({"-i", path, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"}, &pcm)) return -1;
    int peak = 0;
    for (size_t at = 48000; at + 2 <= pcm.size(); at += 2) {
        int16_t v = 0;
        memcpy(&v, pcm.data() + at, 2);
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    return peak;
}

// Reads a FIFO from its own thread, keeping it drained, until its writer
// has come and gone or it is stopped.
class FifoReader {
public:
    explicit FifoReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { run(); }) {}
    ~FifoReader() { stop(); }
    bool ok() const { return fd_ >= 0; }
    // How many bytes it read.
    size_t stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return bytes_;
    }

private:
    static constexpr int kPollMs = 50;
    static constexpr size_t kChunkBytes = 64 * 1024;
    void run() {
        std::vector<char> buffer(kChunkBytes);
        while (fd_ >= 0 && !stopped_) {
            // A FIFO's reader hears no hang-up before a first writer came.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n > 0) bytes_ += static_cast<size_t>(n);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }
    int fd_;
    std::atomic<bool> stopped_{false};
    std::atomic<size_t> bytes_{0};
    std::thread thread_;
};

RecorderPorts ports(std::shared_ptr<FakeCapture> capture, std::shared_ptr<FakeAudio> audio, bool hw = true,
                    bool lowEnd = false) {
    RecorderPorts p;
    p.makeCapture = [capture] { return capture; };
    p.audio = audio;
    p.hardwareH264 = [hw] { return hw; };
    p.lowEndDevice = [lowEnd] { return lowEnd; };
    return p;
}

}  // namespace

TEST(RecorderManager, RecordsScreenAndMicrophoneFromStartToStop) {
    vrltest::TestDataDir dir;
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{640, 360});
    auto audio = std::make_shared<FakeAudio>();
    auto recorder = std::static_pointer_cast<RecorderManager>(RecorderManagerProtocol::init(ports(capture, audio)));
    auto delegate = std::make_shared<recordtest::RecordEvents>();
    recorder->addDelegate(delegate);
    const std::string path = dir.file("rec.mkv");
    audio->startFlows();
    recorder->start(path, "");
    ASSERT_TRUE(recorder->isStarted());
    {
        vrltest::LogCapture log;
        recorder->start(path, "");
        EXPECT_TRUE(log.contains("has started"));
    }
    ASSERT_TRUE(vrl::test::waitUntil([&] { return capture->frames >= 2 * kFps && audio->micBuffers >= 200; },
                                     std::chrono::seconds(60)));
    recorder->stop();
    audio->stopFlows();
    EXPECT_FALSE(recorder->isStarted());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"state 1", "finished 3 " + path}));
    std::istringstream streams(vrltest::runFfprobe({"-show_entries", "stream=codec_name,width", "-of", "csv=p=0", path}));
    std::string a, v;
    std::getline(streams, a);
    std::getline(streams, v);
    EXPECT_EQ(a, "aac");
    EXPECT_EQ(v, "h264,640");
    std::string errors;
    EXPECT_TRUE(vrltest::runFfmpeg({"-v", "error", "-i", path, "-f", "null", "-"}, &errors));
    EXPECT_EQ(errors, "");
    vrltest::LogCapture log;
    recorder->stop();
    EXPECT_TRUE(log.contains("invalid call"));
}

// A file that cannot be made, one that is no regular file (a FIFO, read or
// not, or a device), or one the file system stops taking (here at its size
// limit, EFBIG, as a full disk gives ENOSPC), ends the recording as soon as
// the writer finds out: the delegate hears of the failure once, without a
// stop, and a later stop finds no recording. What was written stays, cut
// short; a FIFO's reader gets nothing.
TEST(RecorderManager, AFileThatCannotBeMadeIsReportedAsFailure) {
    constexpr rlim_t kSizeLimit = 32 * 1024;
    enum class At { Path, Fifo, ReadFifo, Device };
    struct Case {
        const char* what;
        At at;
        const char* name;
        bool sizeLimit;
    };
    const Case cases[] = {
        {"the directory is missing", At::Path, "missing/rec.mp4", false},
        {"the file reaches the size limit", At::Path, "rec.mkv", true},
        {"a FIFO that someone reads", At::ReadFifo, "fifo.mp4", false},
        // The device's own name tells no container: the linked folder's does.
        {"a character device", At::Device, "mp4/null", false},
        // Last: before the writer opened without waiting, this row's stop
        // never returned.
        {"a FIFO that nobody reads", At::Fifo, "fifo.mp4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vrltest::TestDataDir dir;
        auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
        auto audio = std::make_shared<FakeAudio>();
        auto recorder = RecorderManagerProtocol::init(ports(capture, audio));
        auto delegate = std::make_shared<recordtest::RecordEvents>();
        recorder->addDelegate(delegate);
        const std::string path = dir.file(c.name);
        if (c.at == At::Fifo || c.at == At::ReadFifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (c.at == At::Device) {
            ASSERT_EQ(symlink("/dev", dir.file("mp4").c_str()), 0);
        }
        std::unique_ptr<FifoReader> reader;
        if (c.at == At::ReadFifo) {
            reader = std::make_unique<FifoReader>(path);
            ASSERT_TRUE(reader->ok());
        }
        const std::vector<std::string> expected{"state 1", "finished 4 " + path};
        {
            std::unique_ptr<recordingcheck::ScopedFileSizeLimit> limit;
            if (c.sizeLimit) {
                limit = std::make_unique<recordingcheck::ScopedFileSizeLimit>(kSizeLimit);
                ASSERT_TRUE(limit->ok());
            }
            audio->startFlows();
            recorder->start(path, "");
            EXPECT_TRUE(vrl::test::waitUntil([&] { return delegate->events().size() >= expected.size(); },
                                             std::chrono::seconds(60)));
        }
        EXPECT_EQ(delegate->events(), expected);
        EXPECT_FALSE(recorder->isStarted());
        // Nothing is fed to the writer any more, and the audio thread is gone.
        const int frames = capture->frames;
        vrltest::LogCapture log;
        recorder->stop();
        EXPECT_TRUE(log.contains("invalid call"));
        EXPECT_EQ(delegate->events(), expected);
        EXPECT_EQ(capture->frames, frames);
        audio->stopFlows();
        struct stat st {};
        if (c.sizeLimit) {
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_GT(st.st_size, 0);
            EXPECT_LE(st.st_size, static_cast<off_t>(kSizeLimit));
        }
        if (reader) {
            EXPECT_EQ(reader->stop(), 0u);
        }
    }
}

TEST(RecorderManager, AStartThatFailsBeforeTheWriterTellsTheDelegate) {
    struct Case {
        const char* what;
        bool capture;
        bool audio;
        bool createFails;
    };
    const Case cases[] = {
        {"no capture can be made", false, true, false},
        {"no call audio", true, false, false},
        {"the capture session cannot be made", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vrltest::TestDataDir dir;
        auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
        capture->createFails = c.createFails;
        RecorderPorts p = ports(capture, std::make_shared<FakeAudio>());
        if (!c.capture) p.makeCapture = [] { return std::shared_ptr<RecorderCapturePort>(); };
        if (!c.audio) p.audio = nullptr;
        auto recorder = RecorderManagerProtocol::init(p);
        auto delegate = std::make_shared<recordtest::RecordEvents>();
        recorder->addDelegate(delegate);
        const std::string path = dir.file("rec.mp4");
        recorder->start(path, "");
        EXPECT_FALSE(recorder->isStarted());
        EXPECT_EQ(delegate->events(), (std::vector<std::string>{"finished 4 " + path}));
    }
}

// A delegate that stops the recording as soon as it has started, and
// starts it again from the first result.
class CallsBack : public recordtest::RecordEvents {
public:
    std::weak_ptr<RecorderManagerProtocol> recorder;
    std::string again;
    void onRecordStateChanged(int state) override {
        RecordEvents::onRecordStateChanged(state);
        if (auto r = recorder.lock()) r->stop();
    }
    void onRecordFinished(int state, const std::string& path) override {
        RecordEvents::onRecordFinished(state, path);
        if (again.empty()) return;
        const std::string next = std::move(again);
        again.clear();
        if (auto r = recorder.lock()) r->start(next, "");
    }
};

TEST(RecorderManager, TheDelegateMayCallTheRecorderBack) {
    vrltest::TestDataDir dir;
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
    auto audio = std::make_shared<FakeAudio>();
    auto recorder = RecorderManagerProtocol::init(ports(capture, audio));
    auto delegate = std::make_shared<CallsBack>();
    delegate->recorder = recorder;
    const std::string first = dir.file("first.mkv");
    const std::string second = dir.file("second.mkv");
    delegate->again = second;
    recorder->addDelegate(delegate);
    recorder->start(first, "");
    EXPECT_FALSE(recorder->isStarted());
    const std::vector<std::string> events = delegate->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "state 1");
    EXPECT_EQ(events[1].rfind("finished ", 0), 0u) << events[1];
    EXPECT_EQ(events[2], "state 1");
    EXPECT_EQ(events[3].rfind("finished ", 0), 0u) << events[3];
}

// Inputs whose first request for mixed audio is held until the test lets it go.
class HoldingInputs : public VRLAudioMixerDelegate {
public:
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int) override {
        held.holdOnce();
        return {};
    }
    vrltest::HeldCallback held;
};

// The mixing thread goes on using the recorder once its mixer has the audio
// of a chunk: a recorder stopped and let go while that request outlasts the
// thread join wait must wait for it instead of being freed under the thread.
TEST(RecorderManager, StopWaitsForTheMixingThreadOutInItsMixer) {
    vrltest::TestDataDir dir;
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
    auto audio = std::make_shared<FakeAudio>();
    auto recorder = std::static_pointer_cast<RecorderManager>(RecorderManagerProtocol::init(ports(capture, audio)));
    recorder->start(dir.file("held.mkv"), "");
    ASSERT_TRUE(recorder->isStarted());
    // Set before the microphone flows: the thread asks its mixer's inputs
    // only once there is microphone audio to mix.
    auto inputs = std::make_shared<HoldingInputs>();
    recorder->mixerForTesting()->setDelegate(inputs);
    audio->startFlows();
    {
        vrltest::EndWhileHeld end(inputs->held, [&recorder] {
            recorder->stop();
            recorder.reset();
        });
        vrltest::EndWhileHeld::outlastJoinWait();
        EXPECT_FALSE(end.ended()) << "the recorder went while its mixing thread was still in the mixer";
        end.finish();
    }
    audio->stopFlows();
    EXPECT_EQ(recorder, nullptr);
}

TEST(RecorderManager, WithoutAMicrophoneTheAudioStreamStaysEmpty) {
    vrltest::TestDataDir dir;
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
    auto audio = std::make_shared<FakeAudio>();  // its flows never start
    auto recorder = RecorderManagerProtocol::init(ports(capture, audio));
    const std::string path = dir.file("silent.mkv");
    recorder->start(path, "");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return capture->frames >= kFps; }, std::chrono::seconds(60)));
    vrltest::LogCapture log;
    recorder->stop();
    EXPECT_TRUE(log.contains("no microphone audio reached the recording"));
    EXPECT_EQ(vrltest::runFfprobe({"-show_entries", "stream=codec_name", "-of", "csv=p=0", path}), "aac\nh264\n");
    EXPECT_EQ(vrltest::runFfprobe({"-select_streams", "a", "-show_entries", "packet=pts", "-of", "csv=p=0", path}), "");
}

// Counts the 10 ms chunks the mixing thread takes from the mixer.
class CountingInputs : public VRLAudioMixerDelegate {
public:
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int) override {
        ++chunks;
        return {};
    }
    std::atomic<int> chunks{0};
};

// The microphone's stamps set the pace of the recorded audio: a buffer late
// by more than it lasts is preceded by silence for the gap (96 bytes a
// millisecond at 48 kHz), an early one is dropped, a stall starts the clock
// again without a minute of silence. What reaches the mixer is counted in
// the chunks it hands out; it keeps the last chunk back.
TEST(RecorderManager, MicrophoneIsTheAudioClock) {
    constexpr int kChunkBytes = 960;  // 10 ms
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
    auto audio = std::make_shared<FakeAudio>();
    auto recorder = std::static_pointer_cast<RecorderManager>(RecorderManagerProtocol::init(ports(capture, audio)));
    vrltest::TestDataDir dir;
    recorder->start(dir.file("clock.mkv"), "");
    auto mixed = std::make_shared<CountingInputs>();
    recorder->mixerForTesting()->setDelegate(mixed);
    const shared_const_buffer tenMs(std::vector<char>(kChunkBytes, 0));
    const long long t0 = 100000;
    struct Step {
        long long at;
        double need;
        const char* log;
        bool taken;
        int silenceBytes;
    } steps[] = {
        {t0, t0, "Init needAudioTime", true, 0},
        {t0 + 10, t0 + 10, nullptr, true, 0},                                // on time: 10 ms more expected
        {t0 + 270, t0 + 270, "output need patch audio frame", true, 24000},  // 260 ms late: 250 ms of silence first
        {t0 + 239, t0 + 270, "need drop", false, 0},                         // 31 ms early: dropped
        {t0 + 240, t0 + 280, nullptr, true, 0},                              // 30 ms early: taken
        {t0 + 60000, t0 + 60000, "the audio clock starts again", true, 0},   // a stall: no minute of silence
    };
    int fed = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at - t0);
        vrltest::LogCapture log;
        recorder->onMicAudioData(tenMs, s.at);
        EXPECT_DOUBLE_EQ(recorder->needAudioTimeForTesting(), s.need);
        if (s.log != nullptr) {
            EXPECT_TRUE(log.contains(s.log));
        }
        fed += (s.taken ? kChunkBytes : 0) + s.silenceBytes;
        const int expected = fed / kChunkBytes - 1;
        EXPECT_TRUE(vrl::test::waitUntil([&] { return mixed->chunks.load() >= expected; }));
        EXPECT_EQ(mixed->chunks.load(), expected);
    }
    recorder->stop();
}

// Buffers the flow lost leave the later ones late for good, while a stalled
// device's are late only until it has caught up: silence takes the place of
// the lost audio, a stall adds none. 20 ms buffers; either way the buffer on
// time after it is expected where it comes.
TEST(RecorderManager, LostMicrophoneAudioIsPaddedAStallIsNot) {
    const long long t0 = 100000;
    std::vector<long long> lost, stalled;
    for (long long t = t0; t <= t0 + 400; t += 20)
        if (t != t0 + 40) lost.push_back(t);
    // 40 ms to 120 ms handed over together at 130 ms.
    stalled = {t0, t0 + 20, t0 + 130, t0 + 130, t0 + 130, t0 + 130, t0 + 130};
    for (long long t = t0 + 140; t <= t0 + 400; t += 20) stalled.push_back(t);
    struct Case {
        const char* name;
        const std::vector<long long>& stamps;
        bool padded;
    } cases[] = {{"one buffer lost", lost, true}, {"a stalled device", stalled, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
        auto audio = std::make_shared<FakeAudio>();
        auto recorder =
            std::static_pointer_cast<RecorderManager>(RecorderManagerProtocol::init(ports(capture, audio)));
        vrltest::TestDataDir dir;
        recorder->start(dir.file("gap.mkv"), "");
        const shared_const_buffer twentyMs(std::vector<char>(1920, 0));
        vrltest::LogCapture log;
        for (long long at : c.stamps) recorder->onMicAudioData(twentyMs, at);
        EXPECT_DOUBLE_EQ(recorder->needAudioTimeForTesting(), static_cast<double>(c.stamps.back()));
        EXPECT_EQ(log.contains("20 ms of microphone audio lost on the way"), c.padded);
        recorder->stop();
    }
}

// System audio joins the microphone; the call's playout is recorded with it
// only while the call's speaker is muted (otherwise the system output already
// carries it). Microphone silent, playout 8000, system audio 2000.
TEST(RecorderManager, SystemAudioRouteTakesPlayoutOnlyWhileTheSpeakerIsMuted) {
    static constexpr int kSystemAmp = 2000, kPlayoutAmp = 8000, kMargin = 1500;
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "speaker muted" : "speaker on");
        vrltest::TestDataDir dir;
        auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
        auto audio = std::make_shared<FakeAudio>();
        audio->micAmp = 0;
        audio->spkAmp = kPlayoutAmp;
        audio->speakerMuted = muted;
        FakeSystemAudio* system = nullptr;
        RecorderPorts p = ports(capture, audio);
        int made = 0;
        p.makeScreenAudio = [&system, &made] {
            ++made;
            auto capturer = std::make_unique<FakeSystemAudio>(kSystemAmp);
            system = capturer.get();
            return std::make_shared<ScreenAudioCapture>(std::move(capturer));
        };
        auto recorder = RecorderManagerProtocol::init(p);
        {
            vrltest::LogCapture log;
            recorder->SwitchAudioSource(kAudioSourceKitNative);
            EXPECT_TRUE(log.contains("The same type..."));
        }
        recorder->SwitchAudioSource(static_cast<audioSource>(7));  // any other value is system audio
        EXPECT_EQ(made, 0) << "before a recording a switch only chooses";
        const std::string path = dir.file("system.mkv");
        audio->startFlows();
        recorder->start(path, "");
        ASSERT_EQ(made, 1);
        EXPECT_FALSE(system->askedMicrophone);
        EXPECT_EQ(system->rate, 48000);
        EXPECT_EQ(system->channels, 1);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return audio->micBuffers >= 150; }, std::chrono::seconds(60)));
        recorder->stop();
        audio->stopFlows();
        const int peak = audioPeak(path);
        if (muted) {
            EXPECT_GT(peak, kSystemAmp + kPlayoutAmp - kMargin);
        } else {
            EXPECT_GT(peak, kSystemAmp - kMargin);
            EXPECT_LT(peak, kSystemAmp + kMargin);
        }
    }
}

// Switching while recording moves between the two routes: system audio is
// heard only while it is chosen.
TEST(RecorderManager, SwitchingWhileRecordingStartsAndStopsSystemAudio) {
    vrltest::TestDataDir dir;
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
    auto audio = std::make_shared<FakeAudio>();
    audio->micAmp = 0;
    audio->spkAmp = 0;
    RecorderPorts p = ports(capture, audio);
    p.makeScreenAudio = [] { return std::make_shared<ScreenAudioCapture>(std::make_unique<FakeSystemAudio>(3000)); };
    auto recorder = RecorderManagerProtocol::init(p);
    const std::string path = dir.file("switch.mkv");
    audio->startFlows();
    recorder->start(path, "");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return audio->micBuffers >= 100; }, std::chrono::seconds(60)));
    recorder->SwitchAudioSource(kAudioSourcePlugin);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return audio->micBuffers >= 200; }, std::chrono::seconds(60)));
    recorder->SwitchAudioSource(kAudioSourceKitNative);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return audio->micBuffers >= 300; }, std::chrono::seconds(60)));
    recorder->stop();
    audio->stopFlows();
    std::string pcm;
    ASSERT_TRUE(vrltest::runFfmpeg({"-i", path, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"}, &pcm));
    // Loud 100 ms blocks: the middle second only (the switch restarts the
    // audio clock, so the block count is not exact).
    int loud = 0, quiet = 0;
    for (size_t at = 0; at + 9600 <= pcm.size(); at += 9600) {
        int peak = 0;
        for (size_t k = at; k < at + 9600; k += 2) {
            int16_t v = 0;
            memcpy(&v, pcm.data() + k, 2);
            peak = std::max(peak, std::abs(static_cast<int>(v)));
        }
        (peak > 1500 ? loud : quiet)++;
    }
    EXPECT_GE(loud, 5);
    EXPECT_GE(quiet, 10);
}

TEST(RecorderManager, TheDetectedEntryForTheSourceGivesRateAndKeyFrameSpacing) {
    using P = RecorderCaptureParameter;
    struct Case {
        std::vector<P> passed;
        int rate;
        int wantRate, wantGop;
    } cases[] = {
        {{}, 24, 24, RecorderManager::kDefaultGop},                                   // empty list
        {{{1280, 720, 20, 300}, {1920, 1080, 15, 225}, {800, 600, 30, 450}}, 24, 15, 225},  // the source's entry
        {{{1280, 720, 20, 300}, {800, 600, 30, 450}}, 24, 24, 450},                  // none matches: the last
        {{{1920, 1080, 15, 225}, {1920, 1080, 10, 150}}, 24, 10, 150},               // searched from the end
        {{{1920, 1080, 15, 225}}, 0, 15, 225},                                        // no rate yet
    };
    for (const Case& c : cases) {
        int rate = c.rate;
        EXPECT_EQ(RecorderManager::chooseDetected(c.passed, OXVideoSize{1920, 1080}, rate), c.wantGop);
        EXPECT_EQ(rate, c.wantRate);
    }
}

TEST(RecorderManager, OutputSizesAndBitrates) {
    struct Case {
        OXVideoSize source;
        int preset;
        bool hw, lowEnd;
        OXVideoSize out;
    } cases[] = {
        {{1920, 1080}, 0, true, false, {1280, 720}},  {{1920, 1080}, 6, true, false, {1920, 1080}},
        {{1920, 1080}, 7, true, false, {1920, 1080}}, {{2880, 1800}, 0, true, false, {1152, 720}},
        {{640, 360}, 0, true, false, {640, 360}},     {{1920, 1080}, 0, true, true, {1280, 720}},
        {{1920, 1080}, 0, false, false, {720, 480}},  {{1366, 768}, 0, true, false, {1280, 720}},
    };
    for (const Case& c : cases) {
        auto recorder = std::make_shared<RecorderManager>(ports(nullptr, nullptr, c.hw, c.lowEnd));
        recorder->option(1.0f, 0, kFps, c.preset, VIDEO_CODEC_H264);
        OXVideoSize out{};
        ASSERT_TRUE(recorder->GetVideoSize(true, c.source, out));
        EXPECT_EQ(out.width, c.out.width) << c.source.width << "x" << c.source.height << " preset " << c.preset;
        EXPECT_EQ(out.height, c.out.height) << c.source.width << "x" << c.source.height << " preset " << c.preset;
    }
    EXPECT_EQ(RecorderManager::minimumBitrate({640, 480}), 655360);
    EXPECT_EQ(RecorderManager::minimumBitrate({1280, 720}), 1048576);
    EXPECT_EQ(RecorderManager::minimumBitrate({1920, 1080}), 2097152);
    EXPECT_EQ(RecorderManager::minimumBitrate({3840, 2160}), 3145728);
    EXPECT_EQ(RecorderManager::minimumBitrate({7680, 4320}), 2097152);
}

// A flash and a beep at the same wall-clock moments, once a second: in the
// file, each flash's first frame and each beep's first sample lie within
// 40 ms of each other; also when the microphone's flow loses 30 ms after each
// beep, which would otherwise put every later beep that much earlier, and when
// it hands each beep over 300 ms late.
TEST(RecorderManager, FlashAndBeepStayTogether) {
    static constexpr int64_t kFlashBeepRecordMs = 9200;
    struct Case {
        const char* name;
        bool lose;
        bool stall;
    } cases[] = {{"every buffer delivered", false, false},
                 {"30 ms lost after each beep", true, false},
                 {"each beep held back 300 ms", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::TestDataDir dir;
        auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
        auto audio = std::make_shared<FakeAudio>();
        const int64_t epoch = vrl::KitClock::wallMs();
        auto on = [epoch](int64_t t) { return t >= epoch && (t - epoch) % 1000 >= 500 && (t - epoch) % 1000 < 700; };
        capture->flash = on;
        audio->beep = on;
        if (c.lose)
            audio->lose = [epoch](int64_t t) { return t >= epoch && (t - epoch) % 1000 >= 750 && (t - epoch) % 1000 < 780; };
        if (c.stall)
            audio->hold = [epoch](int64_t t) { return t >= epoch && (t - epoch) % 1000 >= 450 && (t - epoch) % 1000 < 750; };
        auto recorder = RecorderManagerProtocol::init(ports(capture, audio));
        const std::string path = dir.file("av.mkv");
        audio->startFlows();
        recorder->start(path, "");
        // Counted from the start's return: under the thread checker a starved
        // start takes seconds (its rings are large), and the file holds the
        // microphone's audio only from then on.
        const int64_t started = vrl::KitClock::wallMs();
        ASSERT_TRUE(vrl::test::waitUntil([&] { return vrl::KitClock::wallMs() - started >= kFlashBeepRecordMs; },
                                         std::chrono::seconds(60)));
        recorder->stop();
        audio->stopFlows();

        const std::vector<double> skews = recordingcheck::flashBeepSkews(path);
        for (double skew : skews) EXPECT_LE(std::fabs(skew), 0.040);
        EXPECT_GE(skews.size(), 3u);
    }
}

// New ports (another call's engine) are taken by the next start: the
// recording that runs keeps observing the engine it started with, and its
// stop lets go of that one.
TEST(RecorderManager, NewPortsTakeEffectAtTheNextStart) {
    vrltest::TestDataDir dir;
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
    auto first = std::make_shared<FakeAudio>();
    auto second = std::make_shared<FakeAudio>();
    auto recorder = std::static_pointer_cast<RecorderManager>(RecorderManagerProtocol::init(ports(capture, first)));
    recorder->start(dir.file("first.mkv"), "");
    ASSERT_TRUE(recorder->isStarted());
    recorder->usePortsFromNextStart(ports(capture, second));
    EXPECT_TRUE(first->observed());
    EXPECT_FALSE(second->observed());
    recorder->stop();
    EXPECT_FALSE(first->observed());
    EXPECT_FALSE(second->observed());
    recorder->start(dir.file("second.mkv"), "");
    ASSERT_TRUE(recorder->isStarted());
    EXPECT_FALSE(first->observed());
    EXPECT_TRUE(second->observed());
    recorder->stop();
    EXPECT_FALSE(second->observed());
}

// The recorder is a grab controller that excludes no window: through the
// grab protocol the exclusion operations answer false, and a source can be
// selected only once start has made the capture.
TEST(RecorderManager, AsAGrabControllerItExcludesNothingAndSelectsOnceStarted) {
    vrltest::TestDataDir dir;
    auto capture = std::make_shared<FakeCapture>(OXVideoSize{320, 240});
    auto audio = std::make_shared<FakeAudio>();
    const auto recorder = RecorderManagerProtocol::init(ports(capture, audio));
    ScreenGrabProtocol& grab = *recorder;
    EXPECT_FALSE(grab.SetExcludeWindows({1, 2}, {true, false}));
    EXPECT_FALSE(grab.AddExcludeWindow(1, true));
    EXPECT_FALSE(grab.RemoveExcludeWindow(1));
    EXPECT_FALSE(grab.ClearExcludeWindows());
    EXPECT_FALSE(grab.SelectScreen(0));
    EXPECT_FALSE(grab.SelectWindow(1));
    recorder->start(dir.file("grab.mkv"), "");
    ASSERT_TRUE(recorder->isStarted());
    EXPECT_TRUE(grab.SelectScreen(0));
    EXPECT_TRUE(grab.SelectWindow(1));
    EXPECT_FALSE(grab.AddExcludeWindow(1, true));
    recorder->stop();
}
