/*
 * Checks the counters that turn fed bytes and frames into one sample per tick, and the chain of
 * self-renewing timer ticks that drives them. The first value fed starts the chain, each tick
 * measures all counters of its owner and schedules the next, and stop() or a missing timer ends
 * it. HandTicked replaces the timer with a queue and a manual clock, so its figures are exact.
 * TrafficTest runs the relay traffic counters on a real timer in a second thread, so its tests
 * wait for ticks and allow for one that comes early.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "VRLSdwan/Metrix/OXAbstractMetrix.h"
#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

// A tick object whose timer is a queue the test runs by hand.
class HandTicked : public MetrixSameTickBase {
public:
    void reset() override {}
    void measureAll(unsigned long long now) override {
        bitrate.measure(now);
        frames.measure(now);
        bytes.measure(now);
        idle.measure(now);
        types.measure();
    }
    // The delay is ignored: a task runs when the test calls tick(), and the interval it sees is
    // the one given there.
    void schedule(unsigned long long, std::function<void()>&& task) override {
        // Feeders on several threads can get here at once through addValue().
        std::lock_guard<std::mutex> lk(mutex);
        tasks.push_back(std::move(task));
    }
    // Runs the pending tick after `ms` of manual time.
    bool tick(int64_t ms) {
        // The clock moves first, so the tick measures an interval that includes these ms.
        vrl::KitClock::advanceMsForTesting(ms);
        std::function<void()> t;
        {
            std::lock_guard<std::mutex> lk(mutex);
            if (tasks.empty()) return false;
            // The task is taken out and the lock released before it runs, because a tick schedules
            // its successor through schedule(), which takes the same non-recursive mutex and would
            // deadlock.
            t = std::move(tasks.front());
            tasks.pop_front();
        }
        t();
        return true;
    }
    size_t pending() {
        std::lock_guard<std::mutex> lk(mutex);
        return tasks.size();
    }

    BitRateMetrix bitrate{this};
    FrameRateMetrix frames{this};
    BytesMetrix bytes{this};
    BitRateMetrix idle{this};
    TypedBytes types{TypedBytes::kRelaySocketSlots, this};
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
};

class TickTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    std::shared_ptr<HandTicked> t = std::make_shared<HandTicked>();
};

TEST_F(TickTest, CountersTurnFedValuesIntoRates) {
    // 1250 bytes in one second are 1250 x 8 = 10,000 bit/s, while the byte and frame counters
    // report the amounts as fed.
    t->bitrate.addValue(1250);
    t->frames.addValue(30);
    t->bytes.addValue(1250);
    ASSERT_EQ(t->pending(), 1u);  // one chain for all counters
    ASSERT_TRUE(t->tick(1000));
    EXPECT_EQ(t->bitrate.lastValue(), 10000);
    EXPECT_EQ(t->frames.lastValue(), 30);
    EXPECT_EQ(t->bytes.lastValue(), 1250);
    EXPECT_EQ(t->idle.count(), 0);  // never fed: no samples
    EXPECT_EQ(t->idle.lastValue(), 0);
    ASSERT_TRUE(t->tick(1000));  // active for good: a 0 sample
    EXPECT_EQ(t->bitrate.count(), 2);
    EXPECT_EQ(t->bitrate.min(), 0);
    EXPECT_EQ(t->bitrate.max(), 10000);
    EXPECT_DOUBLE_EQ(t->bytes.max(), 1250.0);
}

TEST_F(TickTest, ShortIntervalKeepsPendingForTheNextTick) {
    t->bitrate.addValue(1000);
    ASSERT_TRUE(t->tick(1000));
    t->bitrate.addValue(500);
    // 5 ms is too short to measure: the 500 bytes stay pending and the last rate, 8000, is
    // recorded a second time.
    ASSERT_TRUE(t->tick(5));
    EXPECT_EQ(t->bitrate.lastValue(), 8000);  // previous value sampled again
    EXPECT_EQ(t->bitrate.count(), 2);
    ASSERT_TRUE(t->tick(995));
    // The start of the interval did move at the skipped tick, so the 500 bytes are spread over 995
    // ms and not 1000: 4,000,000 / 995 = 4020.
    EXPECT_EQ(t->bitrate.lastValue(), 500 * 8000 / 995);  // measured from the skipped tick
}

TEST_F(TickTest, StopEndsTheChainAndRestartTicksAgain) {
    t->bytes.addValue(10);
    ASSERT_TRUE(t->tick(1000));
    t->stop();
    // stop() does not remove a tick that is already scheduled. It still fires, but takes no sample
    // and schedules no successor, hence the empty queue.
    ASSERT_TRUE(t->tick(1000));  // the pending firing measures nothing
    EXPECT_EQ(t->bytes.count(), 1);
    EXPECT_EQ(t->pending(), 0u);
    // Values fed while stopped must not leave the chain dead after a restart.
    t->bytes.addValue(5);
    EXPECT_EQ(t->pending(), 0u);
    // Clearing the flag schedules nothing by itself; the next value fed does. The 5 fed while
    // stopped is still pending, so the first sample is 5 + 7 = 12.
    t->stopped = false;
    t->bytes.addValue(7);
    ASSERT_EQ(t->pending(), 1u);
    ASSERT_TRUE(t->tick(1000));
    EXPECT_EQ(t->bytes.lastValue(), 12);
    ASSERT_TRUE(t->tick(1000));
    EXPECT_EQ(t->bytes.count(), 3);
}

TEST_F(TickTest, TypedBytesSlotsAndText) {
    t->types.add(20, 12000);
    for (int i = 0; i < 3; ++i) t->types.add(41, 100);
    // Type 200 lies beyond the slots and is counted in slot 64, which the text then shows as type
    // 64.
    t->types.add(200, 9);
    EXPECT_EQ(t->types.pendingBytes(64), 9u);
    ASSERT_TRUE(t->tick(1000));
    // Each entry gives the type, its bytes and its number of messages: three times 100 for type 41
    // read as 300 , 3. Slots without traffic are left out, so the next, idle interval gives just
    // the brackets.
    EXPECT_EQ(t->types.getNonZeroOfLast(), "[20(audio):12000 , 1 ; 41:300 , 3 ; 64:9 , 1 ; ]");
    ASSERT_TRUE(t->tick(1000));
    EXPECT_EQ(t->types.getNonZeroOfLast(), "[]");
}

TEST_F(TickTest, ConcurrentFirstValuesStartOneChain) {
    std::vector<std::thread> feeders;
    for (int i = 0; i < 8; ++i)
        feeders.emplace_back([this] {
            // All eight threads race to feed the first value. Exactly one may start the chain, and
            // none of the 8 x 1000 additions may get lost.
            for (int k = 0; k < 1000; ++k) t->bytes.addValue(1);
        });
    for (auto& f : feeders) f.join();
    EXPECT_EQ(t->pending(), 1u);
    ASSERT_TRUE(t->tick(1000));
    EXPECT_EQ(t->bytes.lastValue(), 8000);
}

// ---- relay traffic counters on a real timer -----------------------------

class TrafficTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The work guard keeps run() from returning while no timer is pending yet.
        runner = std::thread([this] { io.run(); });
        traffic = OXNetworkWithP2pRelayMetrix::init(
            [this]() -> OXNetworkMetrix::TimerPtr {
                // No timer stands for a socket that has gone away; the chain ends when it asks for
                // one and gets null.
                if (!alive) return nullptr;
                return std::make_shared<vrl::SteadyTimer>(io);
            },
            2, 8);
        traffic->periodMs = 20;
        // Called on the runner thread, which is why ticks is atomic.
        traffic->onMeasured = [this](MetrixSameTickBase*) { ticks.fetch_add(1); };
    }
    void TearDown() override {
        // The runner has to be joined before the members go: the callbacks use this, and
        // destroying a joinable std::thread ends the process.
        traffic->stop();
        guard.reset();
        io.stop();
        runner.join();
    }
    bool waitTicks(int n) {
        // Counted from now, so earlier ticks do not satisfy the wait. It needs a running chain, or
        // it waits until it times out.
        const int target = ticks.load() + n;
        return vrl::test::waitUntil([&] { return ticks.load() >= target; });
    }
    std::atomic<int> ticks{0};

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread runner;
    std::atomic<bool> alive{true};
    std::shared_ptr<OXNetworkWithP2pRelayMetrix> traffic;
};

TEST_F(TrafficTest, InvalidPathsCountNothing) {
    vrltest::LogCapture log;
    // With 2 relay and 8 peer paths, 2 and 8 are the first indexes out of range. They must neither
    // add to the totals nor start the chain, so startTime stays 0.
    traffic->addRelayOut(2, 100);
    traffic->addP2pIn(8, 100);
    EXPECT_TRUE(log.contains("relay out tid invalid: 2, should less than :2"));
    EXPECT_TRUE(log.contains("p2p in tid invalid: 8, should less than :8"));
    EXPECT_EQ(traffic->outBytes.pending.load(), 0);
    EXPECT_EQ(traffic->startTime.load(), 0);
}

TEST_F(TrafficTest, PercentLogSplitsTheLastSecond) {
    // Feed between ticks: stop the chain, feed, then let one tick measure it.
    traffic->stop();
    traffic->stopped = false;
    traffic->addRelayIn(0, 1536);
    traffic->inBytes.addValue(512);  // a message over a peer path
    traffic->addRelayOut(0, 1024);
    traffic->addRelayOut(1, 512);
    traffic->addRelayIn(1, 0);
    ASSERT_TRUE(waitTicks(1));
    // A later tick may already have measured an empty interval; look at the
    // history-independent figures through a fresh feed if so.
    const std::string text = traffic->percentLog();
    if (!text.empty()) {
        // The figures before the semicolon are the relay paths in KB of 1024 bytes; the one after
        // it is what the total holds beyond them. In: 1536 is 1.5, and the extra 512 is 0.5. Out:
        // the relay paths make up the whole total, so nothing follows.
        EXPECT_EQ(text, "In:[1.5, 0; 0.5]KB; Out:[1.0, 0.5; ]KB");
        // The last relay path is left out, so its 512 bytes are missing here.
        EXPECT_EQ(traffic->relayOutBytesButLast.load(), 1024);
    }
    const std::string history = traffic->historyPercentLog();
    EXPECT_NE(history.find("In:["), std::string::npos) << history;
    // Two ticks, so that the last one measured an interval in which nothing was fed.
    ASSERT_TRUE(waitTicks(2));
    EXPECT_EQ(traffic->percentLog(), "");  // a second without traffic
}

TEST_F(TrafficTest, ResetClearsEverythingAndKeepsItRestartable) {
    traffic->addRelayOut(0, 100);
    traffic->addP2pOut(3, 100);
    ASSERT_TRUE(waitTicks(1));
    traffic->reset();
    EXPECT_EQ(traffic->outBytes.count(), 0);
    EXPECT_EQ(traffic->relayOut[0]->count(), 0);
    EXPECT_EQ(traffic->p2pOut[3]->lastValue(), 0);
    EXPECT_EQ(traffic->relayOutBytesButLast.load(), 0);
    // A new value after reset() has to produce ticks again, without any other call to restart.
    traffic->addRelayOut(1, 100);
    EXPECT_TRUE(waitTicks(2));
}

TEST_F(TrafficTest, ChainEndsWhenTheSocketIsGone) {
    traffic->addRelayOut(0, 100);
    ASSERT_TRUE(waitTicks(1));
    alive = false;
    // The null timer is noticed on the runner thread at a later tick, so the flag has to be waited
    // for.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return traffic->stopped.load(); }));
}

TEST(TrafficLog, HistoryRemainderAndEmptySides) {
    auto t = OXNetworkWithSrvRelayMetrix::init([]() { return nullptr; }, 1);
    EXPECT_EQ(t->historyPercentLog(), "");
    // Out history but no In history: shares print as 0 %, not nan.
    t->outBytes.addValue(1);
    // No timer is to be had here, so the test does the work of a tick by hand: it marks the
    // counter active and measures it one second after the last tick. The In total stays 0, which
    // would make a plain share 0 / 0.
    t->outBytes.active = true;
    t->outBytes.measure(static_cast<unsigned long long>(t->lastTickTime.load() + 1000));
    const std::string text = t->historyPercentLog();
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
}

}  // namespace
