// Several threads feed and question one metrics object at once, as the relay
// socket, the audio queues, the session timer and the strands do in a call.
// Meant for the ThreadSanitizer build; in the others it checks nothing breaks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"

using namespace metrixtest;

namespace {

// Five loops work on a, while b trades hitchhike data with it and takes the same layouts. The
// loops run unsynchronized on purpose; adding a lock here would hide the races the test is meant
// to show.
TEST(MetrixThreads, FeedingThreadsAndQuestionsRunTogether) {
    auto a = makeMetrix(1);
    auto b = makeMetrix(2);
    auto delegate = std::make_shared<RecordingDelegate>();
    a->setDelegate(delegate);
    b->setDelegate(delegate);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto loop = [&](std::function<void(int)> body) {
        // The body is copied into the thread because the parameter is gone once loop() returns.
        // The stop flag is shared by reference, so the threads must be joined before it goes out
        // of scope.
        threads.emplace_back([&stop, body] {
            for (int i = 0; !stop.load(); ++i) body(i);
        });
    };
    loop([&](int i) {  // receive thread
        MetrixUdpMessageFacts f;
        f.type = 20;
        f.tid = static_cast<uint8_t>(i % 3);
        // Two messages in a row share a sequence number on different paths: i = 10 and 11 both
        // give 5, on tids 1 and 2.
        f.tseq = static_cast<uint16_t>(i / 2);
        f.internalSize = 300;
        f.from = 2;
        f.sentTime = static_cast<uint16_t>(vrl::KitClock::serverMs());
        auto up = VRLMetrixDataUp::init();
        up->bandwidth = 900;
        up->expected = 40;
        up->received = 39;
        f.extra = up->toDataForMsgExtra();
        a->processReceivedUmsg(f);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    loop([&](int i) {  // send path
        MetrixUdpMessageFacts f;
        f.type = 30;
        f.internalSize = 1000;
        f.sentTime = static_cast<uint16_t>(i * 7);
        a->processSendUmsg(f);
        a->suggestedRelayPriority();
        a->lowDownlinkFlag.load();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    loop([&](int) {  // audio queues, both ways
        // The last argument is the uid of the side the data came from, 1 for a and 2 for b. This
        // exchange is how b hears of member 1, which is checked at the end.
        b->putHitchhikeData(a->getHitchhikeDataOfLength(80), 1);
        a->putHitchhikeData(b->getHitchhikeDataOfLength(80), 2);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    loop([&](int i) {  // session timer
        a->suggestedBitrate();
        a->suggestedRepairRate();
        a->noReceivedOver3s();
        a->avgRTT();
        a->networkInfo(2);
        a->reportNetworkInfo(i % 100, i % 7);
        auto l = VRLMetrixDataUILayout::init();
        // The flags change on every pass, so the layouts keep differing from the one before.
        l->setFlag(static_cast<unsigned short>(i % 16));
        l->members.push_back({2, 0, 0, 320, 240, 0});
        a->reportDataUILayout(l);
        b->reportDataUILayout(l);
        a->printLog(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    loop([&](int i) {  // participants come and go
        a->setActiveParticipants(i % 2 ? participants({1, 2}) : participants({1, 2, 3}));
        a->reachabilityChanged();
        a->minBandwidthOfNormalParticipant();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
    for (auto& t : threads) t.join();
    // Drained after the join, when the loops can post nothing more, so work already queued has run
    // before the checks.
    drain(VRLDispatch::sharedInst().SerialQ);
    EXPECT_TRUE(b->getMemberMetrixOf(1));
    EXPECT_FALSE(delegate->take().empty());
}

TEST(MetrixThreads, TrafficCountersUnderFeedingThreadsWithRestarts) {
    boost::asio::io_context io;
    // Keeps io.run() from returning while no timer is pending, as can happen between stop() and
    // the next start.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto traffic = OXNetworkWithP2pRelayMetrix::init([&io] { return std::make_shared<vrl::SteadyTimer>(io); }, 3, 8);
    traffic->periodMs = 5;
    std::atomic<int> ticks{0};
    traffic->onMeasured = [&](MetrixSameTickBase*) { ticks.fetch_add(1); };
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (int k = 0; k < 4; ++k)
        feeders.emplace_back([&, k] {
            for (int i = 0; !stop.load(); ++i) {
                // All four feeders add to the same three relay counters, so these are contended;
                // the peer path and the type below are each feeder's own.
                traffic->addRelayOut(i % 3, 100);
                traffic->addRelayIn(i % 3, 100);
                traffic->addP2pOut(k, 50);
                traffic->sendPerType.add(20 + k, 100);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    for (int r = 0; r < 5; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const int before = ticks.load();
        traffic->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // No start call follows: the feeders keep adding all the while, and ticks must come again
        // once the flag is cleared.
        traffic->stopped = false;  // as the relay socket does when it starts again
        // An ASSERT would return from the test with threads still joinable, and destroying those
        // ends the program.
        EXPECT_TRUE(vrl::test::waitUntil([&] { return ticks.load() > before; }))
            << "ticking stopped for good after restart " << r;
        (void)traffic->percentLog();
        (void)traffic->historyPercentLog();
        (void)traffic->sendPerType.getNonZeroOfLast();
    }
    // The feeders end first, so nothing adds traffic after the final stop(). Then the guard is
    // released and the context stopped, which lets run() return and the runner be joined.
    stop = true;
    for (auto& f : feeders) f.join();
    traffic->stop();
    guard.reset();
    io.stop();
    runner.join();
}

}  // namespace
