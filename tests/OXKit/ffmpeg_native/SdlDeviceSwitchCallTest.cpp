// A call's audio across device switches made mid-call through the kit's
// device manager: two kits in two processes on the kit's device composition
// over a private sound server. Kit A's two microphones hear two tones;
// kit B plays the call to one of two null sinks, both recorded from their
// monitors and placed on one clock. B's speaker flips between the sinks,
// then A's microphone between its two sources. After each switch the call's
// audio must come back on the new device; the longest silence around each
// switch (the gap) is printed, not judged.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/OXKit/ffmpeg_native/PulseMouthEar.h"
#include "tests/support/CallKitProtocol.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRate = 48000;
constexpr int kBlockMs = 10;
// Both tones fall on exact bins of a 10 ms block, so a block tells them apart.
constexpr double kToneOneHz = 400.0;
constexpr double kToneTwoHz = 1000.0;
constexpr double kToneAmp = 8000.0;
// Each tone swells between its full amplitude and a quarter of it at a
// syllable's pace. A tone of steady level is what the sender's encoder (with
// its discontinuous transmission) takes for background noise: once the
// sender's gain control stops moving, about a second later it sends only
// comfort-noise updates and the receiver plays a murmur under the sound
// threshold until the sender's next device restart. The swell keeps the
// tones speech-like for it without a quiet block (the trough is far above
// kSoundRms) and without blurring a 10 ms block's tone.
constexpr double kSwellHz = 4.0;
constexpr double kSwellTrough = 0.25;
// One pass of a mouth's tone; it is played again until the mouths stop, so
// a slow run never outlasts its tones.
constexpr int kMouthSeconds = 60;
// A block is sound above this RMS; its tone is the bin with this much more power.
constexpr double kSoundRms = 300.0;
constexpr double kToneDominance = 4.0;
// After a device comes back, its sound must have lasted this long before
// the next switch, so each gap's window is whole.
constexpr double kSettledMs = 1500.0;
// How far before a switch the silence that ends after it may have begun.
constexpr double kLookBackMs = 1000.0;
constexpr milliseconds kFirstSoundWait{60000};
constexpr milliseconds kResumeWait{30000};
constexpr seconds kKitReplyWait{20};

enum Tone { kNoTone = 0, kToneOne = 1, kToneTwo = 2 };

struct Block {
    double endMs;
    bool sound;
    Tone tone;
};

double binPower(const int16_t* x, size_t n, double hz) {
    const double w = 2.0 * M_PI * hz / kRate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

Block classify(const int16_t* x, size_t n, double endMs) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    const bool sound = n > 0 && std::sqrt(sum / static_cast<double>(n)) > kSoundRms;
    Tone tone = kNoTone;
    if (sound) {
        const double one = binPower(x, n, kToneOneHz), two = binPower(x, n, kToneTwoHz);
        if (one > kToneDominance * two) tone = kToneOne;
        if (two > kToneDominance * one) tone = kToneTwo;
    }
    return {endMs, sound, tone};
}

// What each ear heard, block by block, as it comes.
class Timelines {
public:
    explicit Timelines(size_t ears) : blocks_(ears) {}

    vrltest::PulseMouthEar::BlockObserver observer(size_t ear) {
        return [this, ear](const int16_t* x, size_t n, double endMs) {
            const Block b = classify(x, n, endMs);
            std::lock_guard<std::mutex> lk(m_);
            blocks_[ear].push_back(b);
        };
    }
    // End of the first block of ear `ear` after `afterMs` that carries `tone`
    // (any sound for kNoTone) and comes after every sound of ear `other`
    // (none: -1); 0 when there is none yet.
    double firstAfter(size_t ear, double afterMs, Tone tone, int other = -1) const {
        std::lock_guard<std::mutex> lk(m_);
        double from = afterMs;
        if (other >= 0) {
            for (const Block& b : blocks_[static_cast<size_t>(other)])
                if (b.sound) from = std::max(from, b.endMs);
        }
        for (const Block& b : blocks_[ear])
            if (b.endMs > from && b.sound && (tone == kNoTone || b.tone == tone)) return b.endMs;
        return 0;
    }
    // End of the last block of `ear` carrying `tone` (any sound for kNoTone).
    double lastOf(size_t ear, Tone tone) const {
        std::lock_guard<std::mutex> lk(m_);
        double last = 0;
        for (const Block& b : blocks_[ear])
            if (b.sound && (tone == kNoTone || b.tone == tone)) last = b.endMs;
        return last;
    }
    // What `ear` heard after `fromMs`: its blocks, its sound by tone, and
    // its first and last sound relative to `fromMs` (a failed wait says
    // whether the device stayed silent or carried something else).
    std::string describe(size_t ear, double fromMs) const {
        std::lock_guard<std::mutex> lk(m_);
        int blocks = 0, sound = 0, one = 0, two = 0;
        double first = 0, last = 0, lastBlock = 0;
        for (const Block& b : blocks_[ear]) {
            if (b.endMs <= fromMs) continue;
            ++blocks;
            lastBlock = b.endMs - fromMs;
            if (!b.sound) continue;
            ++sound;
            one += b.tone == kToneOne ? 1 : 0;
            two += b.tone == kToneTwo ? 1 : 0;
            if (first == 0) first = b.endMs - fromMs;
            last = b.endMs - fromMs;
        }
        char text[256];
        std::snprintf(text, sizeof text,
                      "%d blocks up to %.0f ms, %d with sound (%d tone one, %d tone two), first %.0f ms, last %.0f ms",
                      blocks, lastBlock, sound, one, two, first, last);
        return text;
    }
    // The longest time in which no ear heard anything among the silences
    // that end after `fromMs` and within `toMs` (a silence may have begun
    // before `fromMs`, up to kLookBackMs).
    double longestSilenceMs(double fromMs, double toMs) const {
        std::vector<std::pair<double, double>> sound;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (const auto& ear : blocks_)
                for (const Block& b : ear)
                    if (b.sound && b.endMs > fromMs - kLookBackMs && b.endMs - kBlockMs < toMs)
                        sound.emplace_back(b.endMs - kBlockMs, b.endMs);
        }
        std::sort(sound.begin(), sound.end());
        double longest = 0;
        if (sound.empty()) return toMs - fromMs;
        double covered = sound.front().second;
        for (const auto& s : sound) {
            if (s.first > covered && s.first > fromMs) longest = std::max(longest, s.first - covered);
            covered = std::max(covered, s.second);
        }
        return longest;
    }

private:
    mutable std::mutex m_;
    std::vector<std::vector<Block>> blocks_;
};

double steadyMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<int16_t> tone(double hz, int seconds) {
    std::vector<int16_t> pcm(static_cast<size_t>(seconds) * kRate);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double swell = kSwellTrough + (1.0 - kSwellTrough) * 0.5 * (1.0 + std::sin(2.0 * M_PI * kSwellHz * t));
        pcm[i] = static_cast<int16_t>(kToneAmp * swell * std::sin(2.0 * M_PI * hz * t));
    }
    return pcm;
}

// The rest of the kit's next line marked "KIT-" + prefix; empty on time-out.
std::string kitLine(vrltest::ChildProcess& kit, const std::string& prefix, seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !kit.readLine(line, left)) return std::string();
        const auto at = line.find("KIT-" + prefix);
        if (at != std::string::npos) return line.substr(at + 4 + prefix.size());
    }
}

// Tones played into sinks until stopped (at the latest when this goes).
class Mouths {
public:
    Mouths() = default;
    ~Mouths() { stop(); }
    Mouths(const Mouths&) = delete;
    Mouths& operator=(const Mouths&) = delete;
    void play(const std::string& sink, double hz) {
        threads_.emplace_back(
            [this, sink, hz] {
                const auto pcm = tone(hz, kMouthSeconds);
                while (!stop_.load()) {
                    if (!vrltest::PulseMouthEar::play(sink, pcm, &stop_)) break;
                }
            });
    }
    void stop() {
        stop_.store(true);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct Switch {
    const char* kit;   // "A" or "B"
    const char* what;  // "speaker" or "mic"
    const char* device;
    // The speaker ear the call must come back on (B's speaker) and the tone
    // it must carry (A's microphone).
    size_t ear;
    Tone tone;
};

constexpr size_t kEarOne = 0;
constexpr size_t kEarTwo = 1;

TEST(SdlDeviceSwitchCall, AudioComesBackOnTheNewDeviceAfterEachSwitch) {
    if (!vrltest::PulseAudioServer::available()) GTEST_SKIP() << "pulseaudio tools missing";
    vrltest::PulseAudioServer pulse;
    ASSERT_TRUE(pulse.ready());
    // B's speakers, recorded; A's speaker, which nobody records; B's quiet
    // microphone, so neither kit's echo canceller sees the tones as echo;
    // A's second microphone ("KitSource" over the "kit_mic" sink is its first).
    ASSERT_GE(pulse.loadNullSink("spk_one", "SpeakerOne"), 0);
    ASSERT_GE(pulse.loadNullSink("spk_two", "SpeakerTwo"), 0);
    ASSERT_GE(pulse.loadNullSink("kit_spare", "KitSpare"), 0);
    ASSERT_TRUE(pulse.loadMicrophone("kit_quiet", "quiet_src", "QuietMic"));
    ASSERT_TRUE(pulse.loadMicrophone("mouth_two", "mic_two", "MicTwo"));
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok());
    const auto relay = service.relayAdd(1, true)[0];
    const std::string relayArg =
        "127.0.0.1:" + std::to_string(relay["port"].get<int>()) + "," + relay["pub"].get<std::string>();

    Timelines heard(2);
    vrltest::PulseMouthEar ears;
    ASSERT_TRUE(ears.startEar("spk_one.monitor", heard.observer(kEarOne)));
    ASSERT_TRUE(ears.startEar("spk_two.monitor", heard.observer(kEarTwo)));
    Mouths mouths;
    mouths.play("kit_mic", kToneOneHz);
    mouths.play("mouth_two", kToneTwoHz);

    vrltest::TestDataDir dirA, dirB;
    vrltest::ChildProcess b({VRL_SDL_CALL_KIT, "--uid", "2", "--peer", "1", "--relay", relayArg, "--data", dirB.path(),
                             "--mic", "QuietMic", "--speaker", "SpeakerOne"},
                            true);
    vrltest::ChildProcess a({VRL_SDL_CALL_KIT, "--uid", "1", "--peer", "2", "--relay", relayArg, "--data", dirA.path(),
                             "--mic", "KitSource", "--speaker", "KitSpare"},
                            true);
    const bool started =
        kitLine(b, "STARTED ", callkit::kStartWait) != "" && kitLine(a, "STARTED ", callkit::kStartWait) != "";
    // The call is up once B's first speaker carries A's first microphone.
    double settledAt = 0;
    const bool flowing = started && vrl::test::waitUntil(
                                        [&] {
                                            const double first = heard.firstAfter(kEarOne, 0, kToneOne);
                                            if (first == 0) return false;
                                            settledAt = first + kSettledMs;
                                            return heard.lastOf(kEarOne, kToneOne) >= settledAt;
                                        },
                                        kFirstSoundWait);
    ASSERT_TRUE(started);
    ASSERT_TRUE(flowing) << "the call's audio never reached B's speaker";
    std::printf("SDL-SWITCH before any switch: longest silence %.0f ms over %.0f ms\n",
                heard.longestSilenceMs(settledAt - kSettledMs, settledAt), kSettledMs);

    const Switch switches[] = {
        {"B", "speaker", "SpeakerTwo", kEarTwo, kToneOne}, {"B", "speaker", "SpeakerOne", kEarOne, kToneOne},
        {"B", "speaker", "SpeakerTwo", kEarTwo, kToneOne}, {"A", "mic", "MicTwo", kEarTwo, kToneTwo},
        {"A", "mic", "KitSource", kEarTwo, kToneOne},      {"A", "mic", "MicTwo", kEarTwo, kToneTwo},
    };
    std::vector<double> speakerGaps, micGaps;
    for (const Switch& s : switches) {
        SCOPED_TRACE(std::string(s.kit) + " " + s.what + " -> " + s.device);
        vrltest::ChildProcess& kit = std::string(s.kit) == "A" ? a : b;
        const double at = steadyMs();
        ASSERT_TRUE(kit.writeLine(std::string(s.what) + " " + s.device));
        ASSERT_EQ(kitLine(kit, "SELECTED ", kKitReplyWait), std::string(s.what) + " 1");
        // Back on the new device: a speaker switch is over once the new sink
        // sounds after the old one fell silent, a microphone switch once the
        // speaker carries the new microphone's tone.
        const bool isSpeaker = std::string(s.what) == "speaker";
        const int other = isSpeaker ? static_cast<int>(s.ear == kEarOne ? kEarTwo : kEarOne) : -1;
        double back = 0;
        const bool resumed = vrl::test::waitUntil(
            [&] {
                back = heard.firstAfter(s.ear, at, s.tone, other);
                return back != 0 && heard.lastOf(s.ear, s.tone) >= back + kSettledMs;
            },
            kResumeWait);
        ASSERT_TRUE(resumed) << "the call's audio did not come back on " << s.device
                             << "; after the selection SpeakerOne heard " << heard.describe(kEarOne, at)
                             << "; SpeakerTwo heard " << heard.describe(kEarTwo, at);
        const double gap = heard.longestSilenceMs(at, back + kSettledMs);
        (isSpeaker ? speakerGaps : micGaps).push_back(gap);
        std::printf("SDL-SWITCH %s %s -> %s: gap %.0f ms, back %.0f ms after the selection\n", s.kit, s.what, s.device,
                    gap, back - at);
        RecordProperty(std::string(s.what) + "_gap_ms", std::to_string(static_cast<int>(gap)));
    }
    mouths.stop();
    ears.stopEars();
    ::kill(a.pid(), SIGTERM);
    ::kill(b.pid(), SIGTERM);
    EXPECT_NE(kitLine(a, "STOPPED ", seconds(30)), "");
    EXPECT_NE(kitLine(b, "STOPPED ", seconds(30)), "");
    EXPECT_EQ(a.waitOrStop(milliseconds(30000)), 0);
    EXPECT_EQ(b.waitOrStop(milliseconds(30000)), 0);
    const auto worst = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf("SDL-SWITCH worst gap: speaker %.0f ms, microphone %.0f ms\n", worst(speakerGaps), worst(micGaps));
}

}  // namespace
