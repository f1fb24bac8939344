// A recording made by the kit's own parts: the screen of a private Xvfb
// through the screen capture, and the audio engine of kit A in a call with
// kit B (both in this process over the in-process link). A's microphone
// beeps and the screen flashes white at the same moments, once a second;
// B's microphone carries a quiet steady tone that A plays out and the
// recorder mixes in. Ten seconds into MP4, MKV and FLV each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/assembly/RecorderKitPorts.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/OXKit/recording/RecordEvents.h"
#include "tests/OXKit/recording/RecordedFileChecks.h"
#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;
constexpr int kPeriodMs = 1000;
constexpr int kBeepMs = 200;
constexpr double kBeepHz = 440.0;
constexpr int16_t kBeepAmp = 8000;
constexpr double kCallToneHz = 660.0;
constexpr int16_t kCallToneAmp = 1500;
constexpr int kRecordMs = 10000;
// Images a recording of kRecordMs holds at the least: two a second.
constexpr int kLeastImages = 20;
constexpr double kMaxSkewSeconds = 0.040;
// Generous: a busy machine slows the call's set-up and the encoders.
constexpr auto kWait = std::chrono::seconds(120);

// One period of A's microphone: a beep, then silence.
std::vector<int16_t> beepPeriod() {
    std::vector<int16_t> pcm(static_cast<size_t>(kPeriodMs * enginecall::kPerMs), 0);
    for (int i = 0; i < kBeepMs * enginecall::kPerMs; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<int16_t>(kBeepAmp * std::sin(2 * M_PI * kBeepHz * i / enginecall::kRate));
    return pcm;
}

std::vector<int16_t> callTone() {
    std::vector<int16_t> pcm(static_cast<size_t>(kPeriodMs * enginecall::kPerMs));
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(kCallToneAmp * std::sin(2 * M_PI * kCallToneHz * static_cast<double>(i) / enginecall::kRate));
    return pcm;
}

// Turns the screen white at each beep's start (A's device start plus whole
// periods) and black again when the beep ends, until stopped.
class Flasher {
public:
    Flasher(vrltest::XTestClient& client, unsigned long window, int64_t first_wall_ms)
        : thread_([this, &client, window, first_wall_ms] {
              for (int64_t at = first_wall_ms; !stop_; at += kPeriodMs) {
                  if (!sleepUntil(at)) break;
                  client.Do("fill " + std::to_string(window) + " ffffff");
                  if (!sleepUntil(at + kBeepMs)) break;
                  client.Do("fill " + std::to_string(window) + " 000000");
              }
          }) {}
    ~Flasher() {
        stop_ = true;
        thread_.join();
    }

private:
    bool sleepUntil(int64_t wall_ms) {
        while (!stop_) {
            const int64_t left = wall_ms - vrl::KitClock::wallMs();
            if (left <= 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 5)));
        }
        return false;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class QuietMachineWithHardwareH264 {
public:
    QuietMachineWithHardwareH264() {
        VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(kQuietCpuPercent);
        ScreenCaptureImpl::SetHardwareEncodeQuery([](int category) { return category == VIDEO_CODEC_H264; });
    }
    ~QuietMachineWithHardwareH264() {
        ScreenCaptureImpl::SetHardwareEncodeQuery(nullptr);
        VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(kNoOverride);
    }

private:
    static constexpr float kQuietCpuPercent = 20.0f;
    static constexpr float kNoOverride = -1.0f;
};

OXDefAudioFilterConfig filtersOff() {
    OXDefAudioFilterConfig off;
    off.aec = false;
    off.agc = false;
    off.denoiseLevel = -1;
    return off;
}

}  // namespace

TEST(RecordingInACall, ScreenAndCallAudioIntoEachContainer) {
    vrltest::TestXServer server(kScreenWidth, kScreenHeight);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    // The capture lowers its rate on a busy machine and without hardware
    // H.264: a quiet machine with it keeps the recording's rate for the
    // flashes to be timed.
    QuietMachineWithHardwareH264 quiet;
    vrltest::XTestClient client;
    const unsigned long window = client.Window(0, 0, kScreenWidth, kScreenHeight, "000000", "flash");
    vrltest::TestDataDir dir;

    setenv("TZ", "UTC", 0);
    tzset();
    VRLDispatch::sharedInst().init(2);
    auto scriptA = std::make_shared<OXMemoryAudioScript>();
    scriptA->capture = beepPeriod();
    scriptA->loopCapture = true;
    auto scriptB = std::make_shared<OXMemoryAudioScript>();
    scriptB->capture = callTone();
    scriptB->loopCapture = true;
    enginecall::FakeSessionLink link(0.0, 7);
    link.socket(0)->keepSent = false;
    link.socket(1)->keepSent = false;
    enginecall::Kit a(1, link.socket(0), nullptr, scriptA);
    enginecall::Kit b(2, link.socket(1), nullptr, scriptB);
    // The timing is measured, not the filters: a noise suppressor takes a
    // steady tone for noise, and the echo canceller would work on the beep.
    a.engine->setDefaultAudioFilterConfig(filtersOff());
    b.engine->setDefaultAudioFilterConfig(filtersOff());
    // The engines stop on every way out of the test, before the kits go.
    struct StopEngines {
        enginecall::Kit& a;
        enginecall::Kit& b;
        ~StopEngines() {
            b.engine->Stop();
            a.engine->Stop();
        }
    } stopEngines{a, b};
    b.start();
    a.start();
    // A steady tone is what the speech encoder saves bits on; B sends it as
    // music.
    if (auto out = b.engine->captureSession()) out->setMusicMode(true);
    const int64_t deviceStart = a.deviceStartWallMs();
    ASSERT_GT(deviceStart, 0) << "kit A's device never ran";
    ASSERT_GT(b.deviceStartWallMs(), 0) << "kit B's device never ran";
    // B's tone is heard at A before the first recording starts.
    ASSERT_TRUE(scriptA->waitFor(
        [&](const auto& r) {
            for (size_t i = r.played.size() > 4800 ? r.played.size() - 4800 : 0; i < r.played.size(); ++i)
                if (std::abs(r.played[i]) > kCallToneAmp / 2) return true;
            return false;
        },
        static_cast<int>(std::chrono::milliseconds(kWait).count())));
    const int64_t nextPeriod = deviceStart + ((vrl::KitClock::wallMs() - deviceStart) / kPeriodMs + 1) * kPeriodMs;
    Flasher flasher(client, window, nextPeriod);

    auto recorder = RecorderManagerProtocol::init(RecorderKitPorts::forAudioEngine(a.engine));
    auto delegate = std::make_shared<recordtest::RecordEvents>();
    recorder->addDelegate(delegate);
    std::vector<double> allSkews;
    vrltest::LogCapture log;
    for (const char* ext : {"mp4", "mkv", "flv"}) {
        SCOPED_TRACE(ext);
        const std::string path = dir.file(std::string("call.") + ext);
        log.clear();
        recorder->start(path, "");
        ASSERT_TRUE(recorder->isStarted());
        // Counted from the start's return, which a starved machine under the
        // thread checker can hold up for seconds.
        const int64_t began = vrl::KitClock::wallMs();
        ASSERT_TRUE(vrl::test::waitUntil([&] { return vrl::KitClock::wallMs() - began >= kRecordMs; }, kWait));
        recorder->stop();
        EXPECT_EQ(delegate->take(), (std::vector<std::string>{"state 1", "finished 3 " + path}));
        // A microphone that stalled on a starved machine hands the buffers it
        // held back over in a burst, each stamped when it came: the recorder
        // fills the jump with silence and then keeps the late stamps within
        // its drop margin, so how far the sound trails the picture after that
        // depends on the stall, not on the recorder (whose handling of such
        // stamps its own tests judge with made-up ones).
        const bool micStalled = log.contains("output need patch audio frame") ||
                                log.contains("of microphone audio lost on the way") ||
                                log.contains("the audio clock starts again");

        const auto packets = recordingcheck::expectWholeRecording(path);
        const double duration = std::atof(
            vrltest::runFfprobe({"-show_entries", "format=duration", "-of", "csv=p=0", path}).c_str());
        std::printf("RECORDING-IN-CALL %s audio_packets=%d video_packets=%d duration=%.2fs size=%s\n", ext,
                    packets.first, packets.second, duration,
                    vrltest::runFfprobe({"-show_entries", "stream=width,height", "-select_streams", "v", "-of",
                                         "csv=p=0:s=x", path})
                        .c_str());
        // Under the thread sanitizer the devices stall and the capture slows
        // (a starved pair of cores has given one or two images a second): the figures
        // are printed there, judged in the other builds.
        EXPECT_GT(packets.second, enginecall::kSoundJudged ? kLeastImages : 0);
        if (enginecall::kSoundJudged) {
            EXPECT_GT(duration, 8.0);
            EXPECT_GT(packets.first, 300);  // about 47 AAC frames a second
        }

        // B's tone, mixed in from A's playout, lies under the beeps.
        std::string pcm;
        ASSERT_TRUE(vrltest::runFfmpeg({"-i", path, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"}, &pcm));
        // 10 ms blocks between the beeps that carry the tone.
        int between = 0, heard = 0;
        constexpr size_t kBlock = 10 * enginecall::kPerMs;
        for (size_t at = 0; (at + kBlock) * 2 <= pcm.size(); at += kBlock) {
            double energy = 0;
            int peak = 0;
            for (size_t i = at; i < at + kBlock; ++i) {
                int16_t v = 0;
                std::memcpy(&v, pcm.data() + i * 2, 2);
                energy += static_cast<double>(v) * v;
                peak = std::max(peak, std::abs(static_cast<int>(v)));
            }
            if (peak >= recordingcheck::kBeepLevel) continue;
            ++between;
            if (std::sqrt(energy / kBlock) > kCallToneAmp / 4) ++heard;
        }
        // Printed, not judged: how much of B's tone the call carries to A is
        // the call's matter (A's own playout is printed at the end beside it).
        std::printf("RECORDING-IN-CALL %s call tone in %d of %d blocks between the beeps\n", ext, heard, between);

        // The median pair: a flash the busy machine drew late, or a
        // microphone buffer its audio flow dropped, moves single pairs.
        const std::vector<double> skews = recordingcheck::flashBeepSkews(path);
        if (skews.empty()) {
            if (enginecall::kSoundJudged) ADD_FAILURE() << "no flash met a beep";
            continue;
        }
        if (enginecall::kSoundJudged) {
            EXPECT_GE(skews.size(), 5u);
        }
        std::vector<double> sizes;
        for (double skew : skews) sizes.push_back(std::fabs(skew));
        std::nth_element(sizes.begin(), sizes.begin() + static_cast<long>(sizes.size() / 2), sizes.end());
        std::printf("RECORDING-IN-CALL %s median skew %.0f ms%s\n", ext, 1000 * sizes[sizes.size() / 2],
                    micStalled ? " (the microphone stalled: not judged)" : "");
        if (enginecall::kSoundJudged && !micStalled) {
            EXPECT_LE(sizes[sizes.size() / 2], kMaxSkewSeconds);
        }
        allSkews.insert(allSkews.end(), skews.begin(), skews.end());
    }
    if (!allSkews.empty()) {
        double worst = 0, sum = 0;
        for (double s : allSkews) {
            worst = std::max(worst, std::fabs(s));
            sum += s;
        }
        std::printf("RECORDING-IN-CALL skew mean=%+.1fms worst=%.1fms pairs=%zu\n",
                    1000 * sum / static_cast<double>(allSkews.size()), 1000 * worst, allSkews.size());
    }
    // What A played, for telling a recording fault from a quiet call.
    const std::vector<int16_t> playedA = scriptA->snapshot().played;
    int played = 0, toned = 0;
    constexpr size_t kBlock = 10 * enginecall::kPerMs;
    for (size_t at = 0; at + kBlock <= playedA.size(); at += kBlock) {
        double energy = 0;
        for (size_t i = at; i < at + kBlock; ++i) energy += static_cast<double>(playedA[i]) * playedA[i];
        ++played;
        if (std::sqrt(energy / kBlock) > kCallToneAmp / 4) ++toned;
    }
    std::printf("RECORDING-IN-CALL kit A played the call tone in %d of %d blocks\n", toned, played);
}
