// CPU per second of call per member for the engine's per-member work:
// capture chain (echo canceller, noise suppressor), encode, the frame hand-off,
// decode through the jitter buffer, and the mix, driven synchronously on one
// thread for a 1:1 and a 4-member call. Printed beside the physical budget
// (one core = 1000 ms of CPU per second) and beside plain Opus encode+decode
// of the same audio as the outside reference.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/Audio/VRLAudioMixer.h"
#include "VRLKit/Audio/VRLAudioSessionIn.h"
#include "VRLKit/Audio/VRLAudioSessionOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrameMs = 20;
constexpr int kDeviceMs = 10;
constexpr int kSeconds = 20;
// 48 samples per ms * 10 ms = 480 samples, half of a 20 ms codec frame.
constexpr int kDeviceSamples = kRate / 1000 * kDeviceMs;

// Counts the calling thread only, so the figures hold just for work done on the thread that runs
// the benchmark; time spent sleeping or preempted is not included.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A voice-like test signal: a few harmonics with a syllable-rate envelope.
std::vector<short> voice(int samples, int seed) {
    std::vector<short> v(static_cast<size_t>(samples));
    // Each member gets its own pitch: seed 0 gives 110 Hz, seed 3 gives 170 Hz.
    const double f0 = 110 + 20 * seed;
    for (int i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        double s = 0;
        for (int h = 1; h <= 5; ++h) s += std::sin(2 * M_PI * f0 * h * t) / h;
        // No clamp is needed: the five harmonics sum to at most 1 + 1/2 + 1/3 + 1/4 + 1/5, about
        // 2.28, so the peak stays below 9200.
        v[static_cast<size_t>(i)] = static_cast<short>(4000 * env * s);
    }
    return v;
}

struct Frame {
    shared_const_buffer payload;
    std::shared_ptr<VRLAudioFrameContext> ctx;
    short seq;
};

// Stands in for the network: it keeps the frames a send session puts out until runCall() delivers
// them and clears the list.
struct Collect : VRLAudioSessionOutDelegate {
    int outputAudioData(shared_const_buffer p, std::shared_ptr<VRLAudioFrameContext> c, short s) override {
        // Each frame gets its own context copy, as the wire would.
        frames.push_back({p, std::make_shared<VRLAudioFrameContext>(*c), s});
        return 1;
    }
    void reportAudioVolumeOfSelf(int) override {}
    std::vector<Frame> frames;
};

struct MixSource : VRLAudioMixerDelegate {
    std::vector<std::shared_ptr<VRLAudioSessionIn>> ins;
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int bytes) override {
        std::vector<shared_const_buffer> out;
        for (auto& in : ins) {
            auto b = in->requestDataOfSize(bytes, 1);
            // A session with nothing to play adds no entry, so the mixer may get fewer buffers
            // than there are sessions, or none.
            if (!b.empty()) out.push_back(b);
        }
        return out;
    }
};

struct Member {
    std::shared_ptr<VRLAudioSessionOut> out = VRLAudioSessionOut::init(kRate, kFrameMs);
    std::shared_ptr<Collect> sink = std::make_shared<Collect>();
    std::shared_ptr<VRLAudioFilterAEC3> aec = std::make_shared<VRLAudioFilterAEC3>(kRate);
    std::shared_ptr<MixSource> source = std::make_shared<MixSource>();
    // Built from `source`, so it has to stay declared after it: members are initialised in
    // declaration order.
    VRLAudioMixer mixer{source};
    std::vector<short> mic;
};

// Returns CPU ms per member per second of call.
double runCall(int members) {
    std::vector<Member> m(static_cast<size_t>(members));
    for (int i = 0; i < members; ++i) {
        auto& x = m[static_cast<size_t>(i)];
        x.out->delegate = x.sink;
        x.out->addFilter(x.aec);
        auto ns = std::make_shared<VRLAudioFilterRnnoise>(kRate);
        ns->setDenoiseLevel(3);
        x.out->addFilter(ns);
        x.out->setAudioQuality(3);
        x.mic = voice(kSeconds * kRate, i);
        // Sender ids are the member index plus one. With four members, member 0 gets sessions for
        // ids 2, 3 and 4, and the call has 12 sessions in total.
        for (int j = 0; j < members; ++j)
            if (j != i) x.source->ins.push_back(VRLAudioSessionIn::initWithFrom(kRate, kFrameMs, j + 1, nullptr));
    }
    std::vector<short> play(kDeviceSamples);
    // Starts after the signals and sessions are built, so set-up is not charged to the call.
    const double t0 = threadCpuMs();
    // 20 * 1000 / 10 = 2000 steps of 480 samples use up exactly the 960000 samples in `mic`; the
    // step count and the signal length must change together.
    for (int step = 0; step < kSeconds * 1000 / kDeviceMs; ++step) {
        for (auto& x : m) {
            OXAudioBuffer b;
            b.channels = 1;
            b.data = x.mic.data() + static_cast<size_t>(step) * kDeviceSamples;
            b.bytes = kDeviceSamples * 2;
            b.timestampMs = vrl::KitClock::wallMs();
            auto ctx = std::make_shared<VRLAudioFrameContext>();
            ctx->setFlag(VRLAudioExtraAttributeMs20);
            x.out->processNewAudioCaptureData(b, ctx);
        }
        // Hand every new frame to each other member's receive session.
        for (int i = 0; i < members; ++i) {
            auto& from = m[static_cast<size_t>(i)];
            for (auto& f : from.sink->frames) {
                for (int j = 0; j < members; ++j) {
                    if (j == i) continue;
                    for (auto& in : m[static_cast<size_t>(j)].source->ins) {
                        // Only the session opened for this sender takes the frame; its id must
                        // match the one given at set-up.
                        if (in->getFrom() == i + 1) in->processReceiveAudioData(f.payload, f.ctx, f.seq, i + 1);
                    }
                }
            }
            // Without this the next step would deliver the same frames again.
            from.sink->frames.clear();
        }
        for (auto& x : m) {
            x.mixer.requestData(reinterpret_cast<char*>(play.data()), kDeviceSamples * 2);
            // The mix just played becomes the echo canceller's reference. Capture runs first in
            // each step, so this block can only affect captures from the next step on.
            x.aec->putReferenceAudio(reinterpret_cast<const char*>(play.data()), kDeviceSamples * 2,
                                     vrl::KitClock::wallMs());
        }
        // Time moves only here, so every capture and reference block within a step carries the
        // same time however long the work really takes.
        vrl::KitClock::advanceMsForTesting(kDeviceMs);
    }
    // For example 1600 ms of CPU for 4 members over 20 s gives 1600 / 4 / 20 = 20 ms per member
    // per second.
    return (threadCpuMs() - t0) / members / kSeconds;
}

// Codes one stream with no filters, jitter buffer or mixer, as a floor to compare with. A 4-member
// call decodes three streams per member, so it is not a like-for-like figure there.
double opusReference() {
    auto enc = VRLOpus::initWithSampleRate(kRate, kFrameMs);
    auto dec = VRLOpus::initWithSampleRate(kRate, kFrameMs);
    const auto mic = voice(kSeconds * kRate, 0);
    const int n = kRate / 1000 * kFrameMs;
    std::vector<char> pkt(static_cast<size_t>(n));
    std::vector<short> pcm(static_cast<size_t>(n));
    const double t0 = threadCpuMs();
    // Whole 960-sample frames only, 1000 of them in 20 s.
    for (size_t off = 0; off + n <= mic.size(); off += n) {
        const int len = enc->encode(mic.data() + off, pkt.data(), n);
        if (len > 0) dec->decode(pkt.data(), pcm.data(), len);
    }
    return (threadCpuMs() - t0) / kSeconds;
}

}  // namespace

int main() {
    // Set before any session exists, because runCall() advances the clock by hand.
    vrl::KitClock::setManualForTesting(true);
    setStdoutLevel(5);
    const double ref = opusReference();
    const double one = runCall(2);
    const double four = runCall(4);
    std::printf("audio engine CPU per member per second of call (one core = 1000 ms/s):\n");
    // 1000 ms/s is 100 %, so dividing by 10 gives percent: 25 ms/s is 2.5 %.
    std::printf("  1:1 call     : %7.2f ms/s = %5.2f %% of a core (goal under 3 %%)\n", one, one / 10);
    std::printf("  4-member call: %7.2f ms/s = %5.2f %% of a core\n", four, four / 10);
    std::printf("  reference, plain Opus encode+decode of one stream: %7.2f ms/s = %5.2f %%\n", ref, ref / 10);
    return 0;
}
