// Foundation hot paths, each beside an outside reference:
//   - tasks posted and run through VRLDispatch strands vs the same work on a
//     plain Boost.Asio io_context with strands and the same thread count;
//   - empty tasks on one queue of a one-thread pool, with no SIGPIPE pending
//     and with one sent to the process that nobody has taken yet (every
//     thread holds it back, as an application with its own signal thread
//     does before it waits): the kit's care for SIGPIPE before each task
//     must not make the second much dearer. Interleaved, best of three:
//       bench_foundation --benchmark_filter=OneQueue --benchmark_repetitions=3
//           --benchmark_enable_random_interleaving=true
//           --benchmark_report_aggregates_only=true
//     (the "_min" rows);
//   - timer arm + cancel through scheduleOnQueue vs a bare asio steady_timer;
//   - the scrambler vs allocating and copying the same bytes;
//   - SHA-256 through VRLCommonUtil vs a direct EVP_Digest call.
//
//   build/default/bench/foundation/bench_foundation --benchmark_min_time=0.5
//       --benchmark_out=foundation.txt --benchmark_out_format=console > /dev/null
// (one command; the kit logs an info line per cancelled timer to the console,
// so the figures go to a file)

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ctime>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"

namespace {

constexpr int kTasksPerRound = 100000;
// Arguments of the one-queue run.
constexpr int kNothingPending = 0;
constexpr int kProcessPending = 1;
constexpr int kStrands = 4;
constexpr long long kFarTimerMs = 60000;

// Counts finished tasks and wakes the poster when a round is done.
class Countdown {
public:
    void reset(int n) {
        std::lock_guard<std::mutex> lk(m_);
        left_.store(n);
    }
    void hit() {
        if (left_.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lk(m_);
            cv_.notify_all();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return left_.load() == 0; });
    }

private:
    std::atomic<int> left_{0};
    std::mutex m_;
    std::condition_variable cv_;
};

void BM_DispatchStrandTasks(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    VRLDispatch dispatch;
    dispatch.init(threads);
    std::vector<VRLStrand> strands;
    for (int i = 0; i < kStrands; ++i) strands.push_back(dispatch.createQueue());
    Countdown done;
    for (auto _ : state) {
        done.reset(kTasksPerRound);
        for (int i = 0; i < kTasksPerRound; ++i) dispatch.runOnQueue(strands[i % kStrands], [&done] { done.hit(); });
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kTasksPerRound);
}
BENCHMARK(BM_DispatchStrandTasks)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainAsioStrandTasks(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    std::vector<boost::asio::strand<boost::asio::io_context::executor_type>> strands;
    for (int i = 0; i < kStrands; ++i) strands.push_back(boost::asio::make_strand(io));
    Countdown done;
    for (auto _ : state) {
        done.reset(kTasksPerRound);
        for (int i = 0; i < kTasksPerRound; ++i) {
            // Same task shape as the kit's queues: a type-erased function.
            boost::asio::post(strands[i % kStrands], std::function<void()>([&done] { done.hit(); }));
        }
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kTasksPerRound);
    guard.reset();
    io.stop();
    for (auto& t : pool) t.join();
}
BENCHMARK(BM_PlainAsioStrandTasks)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

sigset_t pipeOnly() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// Every thread holds SIGPIPE back (main blocks it before any thread starts),
// so one sent to the process stays pending for the whole run.
void BM_DispatchOneQueueEmptyTasks(benchmark::State& state) {
    const bool processPending = state.range(0) == kProcessPending;
    VRLDispatch dispatch;
    dispatch.init(1);
    const VRLStrand q = dispatch.createQueue();
    if (processPending) kill(getpid(), SIGPIPE);
    Countdown done;
    for (auto _ : state) {
        done.reset(kTasksPerRound);
        for (int i = 0; i < kTasksPerRound; ++i) dispatch.runOnQueue(q, [&done] { done.hit(); });
        done.wait();
    }
    if (processPending) {
        const sigset_t pipe = pipeOnly();
        const timespec none{0, 0};
        if (sigtimedwait(&pipe, nullptr, &none) != SIGPIPE) state.SkipWithError("the process's SIGPIPE was taken");
    }
    state.SetItemsProcessed(state.iterations() * kTasksPerRound);
}
BENCHMARK(BM_DispatchOneQueueEmptyTasks)
    ->Arg(kNothingPending)
    ->Arg(kProcessPending)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

// Arm a timer far in the future and cancel it. The kit's cancelled timer
// also writes its info line, which belongs to the cost.
void BM_DispatchTimerArmCancel(benchmark::State& state) {
    VRLDispatch dispatch;
    dispatch.init(2);
    for (auto _ : state) {
        VRLTimerPtr t = dispatch.scheduleOnQueue(dispatch.SerialQ, [] {}, kFarTimerMs);
        t->cancel();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchTimerArmCancel)->UseRealTime();

void BM_PlainAsioTimerArmCancel(benchmark::State& state) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 2; ++i) pool.emplace_back([&io] { io.run(); });
    auto strand = boost::asio::make_strand(io);
    for (auto _ : state) {
        auto t = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(kFarTimerMs));
        t->async_wait(boost::asio::bind_executor(strand, [t](const boost::system::error_code&) {}));
        t->cancel();
    }
    state.SetItemsProcessed(state.iterations());
    guard.reset();
    io.stop();
    for (auto& th : pool) th.join();
}
BENCHMARK(BM_PlainAsioTimerArmCancel)->UseRealTime();

std::string payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
}

void BM_Scramble(benchmark::State& state) {
    const shared_const_buffer in(payload(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        shared_buffer out = VRLObfuscate::ObfuscateData(in);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Scramble)->Arg(26)->Arg(200)->Arg(1200)->Arg(1500)->Arg(8192)->Arg(65536);

void BM_AllocCopyReference(benchmark::State& state) {
    const shared_const_buffer in(payload(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        shared_buffer out(in.size() + VRLObfuscate::kHeaderSize);
        std::memcpy(out.data() + VRLObfuscate::kHeaderSize, in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AllocCopyReference)->Arg(26)->Arg(200)->Arg(1200)->Arg(1500)->Arg(8192)->Arg(65536);

void BM_Sha256(benchmark::State& state) {
    const std::string in = payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        shared_const_buffer d = VRLCommonUtil::sha256(in);
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1500)->Arg(65536)->Arg(1 << 20);

void BM_Sha256EvpReference(benchmark::State& state) {
    const std::string in = payload(static_cast<size_t>(state.range(0)));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256EvpReference)->Arg(64)->Arg(1500)->Arg(65536)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    const sigset_t pipe = pipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    setStdoutLevel(VRL_LOG_ERROR + 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
