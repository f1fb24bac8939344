#pragma once
// Audio engines on media sessions, each on the memory back-end: kit A's
// microphone plays tone bursts and speech; kit B's speaker output is
// analysed: tone frequency, per-burst mouth-to-ear latency, speech envelope
// correlation after alignment, continuity and the stall time B's receive
// session reports. Both kits run in this process over a seeded lossy link
// (runCall), or each in its own process over the test relay (the
// audio_call_kit program).
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"
#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"

namespace enginecall {

// Under the thread sanitizer the kits run several times slower than real
// time, and their devices stall whatever the kit does: the calls still run
// there for the races they can show, while what they sound like is judged
// in the other builds (the figures are printed in all of them).
constexpr bool kSoundJudged = !kThreadSanitizedBuild;

using sessiontest::FakeSessionLink;
using sessiontest::FakeSessionSocket;

constexpr int kRate = 48000;
constexpr int kPerMs = kRate / 1000;
constexpr double kToneHz = 440.0;
constexpr int kLeadMs = 1000;    // silence first: the first 500 ms are sent silent anyway
constexpr int kBursts = 6;
// Bursts a call must carry: all of them where the sound is judged. A starved
// receiver under the thread sanitizer plays seconds behind, and its jitter
// buffer drops its oldest frames or shortens the quiet between bursts while it
// catches up: there the bursts only have to come through.
constexpr int kLeastBurstsHeard = kSoundJudged ? kBursts : 1;
constexpr int kBurstMs = 200;
constexpr int kGapMs = 300;
constexpr int kSpeechGapMs = 500;
constexpr int16_t kToneAmp = 8000;
constexpr int kOnsetLevel = 1500;
constexpr long long kSid = 9090;
constexpr int kDeviceStartWaitMs = 20000;

struct Figures {
    double toneHz = 0;
    std::vector<double> latenciesMs;
    double medianMs = 0;
    double p99Ms = 0;
    double speechCorrelation = 0;
    // The clip's envelope judged in short windows, each aligned on its own
    // (see windowEnvelopeCorrelations): each window's correlation, in order,
    // and the median window's.
    std::vector<double> windowCorrelations;
    double windowedCorrelation = 0;
    double continuity = 0;  // share of 10 ms blocks inside the bursts that are not silent
    int stallMs = 0;
    int receivedMs = 0;
    // Frames the jitter buffer restored from FEC, concealed, repeated or
    // dropped, from its sequence log.
    int repaired = 0;
    int dropped = 0;
};

// A spoken sentence at 48 kHz mono from espeak-ng and sox, brought to a
// talking level (espeak-ng speaks softly); empty when either tool fails.
inline std::vector<int16_t> speech(const vrltest::TestDataDir& dir) {
    std::string out;
    if (vrltest::runCommand({"espeak-ng", "-w", dir.file("speech.wav"), "She sells sea shells by the sea shore."},
                            &out) != 0)
        return {};
    if (vrltest::runCommand({"sox", dir.file("speech.wav"), "-r", "48000", "-c", "1", "-b", "16", "-e",
                             "signed-integer", dir.file("speech.raw")},
                            &out) != 0)
        return {};
    const std::string raw = vrltest::readFile(dir.file("speech.raw"));
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    for (auto& s : pcm) s = static_cast<int16_t>(std::max(-32767, std::min(32767, s * 3)));
    return pcm;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
    return v[i];
}

inline std::vector<double> envelope(const int16_t* x, size_t n) {
    const size_t block = 10 * kPerMs;
    std::vector<double> e;
    for (size_t i = 0; i + block <= n; i += block) {
        double s = 0;
        for (size_t j = 0; j < block; ++j) s += static_cast<double>(x[i + j]) * x[i + j];
        e.push_back(std::sqrt(s / block));
    }
    return e;
}

inline double pearson(const std::vector<double>& a, const std::vector<double>& b, size_t offset) {
    const size_t n = std::min(a.size(), b.size() > offset ? b.size() - offset : 0);
    if (n < 10) return 0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i + offset];
    }
    ma /= n;
    mb /= n;
    double num = 0, da = 0, db = 0;
    for (size_t i = 0; i < n; ++i) {
        num += (a[i] - ma) * (b[i + offset] - mb);
        da += (a[i] - ma) * (a[i] - ma);
        db += (b[i + offset] - mb) * (b[i + offset] - mb);
    }
    return da > 0 && db > 0 ? num / std::sqrt(da * db) : 0;
}

// How faithfully the played clip follows the original's 10 ms envelope,
// judged in windows of kWindowBlocks blocks, each at its own best alignment
// near the previous window's: each window's correlation, in order. On a
// busy machine a late device period leaves the receiver a frame or two
// without data, and everything after that plays that much later; one
// alignment for the whole clip would then read a faithful copy as a poor
// one. A filter that gates or flattens the clip still fails most windows.
inline std::vector<double> windowEnvelopeCorrelations(const std::vector<double>& orig,
                                                      const std::vector<int16_t>& played, long start) {
    constexpr size_t kWindowBlocks = 50;          // 500 ms
    constexpr long kSearchMs = 500;               // around the previous window's alignment
    const long block = 10 * kPerMs;
    // Sums of squares, so that a block's level at any sample offset is one
    // subtraction.
    std::vector<double> sums(played.size() + 1, 0.0);
    for (size_t i = 0; i < played.size(); ++i) sums[i + 1] = sums[i] + static_cast<double>(played[i]) * played[i];
    const auto heardAt = [&](long off, size_t blocks, std::vector<double>& out) {
        out.clear();
        if (off < 0 || static_cast<size_t>(off) + blocks * static_cast<size_t>(block) > played.size()) return false;
        for (size_t b = 0; b < blocks; ++b) {
            const size_t from = static_cast<size_t>(off) + b * static_cast<size_t>(block);
            out.push_back(std::sqrt((sums[from + static_cast<size_t>(block)] - sums[from]) / block));
        }
        return true;
    };
    std::vector<double> windows, heard;
    long drift = 0;
    for (size_t w = 0; w + kWindowBlocks <= orig.size(); w += kWindowBlocks) {
        const std::vector<double> part(orig.begin() + static_cast<long>(w),
                                       orig.begin() + static_cast<long>(w + kWindowBlocks));
        const long base = start + static_cast<long>(w) * block + drift;
        double best = 0;
        long bestShift = 0;
        for (long d = -kSearchMs * kPerMs; d <= kSearchMs * kPerMs; d += kPerMs) {
            if (!heardAt(base + d, kWindowBlocks, heard)) continue;
            const double c = pearson(part, heard, 0);
            if (c > best) {
                best = c;
                bestShift = d;
            }
        }
        drift += bestShift;
        windows.push_back(best);
    }
    return windows;
}

// Frames the jitter buffer restored from FEC, concealed or repeated, from
// its sequence log.
inline int repairedFrames(VRLJitterBuffer& jitter) {
    int n = 0;
    const int16_t last = jitter.lastSeq();
    for (int16_t q = 1; q > 0 && q <= last; ++q) {
        const int8_t c = jitter.seqCode(q);
        if (c >= VRLJitterBuffer::kSeqFec && c < VRLJitterBuffer::kSeqLongWaits) ++n;
    }
    return n;
}

// Sequence numbers the jitter buffer passed over without playing them (lost
// frames it jumped, a gap inside a deep queue among them), from the first
// one its log holds to the last one played.
inline int skippedFrames(VRLJitterBuffer& jitter) {
    int n = 0;
    bool started = false;
    const int16_t last = jitter.lastSeq();
    for (int16_t q = 1; q > 0 && q < last; ++q) {
        const int8_t c = jitter.seqCode(q);
        started = started || c != VRLJitterBuffer::kSeqNone;
        if (started && c == VRLJitterBuffer::kSeqNone) ++n;
    }
    return n;
}

struct Kit {
    Kit(long long uid, std::shared_ptr<VRLSessionSocket> socket, std::shared_ptr<VRLMetrix> metrix,
        std::shared_ptr<OXMemoryAudioScript> s)
        : member(uid, kSid, std::move(socket), std::move(metrix)), script(std::move(s)) {
        member.session->init();
        engine->deviceTable = getMemoryOXAudioDeviceCImplForTesting();
        engine->callMode = 1;
        engine->deviceManager = manager;
    }
    void start() {
        OXMemoryAudioDevice::setNextScriptForTesting(script);
        engine->setTransportSession(member.session);
        engine->Start();
    }
    // Wall ms of the device's first period (sample 0 of its capture and of
    // its playout); 0 until the device has delivered its first frame.
    int64_t deviceStartWallMs() {
        const bool running = script->waitFor([](const auto& r) { return r.captureFrames + r.playoutRequests > 0; },
                                             kDeviceStartWaitMs);
        return running ? script->startWallMs.load() : 0;
    }
    sessiontest::Member member;
    std::shared_ptr<OXMemoryAudioScript> script;
    std::shared_ptr<vrltest::FakeDeviceManager> manager = std::make_shared<vrltest::FakeDeviceManager>();
    std::shared_ptr<VRLAudioEngine> engine = VRLAudioEngine::init();
};

// Kit A's microphone: lead silence, tone bursts, a gap, the speech and a
// tail of silence.
struct MicPlan {
    std::vector<int16_t> pcm;
    std::vector<int64_t> burstStartMs;
    size_t speechAt = 0;  // sample where the speech starts
};

inline MicPlan buildMic(const std::vector<int16_t>& speech, int bursts = kBursts) {
    MicPlan p;
    p.pcm.assign(static_cast<size_t>(kLeadMs * kPerMs), 0);
    for (int b = 0; b < bursts; ++b) {
        p.burstStartMs.push_back(static_cast<int64_t>(p.pcm.size() / kPerMs));
        for (int i = 0; i < kBurstMs * kPerMs; ++i)
            p.pcm.push_back(static_cast<int16_t>(kToneAmp * std::sin(2 * M_PI * kToneHz * i / kRate)));
        p.pcm.insert(p.pcm.end(), static_cast<size_t>(kGapMs * kPerMs), 0);
    }
    p.pcm.insert(p.pcm.end(), static_cast<size_t>(kSpeechGapMs * kPerMs), 0);
    p.speechAt = p.pcm.size();
    p.pcm.insert(p.pcm.end(), speech.begin(), speech.end());
    p.pcm.insert(p.pcm.end(), static_cast<size_t>(kSpeechGapMs * kPerMs), 0);
    return p;
}

// Kit B's playout against kit A's microphone. `shiftMs` is A's device start
// minus B's on the wall clock: B's sample i was played at B's start + i /
// kPerMs, A's sample j was captured at A's start + j / kPerMs.
inline Figures analyse(const std::vector<int16_t>& played, double shiftMs, const MicPlan& plan,
                       const std::vector<int16_t>& speech) {
    Figures f;
    size_t search = 0;
    std::vector<size_t> onsets;
    for (size_t burst = 0; burst < plan.burstStartMs.size(); ++burst) {
        // The burst must be preceded by at least 100 ms of quiet.
        size_t quiet = 0, found = 0;
        for (size_t i = search; i < played.size(); ++i) {
            if (std::abs(played[i]) > kOnsetLevel) {
                if (quiet >= static_cast<size_t>(100 * kPerMs)) {
                    found = i;
                    break;
                }
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        if (found == 0) break;
        onsets.push_back(found);
        const double latency = static_cast<double>(found) / kPerMs - shiftMs -
                               static_cast<double>(plan.burstStartMs[burst]);
        f.latenciesMs.push_back(latency);
        search = found + static_cast<size_t>(kBurstMs * kPerMs);
    }
    f.medianMs = percentile(f.latenciesMs, 0.5);
    f.p99Ms = percentile(f.latenciesMs, 0.99);

    // Frequency per burst from the median period between rising zero
    // crossings, interpolated between samples: a concealed or waiting block
    // inside a burst lengthens a few periods but not the pitch the call
    // carried (continuity below counts such blocks).
    // The call's pitch is the median over the bursts: one burst that a
    // concealment turned to noise must not pull a mean off the tone.
    std::vector<double> burstHz;
    int blocks = 0, live = 0;
    const size_t edge = static_cast<size_t>(40 * kPerMs);
    for (size_t o : onsets) {
        const size_t from = o + edge, to = std::min(played.size(), o + static_cast<size_t>(kBurstMs * kPerMs) - edge);
        std::vector<double> periods;
        double last = -1;
        for (size_t i = from + 1; i < to; ++i) {
            if (played[i - 1] < 0 && played[i] >= 0) {
                const double frac = -static_cast<double>(played[i - 1]) / (played[i] - played[i - 1]);
                const double t = static_cast<double>(i - 1) + frac;
                if (last >= 0) periods.push_back(t - last);
                last = t;
            }
        }
        if (!periods.empty()) {
            std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2), periods.end());
            burstHz.push_back(kRate / periods[periods.size() / 2]);
        }
        // Continuity: the burst's 10 ms blocks that are not silent.
        const size_t end = std::min(played.size(), o + static_cast<size_t>(kBurstMs * kPerMs));
        for (size_t i = o; i + 10 * kPerMs <= end; i += 10 * kPerMs) {
            ++blocks;
            int peak = 0;
            for (size_t j = i; j < i + 10 * kPerMs; ++j) peak = std::max(peak, std::abs(static_cast<int>(played[j])));
            if (peak > kOnsetLevel / 4) ++live;
        }
    }
    f.toneHz = burstHz.empty() ? 0 : percentile(burstHz, 0.5);
    f.continuity = blocks > 0 ? static_cast<double>(live) / blocks : 0;

    // Speech: envelope correlation around the alignment the last burst
    // gives. The speech follows it on A's microphone by a fixed time; on a
    // busy machine the two devices' sample clocks drift from the wall clock
    // over the call by more than the search window, so neither the wall-clock
    // shift nor the median latency over all bursts places it. The heard
    // envelope's blocks start at the very sample that alignment gives (a
    // steady tone's 10 ms envelope changes with the block's phase, so
    // whole-block steps would understate a faithful copy).
    if (!speech.empty() && !onsets.empty()) {
        const auto orig = envelope(speech.data(), speech.size());
        const size_t lastBurst = onsets.size() - 1;
        const double expectedMs = static_cast<double>(onsets[lastBurst]) / kPerMs +
                                  static_cast<double>(plan.speechAt) / kPerMs -
                                  static_cast<double>(plan.burstStartMs[lastBurst]);
        const long center = static_cast<long>(expectedMs * kPerMs);
        const long block = 10 * kPerMs;
        long bestOff = center;
        for (long d = -50; d <= 50; ++d) {
            const long off = center + d * block;
            if (off < 0 || static_cast<size_t>(off) >= played.size()) continue;
            const auto heard = envelope(played.data() + off, played.size() - static_cast<size_t>(off));
            const double c = pearson(orig, heard, 0);
            if (c > f.speechCorrelation) {
                f.speechCorrelation = c;
                bestOff = off;
            }
        }
        f.windowCorrelations = windowEnvelopeCorrelations(orig, played, bestOff);
        f.windowedCorrelation = percentile(f.windowCorrelations, 0.5);
    }
    return f;
}

// Music the other tests never play: a plucked melody of harmonic notes over
// a quiet sustained chord, the kind of steady tone a speech noise gate takes
// for noise. The notes differ in length and strength and their pattern never
// repeats: were all notes one length, the envelope would repeat every note,
// and a window that a late device period shifted would match one note away
// about as well as where it belongs, so that the window-by-window alignment
// walked off the clip for good.
inline std::vector<int16_t> musicClip() {
    struct Note {
        double hz;
        int ms;
        double amp;
    };
    constexpr Note kMelody[] = {
        {262, 250, 7000}, {330, 125, 4500}, {392, 375, 6000}, {523, 250, 3500}, {494, 500, 7000},
        {392, 125, 5000}, {440, 125, 3000}, {349, 375, 7000}, {294, 250, 4000}, {370, 500, 6500},
        {440, 125, 5500}, {587, 250, 3000}, {523, 375, 7000}, {392, 125, 4000}, {330, 500, 5500},
        {262, 250, 3500}, {494, 125, 7000}, {440, 375, 4500}, {349, 250, 6000}, {294, 500, 3000},
        {392, 250, 7000},
    };
    constexpr double kPadHz[] = {131, 165, 196};
    constexpr double kPadAmp = 1500, kDecayPerS = 5;
    std::vector<int16_t> pcm;
    size_t at = 0;
    for (const Note& note : kMelody) {
        const size_t n = static_cast<size_t>(note.ms * kPerMs);
        for (size_t k = 0; k < n; ++k, ++at) {
            const double t = static_cast<double>(at) / kRate;
            const double inNote = static_cast<double>(k) / kRate;
            double v = 0;
            for (double p : kPadHz) v += kPadAmp * std::sin(2 * M_PI * p * t);
            const double env = std::exp(-kDecayPerS * inNote);
            for (int h = 1; h <= 4; ++h) v += note.amp * env * std::sin(2 * M_PI * h * note.hz * t) / h;
            pcm.push_back(static_cast<int16_t>(std::max(-32767.0, std::min(32767.0, v))));
        }
    }
    return pcm;
}

// Settings of kit A's engine: before its start (filter configuration) and
// once it runs (its capture session).
struct SenderSetup {
    std::function<void(VRLAudioEngine&)> beforeStart;
    std::function<void(VRLAudioEngine&)> afterStart;
};

// Runs one call in this process over the in-process lossy link; speech may
// be empty (any clip goes where the speech goes).
inline Figures runCall(double loss, unsigned seed, const std::vector<int16_t>& speech,
                       const SenderSetup& setup = {}) {
    // With TZ unset glibc re-reads the zone (free, strdup) on every mktime
    // of the logger under a lock TSan cannot see; a set TZ keeps it still.
    setenv("TZ", "UTC", 0);
    tzset();
    VRLDispatch::sharedInst().init(2);
    const MicPlan plan = buildMic(speech);
    auto scriptA = std::make_shared<OXMemoryAudioScript>();
    scriptA->capture = plan.pcm;
    auto scriptB = std::make_shared<OXMemoryAudioScript>();
    scriptB->capture.assign(static_cast<size_t>(10 * kPerMs), 0);
    scriptB->loopCapture = true;

    FakeSessionLink link(loss, seed);
    link.socket(0)->keepSent = false;
    link.socket(1)->keepSent = false;
    Kit a(1, link.socket(0), nullptr, scriptA);
    Kit b(2, link.socket(1), nullptr, scriptB);
    if (setup.beforeStart) setup.beforeStart(*a.engine);
    b.start();
    a.start();
    if (setup.afterStart) setup.afterStart(*a.engine);
    // B's playout must cover A's whole script plus a generous delay.
    const size_t want = plan.pcm.size() + static_cast<size_t>(1500 * kPerMs);
    scriptB->waitFor([want](const auto& r) { return r.played.size() >= want; },
                     static_cast<int>(plan.pcm.size() / kPerMs) + 20000);
    Figures sessionFigures;
    if (auto in = b.engine->receiveSessionOf(1)) {
        sessionFigures.stallMs = in->getStallMsForTesting();
        sessionFigures.receivedMs = in->getReceivedMsForTesting();
        sessionFigures.repaired = repairedFrames(in->jitter());
    }
    b.engine->Stop();
    a.engine->Stop();
    const std::vector<int16_t> played = scriptB->snapshot().played;
    Figures f = analyse(played, static_cast<double>(a.deviceStartWallMs() - b.deviceStartWallMs()), plan, speech);
    f.stallMs = sessionFigures.stallMs;
    f.receivedMs = sessionFigures.receivedMs;
    f.repaired = sessionFigures.repaired;
    f.dropped = link.dropped.load();
    return f;
}

}  // namespace enginecall
