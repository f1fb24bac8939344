// Cost of one fn_log_print call on the caller's thread and records per second
// to log files, beside spdlog's asynchronous rotating file logger on the same
// records (same text, a header of the same parts, 25 MB files, 4 kept).
//
//   bench_logging [records per thread, default 1000000]
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/FNLogLogger.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 4000;  // fits both queues, so a burst measures the caller alone
constexpr int kBursts = 50;
constexpr int kDroppedCalls = 5000000;
constexpr size_t kFileBytes = 25 * 1000 * 1000;
constexpr size_t kFilesKept = 4;
// Holds two whole bursts (8000 records) but not three, so under the block policy callers would
// start to wait if bursts were never drained.
constexpr size_t kSpdlogQueue = 8192;

// CPU time of the calling thread: on a busy machine, wall time of a short
// burst mostly measures the scheduler.
double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}


// Our side: the process-wide logger, its file devices in `dir`.
struct FnLogSide {
    // The path prefix is set before the first record. Logging and draining one record here keeps
    // that first write out of the timed runs.
    explicit FnLogSide(const std::string& dir) {
        set_fn_log_path_pre(dir);
        setStdoutLevel(5);
        VRL_LOGI("benchmark start");
        drain();
    }
    void record(int t, int i) { VRL_LOGI("T%d #%d payload-%d-%d", t, i, t, i); }
    void dropped(int i) { VRL_LOGD("T%d #%d payload-%d-%d", 0, i, 0, i); }
    // Waits until the consumer has written every published record.
    void drain() {
        // Only channel 0 is watched. Callers must have stopped logging first, because push_count
        // is read again on each pass and would keep moving. The polling step can add about 200
        // microseconds to a timed drain.
        FNLog::Channel& ch = FNLog::GetDefaultLogger().shm_->channels[0];
        while (ch.proc_count.load() < ch.push_count.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

// Offers the same record, dropped and drain members as FnLogSide, which is all the measuring
// templates rely on.
struct SpdlogSide {
    explicit SpdlogSide(const std::string& dir) : path(dir + "spdlog.log") { make(); }
    ~SpdlogSide() { finish(); }
    // Also called after each drain. The path stays the same, so the new sink appends to the
    // existing file.
    void make() {
        pool = std::make_shared<spdlog::details::thread_pool>(kSpdlogQueue, 1);
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kFileBytes, kFilesKept);
        // With block, a full queue makes the caller wait instead of losing a record, so the
        // throughput figure counts only records that were written.
        logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%-5l] [%t] %s:<%#> %! %v");
        logger->set_level(spdlog::level::info);
    }
    // The macro passes the source location, which %s, %# and %! in the pattern need.
    void record(int t, int i) { SPDLOG_LOGGER_INFO(logger, "T{} #{} payload-{}-{}", t, i, t, i); }
    // A direct call keeps the level check at run time; the debug macro can be compiled out,
    // leaving nothing to measure.
    void dropped(int i) { logger->debug("T{} #{} payload-{}-{}", 0, i, 0, i); }
    // The pool's destructor writes what is queued before its thread ends.
    void finish() {
        // The logger goes first, then the last owning reference to the pool, whose destructor
        // joins the worker. A second call finds null pointers and does nothing, so the destructor
        // may follow an explicit finish.
        logger.reset();
        pool.reset();
    }
    void drain() {
        finish();
        make();
    }
    std::string path;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
};

template <class Side>
double droppedNs(Side& side) {
    const double t0 = threadCpuNs();
    for (int i = 0; i < kDroppedCalls; ++i) side.dropped(i);
    return (threadCpuNs() - t0) / kDroppedCalls;
}

// Takes the median of the bursts, so a few disturbed ones do not shift the result. Record numbers
// run on across bursts: b = 2, i = 5 gives 8005.
template <class Side>
double callerNs(Side& side) {
    std::vector<double> per_call;
    for (int b = 0; b < kBursts; ++b) {
        const double t0 = threadCpuNs();
        for (int i = 0; i < kBurst; ++i) side.record(0, b * kBurst + i);
        per_call.push_back((threadCpuNs() - t0) / kBurst);
        // Runs after the burst's time is taken, so it is not counted, and gives the next burst an
        // empty queue.
        side.drain();
    }
    std::sort(per_call.begin(), per_call.end());
    return per_call[per_call.size() / 2];
}

// Uses wall time up to the end of the drain, so queued but unwritten records do not raise the
// rate.
template <class Side>
double recordsPerSecond(Side& side, int threads, int per_thread) {
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&side, t, per_thread]() {
            for (int i = 0; i < per_thread; ++i) side.record(t, i);
        });
    }
    // Must come before the drain, which on the spdlog side destroys the logger the workers use.
    for (auto& w : workers) w.join();
    side.drain();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(threads) * per_thread / s;
}

// The ratio is above 1 when ours is faster: 50 against 200 ns/call gives 4.00, as does 4000
// against 1000 records/s.
void row(const char* what, double ours, double theirs, const char* unit, bool higher_is_better) {
    const double ratio = higher_is_better ? ours / theirs : theirs / ours;
    printf("%-42s %14.1f %14.1f %-10s %8.2f\n", what, ours, theirs, unit, ratio);
}

}  // namespace

int main(int argc, char** argv) {
    const int per_thread = argc > 1 ? std::max(1, atoi(argv[1])) : 1000000;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrlbench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
    // this call.
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::string dir = tmpl + "/";

    FnLogSide ours(dir);
    SpdlogSide theirs(dir);

    printf("%-42s %14s %14s %-10s %8s\n", "measure", "fn_log_print", "spdlog async", "unit", "speed x");
    row("caller CPU, record below the level", droppedNs(ours), droppedNs(theirs), "ns/call", false);
    row("caller CPU, bursts of 4000 records", callerNs(ours), callerNs(theirs), "ns/call", false);
    // The count is divided among the threads: 1000000 becomes one run of 1000000 and one of 4 x
    // 250000.
    for (int threads : {1, 4}) {
        char what[64];
        snprintf(what, sizeof(what), "records to files, %d thread%s x %d", threads, threads > 1 ? "s" : "",
                 per_thread / threads);
        const double a = recordsPerSecond(ours, threads, per_thread / threads);
        const double b = recordsPerSecond(theirs, threads, per_thread / threads);
        row(what, a, b, "records/s", true);
    }
    printf("speed x: how many times faster fn_log_print is (above 1: faster than spdlog)\n");

    // Writes out the queue and stops the worker before its directory is removed.
    theirs.finish();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
