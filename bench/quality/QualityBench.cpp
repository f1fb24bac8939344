// What the quality collector costs a call with 16 remote members: one fed
// sample (a playout block's feeders and stall-model calls), one call-status
// tick (round-trip samples, the three models, the real-time report; every
// 60th tick closes the minute windows and builds a batch), beside the
// outside reference of a bare locked map write, and as a share of one core
// for the sample and tick rates of such a call.
//
//   bench_quality [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <vector>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

namespace {

constexpr int kMembers = 16;
// Per member and second: 50 playout blocks of 20 ms (each one fed sample of
// the audio side) and 30 rendered frames (one video sample each).
constexpr double kSamplesPerSecond = kMembers * (50.0 + 30.0);
constexpr double kTicksPerSecond = 1.0;
constexpr double kNsPerSecond = 1e9;
constexpr double kPercent = 100.0;
constexpr int kTicksPerMinute = 60;

std::shared_ptr<VRLCallQuality> collectorWithMembers() {
    VRLDispatch::sharedInst().init(1);
    auto q = std::make_shared<VRLCallQuality>();
    q->setSidToCallDescript(1);
    auto members = std::make_shared<std::unordered_map<int64_t, int32_t>>();
    const int64_t now = vrl::KitClock::wallMs();
    for (int64_t uid = 1; uid <= kMembers; ++uid) (*members)[uid] = 1;
    q->reportActiveParticipants(members, 0);
    for (int64_t uid = 1; uid <= kMembers; ++uid) {
        q->startTime(now, uid);
        q->rttModel.startAudio(true, now, uid);
        q->audioCatonModel.setEnable(true, now, uid);
        q->videoCatonModel.setEnable(true, now, uid);
        q->reportAudioVolume(uid, 300);
    }
    return q;
}

// One audio playout block of one member, as the audio engine feeds it.
void feedAudio(VRLCallQuality& q, int64_t uid, int64_t now, int i) {
    q.reportAudioCatonDuration(uid, 20, (i & 7) == 0 ? VRLAudioCatonFrameConcealed : VRLAudioCatonFrameDecoded);
    q.reportAudioValidFrame(uid);
    q.reportAudioVolume(uid, 300);
    q.audioCatonModel.start(now, uid);
    q.audioCatonModel.endFreeze(now, uid);
}

void BM_FedSample(benchmark::State& state) {
    auto q = collectorWithMembers();
    const int64_t now = vrl::KitClock::wallMs();
    int i = 0;
    for (auto _ : state) {
        feedAudio(*q, 1 + i % kMembers, now, i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FedSample);

void BM_CallStatusTick(benchmark::State& state) {
    auto q = collectorWithMembers();
    for (auto _ : state) {
        for (int t = 0; t < kTicksPerMinute; ++t) {
            for (int64_t uid = 1; uid <= kMembers; ++uid) q->rttModel.saveRTT(120, uid);
            q->setLocalNetIndicator(1000, 2000, 40, 45, 1, 1);
            q->reportNetQuality(80);
            q->realTimeReport->reportCallStatus(VRLRealTimeCallStatusSample{});
            q->realTimeReport->reportCpuStatus(20, 5, 20);
            q->rttModel.tick();
            q->audioCatonModel.tick();
            q->videoCatonModel.tick();
            q->realTimeReport->tick();
        }
    }
    state.SetItemsProcessed(state.iterations() * kTicksPerMinute);
    state.counters["ticks_per_minute"] = kTicksPerMinute;
}
BENCHMARK(BM_CallStatusTick)->Unit(benchmark::kMicrosecond);

// The floor a locked per-member write cannot go below.
void BM_Reference_LockedMapWrite(benchmark::State& state) {
    std::mutex m;
    std::map<int64_t, std::vector<double>> records;
    for (int64_t uid = 1; uid <= kMembers; ++uid) records[uid].reserve(1 << 20);
    int i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lk(m);
        auto& r = records[1 + i % kMembers];
        if (r.size() > (1 << 19)) r.clear();
        r.push_back(i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_LockedMapWrite);

// The share of one core the collector takes in a call of 16 members: fed
// samples at their rate plus one tick a second, from one timed run of each.
void BM_CallBudgetShare(benchmark::State& state) {
    auto q = collectorWithMembers();
    const int64_t now = vrl::KitClock::wallMs();
    constexpr int kSamples = 20000;
    double sampleNs = 0;
    double tickNs = 0;
    for (auto _ : state) {
        auto t0 = vrl::KitClock::now();
        for (int i = 0; i < kSamples; ++i) feedAudio(*q, 1 + i % kMembers, now, i);
        auto t1 = vrl::KitClock::now();
        for (int t = 0; t < kTicksPerMinute; ++t) {
            for (int64_t uid = 1; uid <= kMembers; ++uid) q->rttModel.saveRTT(120, uid);
            q->realTimeReport->reportCallStatus(VRLRealTimeCallStatusSample{});
            q->rttModel.tick();
            q->audioCatonModel.tick();
            q->videoCatonModel.tick();
            q->realTimeReport->tick();
        }
        auto t2 = vrl::KitClock::now();
        sampleNs = std::chrono::duration<double, std::nano>(t1 - t0).count() / kSamples;
        tickNs = std::chrono::duration<double, std::nano>(t2 - t1).count() / kTicksPerMinute;
    }
    state.counters["ns_per_sample"] = sampleNs;
    state.counters["ns_per_tick"] = tickNs;
    state.counters["core_percent"] =
        (sampleNs * kSamplesPerSecond + tickNs * kTicksPerSecond) / kNsPerSecond * kPercent;
    state.counters["budget_percent"] = 0.1;
}
BENCHMARK(BM_CallBudgetShare)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
