// Cost of the device facts that per-frame and per-tick code reads, and of the
// synchronous reachability test: the samplers behind the cached loads, the
// cached fast path, the low-end answer once decided, and one netlink dump.

#include <benchmark/benchmark.h>

#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/platform/linux/ProcFs.h"

namespace {

void BM_ProcessCpuSample(benchmark::State& state) {
    VRLDeviceInfo info;
    for (auto _ : state) benchmark::DoNotOptimize(info.cpu_usage());
}
BENCHMARK(BM_ProcessCpuSample);

void BM_MachineCpuSample(benchmark::State& state) {
    VRLDeviceInfo info;
    for (auto _ : state) benchmark::DoNotOptimize(info.total_cpu_usage());
}
BENCHMARK(BM_MachineCpuSample);

void BM_CachedCpuUsage(benchmark::State& state) {
    VRLDeviceInfo info;
    info.cached_cpu_usage();
    for (auto _ : state) benchmark::DoNotOptimize(info.cached_cpu_usage());
}
BENCHMARK(BM_CachedCpuUsage);

void BM_IsLowEndDeviceDecided(benchmark::State& state) {
    VRLDeviceInfo info;
    info.isLowEndDevice();
    for (auto _ : state) benchmark::DoNotOptimize(info.isLowEndDevice());
}
BENCHMARK(BM_IsLowEndDeviceDecided);

void BM_FirstLowEndDecision(benchmark::State& state) {
    for (auto _ : state) {
        VRLDeviceInfo info;
        benchmark::DoNotOptimize(info.isLowEndDevice());
    }
}
BENCHMARK(BM_FirstLowEndDecision);

void BM_ProcessMemory(benchmark::State& state) {
    VRLDeviceInfo info;
    for (auto _ : state) benchmark::DoNotOptimize(info.mem_usage());
}
BENCHMARK(BM_ProcessMemory);

void BM_IsReachable(benchmark::State& state) {
    VRLNetworkState monitor;
    for (auto _ : state) benchmark::DoNotOptimize(monitor.isReachable());
}
BENCHMARK(BM_IsReachable);

}  // namespace

BENCHMARK_MAIN();
