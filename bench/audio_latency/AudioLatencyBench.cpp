// The latency each stage of a 1:1 audio call adds, stage by stage:
//  - capture filters (echo canceller with gain control, noise suppressor)
//    and the Opus encoder + decoder: the lag of the output behind the input,
//    found by cross-correlation of a speech-like signal, in samples;
//  - the group of four frames: how long each frame waits in the send queue
//    before its group's packets leave, frames fed every frame period on the
//    settable clock;
//  - the jitter buffer, the receive ring and the mixer: groups arriving
//    every four frame periods at a receive session that the playout asks for
//    10 ms every 10 ms, on the settable clock, at 0 and 10 % loss of whole
//    groups' frames (what FEC could not repair); the time from a group's
//    arrival to the playout of each of its frames, and the empty-queue
//    repeats that move the level up by one frame each.
// Transport (send, relay, receive) is what the two-process call measures
// beyond these (tests/VRLKit/Audio/engine).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/Audio/VRLAudioSessionIn.h"
#include "VRLKit/Audio/VRLOpus.h"
#include "VRLSdwan/Queue/VRLAudioQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kRate = 48000;
constexpr int kPerMs = kRate / 1000;
constexpr int kFrameMs = 20;
constexpr int kFrame = kFrameMs * kPerMs;
constexpr int kSeconds = 4;
constexpr int kMaxLagMs = 60;
constexpr int kGroupFrames = 4;
constexpr int kDeviceMs = 10;
constexpr int kRepairPackets = 1;
constexpr int kCallMs = 20000;
constexpr int kStdoutErrorsOnly = 5;  // the table is the output

// Voiced, speech-like: a pitch glide with harmonics, a syllable envelope and
// a little noise.
std::vector<int16_t> speechLike() {
    std::vector<int16_t> v(static_cast<size_t>(kRate * kSeconds));
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 300);
    double phase = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase += 2 * M_PI * (120 + 40 * std::sin(2 * M_PI * 0.7 * t)) / kRate;
        double s = 0;
        for (int h = 1; h <= 5; ++h) s += std::sin(h * phase) / h;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        v[i] = static_cast<int16_t>(std::clamp(6000 * env * s + noise(rng), -32767.0, 32767.0));
    }
    return v;
}

// Lag (ms) at which `out` best matches `in`, skipping the first second.
double lagMs(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
    const size_t from = kRate, n = in.size() - from - kMaxLagMs * kPerMs;
    int best = 0;
    double bestC = -2;
    for (int lag = 0; lag <= kMaxLagMs * kPerMs; ++lag) {
        double num = 0, da = 0, db = 0;
        for (size_t i = from; i < from + n; i += 4) {
            const double a = in[i], b = out[i + static_cast<size_t>(lag)];
            num += a * b;
            da += a * a;
            db += b * b;
        }
        const double c = da > 0 && db > 0 ? num / std::sqrt(da * db) : 0;
        if (c > bestC) {
            bestC = c;
            best = lag;
        }
    }
    return static_cast<double>(best) / kPerMs;
}

std::vector<int16_t> throughFilter(VRLAudioFilterProtocol& f, std::vector<int16_t> pcm) {
    for (size_t i = 0; i + kFrame <= pcm.size(); i += kFrame)
        f.filterAudio(reinterpret_cast<char*>(pcm.data() + i), kFrame * 2);
    return pcm;
}

std::vector<int16_t> throughOpus(const std::vector<int16_t>& pcm, bool voice) {
    auto enc = VRLOpus::initWithSampleRate(kRate, kFrameMs);
    auto dec = VRLOpus::initWithSampleRate(kRate, kFrameMs);
    enc->setVoice(voice);
    std::vector<int16_t> out;
    std::vector<char> packet(kFrame);
    std::vector<int16_t> frame(kFrame * 6);
    for (size_t i = 0; i + kFrame <= pcm.size(); i += kFrame) {
        const int len = enc->encode(pcm.data() + i, packet.data(), kFrame);
        const int n = len > 0 ? dec->decode(packet.data(), frame.data(), len) : 0;
        out.insert(out.end(), frame.begin(), frame.begin() + std::max(n, 0));
    }
    out.resize(pcm.size());
    return out;
}

// Mean and largest wait of a frame in the send queue before its group leaves.
void groupWait(double& meanMs, double& maxMs) {
    vrl::ScopedManualClock clock;
    VRLAudioQueueOut q;
    std::vector<int64_t> made;
    double sum = 0;
    int n = 0;
    maxMs = 0;
    const uint8_t ctx[3] = {0x80, 0, 0};
    for (int seq = 1; seq <= 400; ++seq) {
        vrl::KitClock::advanceMsForTesting(kFrameMs);
        made.push_back(vrl::KitClock::steadyMs());
        const auto packets = q.groupAndRaptorAudioData(shared_const_buffer(std::string(60, 'x')),
                                                       shared_const_buffer(ctx, sizeof(ctx)), static_cast<short>(seq));
        if (packets.empty()) continue;
        for (int64_t t : made) {
            const double w = static_cast<double>(vrl::KitClock::steadyMs() - t);
            sum += w;
            maxMs = std::max(maxMs, w);
            ++n;
        }
        made.clear();
    }
    meanMs = n ? sum / n : 0;
}

struct ReceiveFigures {
    double firstMs = 0;    // group arrival to the playout of its first frame, at the start
    double medianMs = 0;   // the same over the call
    double lastMs = 0;     // at the end of the call
    int emptyRepeats = 0;  // frames handed out again on an empty queue
    int waits = 0;         // 10 ms requests answered while waiting
};

// Groups of four 20 ms frames arrive every 80 ms with up to `jitterMs` of
// random delay. Each group travels as four source packets and one repair
// packet, each lost with `lossPercent`; up to one lost packet is repaired
// within the group's own burst, beyond that the lost frames are gone.
ReceiveFigures receive(int jitterMs, int lossPercent) {
    vrl::ScopedManualClock clock;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, 7, nullptr);
    auto enc = VRLOpus::initWithSampleRate(kRate, kFrameMs);
    const auto pcm = speechLike();
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> jitter(0, std::max(jitterMs, 0));
    std::uniform_int_distribution<int> percent(0, 99);
    struct Pending {
        int64_t at;
        int seq;
        shared_const_buffer payload;
    };
    std::vector<Pending> pending;
    std::map<int, int64_t> arrival;  // seq -> arrival ms
    std::vector<double> waits;
    std::vector<char> packet(kFrame);
    const int groupMs = kGroupFrames * kFrameMs;
    ReceiveFigures f;
    int seq = 0;
    short lastSeen = 0;
    for (int t = 0; t < kCallMs; ++t) {
        if (t % groupMs == 0) {
            const int64_t at = t + jitter(rng);
            bool lost[kGroupFrames + kRepairPackets];
            int lostCount = 0;
            for (bool& l : lost) lostCount += (l = percent(rng) < lossPercent) ? 1 : 0;
            for (int i = 0; i < kGroupFrames; ++i) {
                ++seq;
                const size_t off = static_cast<size_t>(seq * kFrame) % (pcm.size() - kFrame);
                const int len = enc->encode(pcm.data() + off, packet.data(), kFrame);
                if (lost[i] && lostCount > kRepairPackets) continue;
                pending.push_back({at, seq, shared_const_buffer(packet.data(), static_cast<size_t>(len))});
            }
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->at > t) {
                ++it;
                continue;
            }
            auto ctx = std::make_shared<VRLAudioFrameContext>();
            ctx->setVolume(10);
            arrival[it->seq] = t;
            in->processReceiveAudioData(it->payload, ctx, static_cast<short>(it->seq), 7);
            it = pending.erase(it);
        }
        if (t % kDeviceMs == 0) {
            const bool waiting = in->jitter().isWaiting();
            in->requestDataOfSize(kDeviceMs * kPerMs * 2, 1);
            if (waiting) ++f.waits;
            const short now = in->getCurrentSeqid();
            if (now != lastSeen) {
                const auto a = arrival.find(now);
                // Time from a group arriving to its first frame starting to play.
                if (a != arrival.end() && (now - 1) % kGroupFrames == 0)
                    waits.push_back(static_cast<double>(t - a->second));
                lastSeen = now;
            }
        }
        vrl::KitClock::advanceMsForTesting(1);
    }
    for (int16_t s = 1; s > 0 && s <= in->jitter().lastSeq(); ++s)
        if (in->jitter().seqCode(s) == VRLJitterBuffer::kSeqEmptyRepeat ||
            in->jitter().seqCode(s) == VRLJitterBuffer::kSeqEmptyNothing)
            ++f.emptyRepeats;
    if (!waits.empty()) {
        f.firstMs = waits.front();
        f.lastMs = waits.back();
        std::sort(waits.begin(), waits.end());
        f.medianMs = waits[waits.size() / 2];
    }
    return f;
}

}  // namespace

int main() {
    setStdoutLevel(kStdoutErrorsOnly);
    const auto pcm = speechLike();

    VRLAudioFilterAEC3 aec(kRate);
    VRLAudioFilterRnnoise ns(kRate);
    const double aecMs = lagMs(pcm, throughFilter(aec, pcm));
    const double nsMs = lagMs(pcm, throughFilter(ns, pcm));
    const double opusVoiceMs = lagMs(pcm, throughOpus(pcm, true));
    const double opusMusicMs = lagMs(pcm, throughOpus(pcm, false));
    double groupMean = 0, groupMax = 0;
    groupWait(groupMean, groupMax);

    std::printf("AUDIO-LATENCY stage                     added_ms\n");
    std::printf("AUDIO-LATENCY capture buffer            %6.1f  (one device buffer)\n", double(kDeviceMs));
    std::printf("AUDIO-LATENCY encoder frame             %6.1f  (the frame is encoded once whole)\n", double(kFrameMs));
    std::printf("AUDIO-LATENCY echo canceller + gain     %6.1f\n", aecMs);
    std::printf("AUDIO-LATENCY noise suppressor          %6.1f\n", nsMs);
    std::printf("AUDIO-LATENCY opus encode+decode voice  %6.1f\n", opusVoiceMs);
    std::printf("AUDIO-LATENCY opus encode+decode music  %6.1f\n", opusMusicMs);
    std::printf("AUDIO-LATENCY group of four (first)     %6.1f  (mean wait %.1f)\n", groupMax, groupMean);
    for (int jitterMs : {0, 10, 40}) {
        for (int loss : {0, 10, 30}) {
            const auto r = receive(jitterMs, loss);
            std::printf("AUDIO-LATENCY jitter buffer+ring+mixer  jitter=%2dms loss=%2d%%: start %5.1f median %5.1f "
                        "end %5.1f  empty_repeats=%d waiting_requests=%d\n",
                        jitterMs, loss, r.firstMs, r.medianMs, r.lastMs, r.emptyRepeats,
                        r.waits);
        }
    }
    return 0;
}
