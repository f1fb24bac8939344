/*
 * Tests the dispatcher with an observer that records time stamps and can hold the delivering
 * thread inside its callback. Each test queues samples with distinct stamps through inputSample,
 * waits on the observer's condition variable until enough have arrived, then compares the recorded
 * stamps or log lines. Observers are declared before the dispatcher that uses them, so they are
 * destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "VRLKit/Audio/VRLAudioDispatch.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
// An upper limit for a failing run only; a wait returns as soon as its count is reached.
constexpr auto kWait = 10s;

// Records every time stamp it receives; can be told to block inside the
// callback until released.
class RecordingObserver : public VRLAudioFlowNotify {
public:
    void onReceiveAudioSample(shared_const_buffer pcm, long long ts) override {
        // The stamp is stored and announced before the wait, so a test can see that a callback has
        // begun while it is still held. Waiting gives up the mutex, which lets stamps() and
        // release() run meanwhile.
        std::unique_lock<std::mutex> lk(m_);
        stamps_.push_back(ts);
        cv_.notify_all();
        cv_.wait(lk, [this] { return !blocked_; });
    }
    void block() {
        std::lock_guard<std::mutex> lk(m_);
        blocked_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_);
        blocked_ = false;
        cv_.notify_all();
    }
    // Succeeds on n or more stamps, so callers needing an exact list must compare stamps()
    // afterwards. False means the time ran out.
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kWait, [&] { return stamps_.size() >= n; });
    }
    std::vector<long long> stamps() {
        std::lock_guard<std::mutex> lk(m_);
        return stamps_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<long long> stamps_;
    bool blocked_ = false;
};

shared_const_buffer sample() { return shared_const_buffer(std::string(960, '\x01')); }

TEST(VRLAudioDispatch, FullQueueKeepsTheNewestFive) {
    RecordingObserver obs;
    VRLAudioDispatch flow(VRLAudioFlowTypeRecord);
    flow.addReceiver(&obs);
    flow.start();
    obs.block();
    flow.inputSample(sample(), 100);
    ASSERT_TRUE(obs.waitForCount(1));  // the thread now sits in the callback
    // Sample 100 has already left the queue, so these six meet an empty one: 1 to 5 fill it and 6
    // pushes out 1.
    for (long long ts = 1; ts <= 6; ++ts) flow.inputSample(sample(), ts);
    EXPECT_EQ(flow.droppedSamples(), 1u);
    obs.release();
    ASSERT_TRUE(obs.waitForCount(6));
    EXPECT_EQ(obs.stamps(), (std::vector<long long>{100, 2, 3, 4, 5, 6}));
}

TEST(VRLAudioDispatch, ObserversAreHeldOnceAndNullIsIgnored) {
    vrltest::LogCapture log;
    RecordingObserver a;
    RecordingObserver b;
    VRLAudioDispatch flow(VRLAudioFlowTypePlayout);
    flow.addReceiver(nullptr);
    flow.addReceiver(&a);
    flow.addReceiver(&a);
    flow.addReceiver(&b);
    flow.delReceiver(&b);
    flow.delReceiver(&b);  // not registered: nothing happens
    flow.start();
    flow.inputSample(sample(), 1);
    flow.inputSample(sample(), 2);
    ASSERT_TRUE(a.waitForCount(2));
    flow.stop();
    // Had the second addReceiver(&a) counted, each sample would arrive twice and the list would
    // hold repeated stamps.
    EXPECT_EQ(a.stamps(), (std::vector<long long>{1, 2}));
    EXPECT_TRUE(b.stamps().empty());
    EXPECT_TRUE(log.contains("audio playground flow start"));
    EXPECT_TRUE(log.contains("audio playground flow stop"));
}

TEST(VRLAudioDispatch, RestartsRunOneThreadAndDropOldSamples) {
    vrltest::LogCapture log;
    RecordingObserver obs;
    {
        VRLAudioDispatch flow(VRLAudioFlowTypeRecord);
        flow.addReceiver(&obs);
        flow.inputSample(sample(), 1);  // queued before start: discarded by start
        flow.start();
        // A start while running has no effect: three calls to start in this test give two threads
        // and two start lines.
        flow.start();
        EXPECT_TRUE(flow.isRunning());
        flow.stop();
        flow.start();
        flow.inputSample(sample(), 2);
        ASSERT_TRUE(obs.waitForCount(1));
    }
    // Checked after the inner scope, since the second thread ends only when the dispatcher is
    // destroyed; earlier, the count of "thread out" lines could still be one.
    EXPECT_EQ(obs.stamps(), std::vector<long long>{2});
    EXPECT_EQ(log.count("audio record flow thread in"), 2u);
    EXPECT_EQ(log.count("audio record flow thread out"), 2u);
    EXPECT_EQ(log.count("audio record flow start"), 2u);
}

// start, stop, samples and observer changes from several threads at once;
// run under ThreadSanitizer.
TEST(VRLAudioDispatch, ConcurrentStartStopAndInputAreSafe) {
    RecordingObserver obs;
    VRLAudioDispatch flow(VRLAudioFlowTypeRecord);
    flow.addReceiver(&obs);
    // Holds the threads at a spin loop until all four exist, so that their work overlaps.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                flow.start();
                flow.stop();
            }
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) flow.inputSample(sample(), i);
    });
    threads.emplace_back([&] {
        RecordingObserver other;
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            flow.addReceiver(&other);
            // Each pass ends with the removal, so the observer is unregistered before it goes out
            // of scope with its thread.
            flow.delReceiver(&other);
        }
    });
    go.store(true);
    for (auto& t : threads) t.join();
    flow.start();
    // The input thread used 0 to 1999, so -1 can only be this sample.
    flow.inputSample(sample(), -1);
    ASSERT_TRUE(obs.waitForCount(1));
    bool sawLast = false;
    // The observer may already hold stamps from the concurrent phase, so a count of one does not
    // prove that -1 arrived. Each round takes a snapshot and, if -1 is not last, waits for one
    // stamp more than it held.
    for (int tries = 0; tries < 1000 && !sawLast; ++tries) {
        const auto s = obs.stamps();
        sawLast = !s.empty() && s.back() == -1;
        if (!sawLast) obs.waitForCount(s.size() + 1);
    }
    EXPECT_TRUE(sawLast);
}

}  // namespace
