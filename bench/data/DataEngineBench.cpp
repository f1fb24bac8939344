// Data frames per second and bytes per second from one data engine to
// another over the in-process session stand-in and its relay (one delivery
// thread, seeded loss of 0 % and 10 %), beside the outside reference: the
// same frames handed through the stand-in alone, without the engines. The
// difference is the engines' cost per frame (context, sequence, log lines,
// dispatch by type). Unicast sends are spaced 100 ms apart by design, so the
// figures are for broadcast frames; the whiteboard row adds the command's
// JSON serialisation and parsing.
//
// BM_EngineOverSession runs the engines over two real media sessions joined
// back to back in process (wire encoding, seeded loss, the sessions' FEC,
// reordering and retransmissions), in batches that wait until every frame
// has arrived.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLKit/Data/VRLWhiteboardCommand.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/VRLKit/Data/FakeDataTransport.h"
#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"

namespace {

using vrltest::FakeDataRelay;
using vrltest::FakeDataTransport;

constexpr uint32_t kSeed = 7;
// Console at warnings, so per-frame info lines are not printed to the terminal.
const bool kQuietConsole = (setStdoutLevel(4), true);

class Counter : public VRLDataEngineDelegate, public VRLDataTransportDelegate {
public:
    void onDataReceived(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext>, long long) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(data.size(), std::memory_order_relaxed);
    }
    void didReceiveData(std::shared_ptr<VRLDataTransport>, shared_const_buffer data, shared_const_buffer, short,
                        long long) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(data.size(), std::memory_order_relaxed);
    }
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
};

double lossOf(const benchmark::State& state) { return static_cast<double>(state.range(1)) / 100.0; }

void report(benchmark::State& state, const Counter& counter) {
    state.SetItemsProcessed(static_cast<int64_t>(counter.frames.load()));
    state.SetBytesProcessed(static_cast<int64_t>(counter.bytes.load()));
}

// Engine A -> session -> relay -> session -> engine B -> delegate.
void BM_EngineBroadcast(benchmark::State& state) {
    benchmark::DoNotOptimize(kQuietConsole);
    auto relay = std::make_shared<FakeDataRelay>(lossOf(state), kSeed);
    auto sa = std::make_shared<FakeDataTransport>(1);
    auto sb = std::make_shared<FakeDataTransport>(2);
    sa->setRecording(false);
    sb->setRecording(false);
    relay->join(sa);
    relay->join(sb);
    auto a = VRLDataEngine::init();
    auto b = VRLDataEngine::init();
    a->setTransportSession(sa);
    b->setTransportSession(sb);
    a->Start();
    b->Start();
    auto counter = std::make_shared<Counter>();
    b->setDelegate(counter);
    const shared_const_buffer payload(std::string(static_cast<size_t>(state.range(0)), 'd'));
    auto ctx = std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeAppData);
    for (auto _ : state) a->sendData(payload, ctx);
    relay->drain();
    report(state, *counter);
    a->Stop();
    b->Stop();
    sa->close();
    sb->close();
}

// The reference: the same frames through the stand-in alone.
void BM_StandInOnly(benchmark::State& state) {
    auto relay = std::make_shared<FakeDataRelay>(lossOf(state), kSeed);
    auto sa = std::make_shared<FakeDataTransport>(1);
    auto sb = std::make_shared<FakeDataTransport>(2);
    sa->setRecording(false);
    relay->join(sa);
    relay->join(sb);
    auto counter = std::make_shared<Counter>();
    sb->setDataDelegate(counter);
    const shared_const_buffer payload(std::string(static_cast<size_t>(state.range(0)), 'd'));
    const shared_const_buffer ctx = VRLDataFrameContext(VRLDataFrameContext::kTypeAppData).toData();
    short seq = 0;
    for (auto _ : state) sa->sendData(payload, ctx, ++seq);
    relay->drain();
    report(state, *counter);
    sb->close();
}

// Whiteboard commands: serialised, sent, parsed and posted to the main strand
// by the receiving engine (no board registered, so it stops after parsing).
void BM_WhiteboardCommandRoundTrip(benchmark::State& state) {
    VRLWhiteboardCommand cmd;
    cmd.jsonObject = nlohmann::json{{"points", std::vector<int>(static_cast<size_t>(state.range(0)), 640)},
                                    {"color", "#ff0000"}};
    uint64_t bytes = 0;
    for (auto _ : state) {
        const shared_const_buffer wire = cmd.toData();
        auto back = VRLWhiteboardCommand::initWithData(wire);
        benchmark::DoNotOptimize(back);
        bytes += wire.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Engine A -> media session -> in-process link (seeded loss) -> media session
// -> engine B -> delegate; each iteration sends a batch and waits for it.
void BM_EngineOverSession(benchmark::State& state) {
    constexpr long long kSid = 5151;
    constexpr int kBatch = 200;
    constexpr auto kBatchTimeout = std::chrono::seconds(10);
    VRLDispatch::sharedInst().init(-1);
    sessiontest::FakeSessionLink link(lossOf(state), kSeed);
    link.socket(0)->keepSent = false;
    link.socket(1)->keepSent = false;
    sessiontest::Member ma(1, kSid, link.socket(0));
    sessiontest::Member mb(2, kSid, link.socket(1));
    ma.session->init();
    mb.session->init();
    auto a = VRLDataEngine::init();
    auto b = VRLDataEngine::init();
    a->setTransportSession(ma.session);
    b->setTransportSession(mb.session);
    a->Start();
    b->Start();
    auto counter = std::make_shared<Counter>();
    b->setDelegate(counter);
    const shared_const_buffer payload(std::string(static_cast<size_t>(state.range(0)), 'd'));
    auto ctx = std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeAppData);
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) a->sendData(payload, ctx);
        expected += kBatch;
        if (!sessiontest::waitFor([&] { return counter->frames.load() >= expected; }, kBatchTimeout)) {
            state.SkipWithError("frames did not arrive in time");
            break;
        }
    }
    report(state, *counter);
    a->Stop();
    b->Stop();
}

}  // namespace

BENCHMARK(BM_EngineOverSession)->ArgsProduct({{64, 1024, 8192}, {0, 10}})->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBroadcast)->ArgsProduct({{64, 1024, 16384}, {0, 10}})->UseRealTime();
BENCHMARK(BM_StandInOnly)->ArgsProduct({{64, 1024, 16384}, {0, 10}})->UseRealTime();
BENCHMARK(BM_WhiteboardCommandRoundTrip)->Arg(8)->Arg(256)->Arg(4096);

BENCHMARK_MAIN();
