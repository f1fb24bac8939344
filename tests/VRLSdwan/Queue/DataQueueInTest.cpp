#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <boost/asio/io_context.hpp>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include "VRLSdwan/Queue/VRLDataQueueIn.h"
#include "VRLSdwan/Queue/VRLDataQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"

using namespace queuetest;

namespace {
const shared_const_buffer kCtx = bytes("dc3");
constexpr int kUnicastSalt = 1000;

class DataInTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    vrltest::ScopedDeviceFacts machine{vrltest::FakeDeviceFacts::notLowEnd()};
    boost::asio::io_context io;
    std::shared_ptr<RecordingDelegate> d = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VRLDataQueueIn> q = VRLDataQueueIn::init(nullptr, 77, d, io);
    VRLDataQueueOut out;

    ~DataInTest() override {
        q.reset();
        pump();
    }
    std::vector<shared_const_buffer> frame(short seq, bool unicast, size_t size = 600) {
        return out.raptorData(pattern(size, seq), kCtx, seq, unicast);
    }
    void feed(const std::vector<shared_const_buffer>& packets, bool unicast) {
        for (const auto& p : packets) q->processDataPayload(p, unicast);
    }
    // Runs what the clock made due. Timers notice the settable clock within
    // 1 ms of real time, and all timers due by now fire in one pass, in the
    // order they fall due: a marker due now fires after them (a busy machine
    // only delays it). What their handlers posted runs after that.
    void pump() {
        io.restart();
        bool reached = false;
        vrl::SteadyTimer marker(io);
        marker.expires_at(vrl::KitClock::now());
        marker.async_wait([&reached](const boost::system::error_code&) { reached = true; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reached && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(reached);
        io.poll();
    }
    void advance(int64_t ms) {
        vrl::KitClock::advanceMsForTesting(ms);
        pump();
    }
    std::vector<Nack> takeNacks() {
        std::lock_guard<std::mutex> lk(d->mutex);
        return std::exchange(d->nacks, {});
    }
};
}  // namespace

TEST_F(DataInTest, FirstDeliveryWaits200MsThenUnicastSkipsGaps) {
    feed(frame(5, true), true);
    EXPECT_TRUE(d->frames.empty()) << "held back right after the wait ended";
    advance(199);
    EXPECT_TRUE(d->frames.empty());
    advance(2);
    ASSERT_EQ(d->seqs(), std::vector<short>{5});
    EXPECT_EQ(d->frames[0].context, "dc3");
    EXPECT_EQ(d->frames[0].payload, pattern(600, 5).toString());
    feed(frame(7, true), true);  // 6 never comes
    EXPECT_EQ(d->seqs(), (std::vector<short>{5, 7}));
    feed(frame(6, true), true);
    EXPECT_EQ(d->seqs().size(), 2u) << "behind the delivered frame: dropped";
}

TEST_F(DataInTest, EarlierFrameBeforeTheFirstDeliveryMovesTheBaseline) {
    feed(frame(10, false), false);
    feed(frame(9, false), false);
    advance(201);
    EXPECT_EQ(d->seqs(), (std::vector<short>{9, 10}));
}

TEST_F(DataInTest, BroadcastGapIsAskedForAsAWholeFrameOnALadder) {
    feed(frame(1, false), false);
    advance(201);
    ASSERT_EQ(d->seqs(), std::vector<short>{1});
    takeNacks();
    feed(frame(3, false), false);
    feed(frame(4, false), false);
    EXPECT_EQ(d->seqs().size(), 1u) << "3 waits for 2";
    advance(500);  // next retransmission pass
    auto asks = takeNacks();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].nack.seqid, 2);
    EXPECT_EQ(asks[0].nack.tries, 2);
    EXPECT_EQ(asks[0].nack.blockCount, 0);
    EXPECT_FALSE(asks[0].flag);
    advance(250);
    EXPECT_TRUE(takeNacks().empty()) << "the next wait is 300 ms";
    advance(260);
    asks = takeNacks();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].nack.tries, 3);
    EXPECT_EQ(q->missingCountForTesting(), 1u);
    feed(frame(2, false), false);
    EXPECT_EQ(d->seqs(), (std::vector<short>{1, 2, 3, 4}));
    EXPECT_EQ(q->missingCountForTesting(), 0u);
}

// A sender (or a relay) picks the sequence numbers: frames spread around the
// sequence circle before the first delivery must not turn into tens of
// thousands of requests for frames in between.
TEST_F(DataInTest, ScatteredSequenceNumbersDrawOnlyABoundedNumberOfRequests) {
    struct Case {
        const char* name;
        std::vector<short> seqs;
        bool unicast;
    };
    const Case cases[] = {
        {"broadcast, the review's five", {-7111, 25279, -23063, 7366, 11992}, false},
        {"broadcast, rewinds then a far front", {100, 90, 5000, 80, -20000, 101, 102, 103, 104}, false},
        {"unicast, the review's five", {-7111, 25279, -23063, 7366, 11992}, true},
    };
    constexpr int64_t kWatchMs = 40000;
    constexpr int64_t kSpacingMs = 10;
    constexpr uint16_t kSymbol = 200;
    // Block 0's only symbol of a two-block frame of two symbols.
    auto halfFrame = [](short seq) { return rawSymbol(seq, 2 * kSymbol, kSymbol, 2, 0, 0); };
    constexpr size_t kFewRequests = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q = VRLDataQueueIn::init(nullptr, 77, d, io);
        takeNacks();
        for (short seq : c.seqs) {
            // One symbol of a two-block frame: the frame never completes.
            feed({halfFrame(seq)}, c.unicast);
            advance(kSpacingMs);
        }
        size_t asks = 0;
        for (int64_t t = 0; t < kWatchMs; t += VRLDataQueueIn::kNackIntervalMs) {
            advance(VRLDataQueueIn::kNackIntervalMs);
            asks += takeNacks().size();
        }
        EXPECT_LE(asks, kFewRequests);
        EXPECT_LE(q->missingCountForTesting(), VRLDataQueueIn::kMaxMissingFrames);
    }
}

// Sender ids cost a relay nothing: 200 of them, each sending incomplete
// frames with a fresh 99-frame gap every second (within the queue's own
// limits), draw no more requests than the session allows, none for frames
// they never sent, and none once they have gone silent.
TEST_F(DataInTest, ManySendersDrawRequestsWithinTheSessionsBudget) {
    constexpr int kSenders = 200;
    constexpr long long kFirstSender = 5000;
    constexpr int kAttackSeconds = 5;
    constexpr int kWatchSeconds = 40;
    constexpr int kQuietAfterSeconds = 10;
    constexpr int kFrameStep = 102;
    constexpr uint16_t kSymbol = 200;
    constexpr int64_t kSecondMs = 1000;
    auto budget = std::make_shared<VRLReceiveBudget>();
    std::vector<std::shared_ptr<VRLDataQueueIn>> queues;
    for (int u = 0; u < kSenders; ++u) queues.push_back(VRLDataQueueIn::init(nullptr, kFirstSender + u, d, io, budget));
    takeNacks();
    size_t total = 0;
    for (int s = 0; s < kWatchSeconds; ++s) {
        SCOPED_TRACE(s);
        if (s < kAttackSeconds)
            for (auto& sender : queues)
                for (int gap : {0, 100, 101})
                    // Block 0's only symbol of a two-block frame: it never completes.
                    sender->processDataPayload(
                        rawSymbol(static_cast<short>(s * kFrameStep + gap), 2 * kSymbol, kSymbol, 2, 0, 0), false);
        size_t asks = 0, neverSent = 0;
        for (int64_t t = 0; t < kSecondMs; t += VRLDataQueueIn::kNackIntervalMs) {
            advance(VRLDataQueueIn::kNackIntervalMs);
            const auto pass = takeNacks();
            EXPECT_LE(pass.size(), VRLReceiveBudget::kMaxRequestsPerSecond);
            // A request without blocks asks for a whole frame never seen.
            for (const auto& n : pass) neverSent += n.nack.blockCount == 0;
            asks += pass.size();
        }
        EXPECT_EQ(neverSent, 0u);
        total += asks;
        if (s >= kAttackSeconds + kQuietAfterSeconds) {
            EXPECT_EQ(asks, 0u);
        }
    }
    EXPECT_LE(total, (kWatchSeconds + 1) * VRLReceiveBudget::kMaxRequestsPerSecond);
    for (auto& sender : queues) sender->stop();
    queues.clear();
    pump();
}

// A sender that falls silent leaves no request behind: the frames it never
// sent are no longer asked for, nor the symbols of its incomplete frames.
TEST_F(DataInTest, RequestsEndOnceTheSenderFallsSilent) {
    struct Case {
        const char* name;
        bool gap;  // frame 2 never sent, 3 and 4 sent; otherwise frame 2 incomplete
    };
    const Case cases[] = {{"a frame never seen", true}, {"an incomplete frame", false}};
    constexpr int64_t kAskedWithinMs = 2000;
    constexpr int64_t kQuietAfterMs = 10000;
    constexpr int64_t kWatchMs = 40000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q = VRLDataQueueIn::init(nullptr, 77, d, io);
        feed(frame(1, false), false);
        advance(VRLDataQueueIn::kFirstDeliveryDelayMs + 1);
        ASSERT_EQ(d->seqs().size(), 1u);
        d->frames.clear();
        takeNacks();
        if (c.gap) {
            feed(frame(3, false), false);
            feed(frame(4, false), false);
        } else {
            feed({frame(2, false)[0]}, false);
        }
        size_t early = 0, late = 0;
        for (int64_t t = 0; t < kWatchMs; t += VRLDataQueueIn::kNackIntervalMs) {
            advance(VRLDataQueueIn::kNackIntervalMs);
            const size_t n = takeNacks().size();
            if (t < kAskedWithinMs)
                early += n;
            else if (t >= kQuietAfterMs)
                late += n;
        }
        EXPECT_GT(early, 0u) << "asked for while the sender may still answer";
        EXPECT_EQ(late, 0u);
        EXPECT_EQ(q->missingCountForTesting(), 0u);
        q->stop();
    }
}

TEST_F(DataInTest, StuckFrontFrameIsGivenUpWhen241FramesWait) {
    feed(frame(1, false), false);
    advance(201);
    auto f2 = frame(2, false, 100);
    feed({f2[0]}, false);  // frame 2 never completes
    for (short s = 3; s <= 242; ++s) feed(frame(s, false, 20), false);
    // With 241 frames queued the stuck front goes, and the rest follow in order.
    EXPECT_EQ(q->queuedFramesForTesting(false), 0u);
    const auto got = d->seqs();
    ASSERT_EQ(got.size(), 241u);
    EXPECT_EQ(got[1], 3);
    EXPECT_EQ(got.back(), 242);
}

TEST_F(DataInTest, LossyStreamsArriveWholeThroughRetransmission) {
    std::mt19937 rng(99);
    std::bernoulli_distribution lost(0.10);
    auto lossy = [&](const std::vector<shared_const_buffer>& packets, bool unicast) {
        for (const auto& p : packets)
            if (!lost(rng)) q->processDataPayload(p, unicast);
    };
    for (int s = 1; s <= 100; ++s) {
        const short seq = static_cast<short>(s);
        lossy(out.raptorData(pattern(100 + static_cast<size_t>(s) * 37 % 2000, s), kCtx, seq, false), false);
        lossy(out.raptorData(pattern(80 + static_cast<size_t>(s) * 53 % 1500, s + kUnicastSalt), kCtx, seq, true),
              true);
        advance(50);
        for (auto& a : takeNacks()) lossy(out.processDataNack(a.nack, 77, a.flag), a.flag);
    }
    // The tail completes through the 500 ms retransmission cycle.
    for (int i = 0; i < 200; ++i) {
        advance(50);
        for (auto& a : takeNacks()) lossy(out.processDataNack(a.nack, 77, a.flag), a.flag);
    }
    std::vector<short> broadcast, unicast;
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        for (const auto& f : d->frames) {
            const size_t s = static_cast<size_t>(f.seq);
            if (f.payload == pattern(80 + s * 53 % 1500, f.seq + kUnicastSalt).toString())
                unicast.push_back(f.seq);
            else if (f.payload == pattern(100 + s * 37 % 2000, f.seq).toString())
                broadcast.push_back(f.seq);
            else
                ADD_FAILURE() << "corrupted frame " << f.seq;
        }
    }
    std::vector<short> all(100);
    for (short s = 0; s < 100; ++s) all[static_cast<size_t>(s)] = static_cast<short>(s + 1);
    EXPECT_EQ(broadcast, all) << "broadcast whole and in order";
    ASSERT_FALSE(unicast.empty());
    for (size_t i = 1; i < unicast.size(); ++i) EXPECT_GT(unicast[i], unicast[i - 1]);
    EXPECT_GE(unicast.size(), 95u);
}

TEST(DataQueueInLadder, RequestWaitsGrowAndEndAfterTen) {
    // 200, 300, 500, 900, 1700, 3300, 6500, then 7100 (unit 100 ms); 200-ms units on low-end machines.
    const int64_t expected[] = {200, 300, 500, 900, 1700, 3300, 6500, 7100, 7100, 7100};
    for (int t = 0; t < 10; ++t) EXPECT_EQ(VRLDataQueueIn::nackWaitMs(t, 100), expected[t]) << t;
    EXPECT_EQ(VRLDataQueueIn::nackWaitMs(0, 200), 300);
    EXPECT_EQ(VRLDataQueueIn::kMaxNackTries, 9) << "asked while tries <= 9: ten requests at most";
}

// A member (or anyone with its relay's address) picks every header and sends
// as fast as it likes: whatever the data queue makes of 2,000 such datagrams,
// it writes a few lines per interval, and the next line counts the rest.
TEST_F(DataInTest, HostileDatagramsWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr int64_t kSpacingMs = 1;  // 2,000 datagrams span two intervals
    constexpr size_t kFewLines = 3;    // one per interval touched
    constexpr size_t kAllLines = 30;
    constexpr int kPumpEvery = 50;
    constexpr uint16_t kSymbol = 200;
    std::mt19937 rng(64);
    std::uniform_int_distribution<int> anySeq(-32768, 32767);
    auto scattered = [&](int) { return static_cast<short>(anySeq(rng)); };
    auto rising = [](int i) { return static_cast<short>(i + 1); };
    struct Case {
        const char* name;
        bool unicast;
        std::vector<shared_const_buffer> before;        // a legitimate start, when the class needs one
        std::function<shared_const_buffer(int)> datagram;
        const char* line;                                // the line this class used to write each time
    };
    // A symbol id no block of one source symbol can carry: the new frame
    // refuses its first packet.
    auto refusedFirst = [&](int i) { return rawSymbol(rising(i), kSymbol, kSymbol, 1, 0, 60000); };
    // One symbol of a two-block frame: the frame never completes.
    auto half = [&](short seq) { return rawSymbol(seq, 2 * kSymbol, kSymbol, 2, 0, 0); };
    // A whole frame in one symbol whose context length outruns it.
    auto badContext = [&](int i) { return rawSymbol(rising(i), kSymbol, kSymbol, 1, 0, 0, '\xFF'); };
    // Frame 1 delivered, frame 2 waiting for its second block, 3-10 behind it.
    std::vector<shared_const_buffer> stuckSecond = frame(1, false);
    stuckSecond.push_back(half(2));
    for (short s = 3; s <= 10; ++s)
        for (const auto& p : frame(s, false, 20)) stuckSecond.push_back(p);
    const Case cases[] = {
        {"unicast first symbols refused", true, {}, refusedFirst, "should not happen in unicast data frame insert"},
        {"broadcast first symbols refused", false, {}, refusedFirst,
         "should not happen in non-unicast data frame insert"},
        {"unicast scattered sequence numbers", true, {}, [&](int i) { return half(scattered(i)); },
         "inserting frame to unicast data"},
        {"broadcast scattered sequence numbers", false, {}, [&](int i) { return half(scattered(i)); },
         "data seqid abnormal"},
        {"broadcast frames that never complete", false, {}, [&](int i) { return half(rising(i)); },
         "data nack for seq"},
        // Gaps are asked for once the stream has handed a frame over.
        {"broadcast gaps", false, frame(1, false), [&](int i) { return half(static_cast<short>(2 * i + 3)); },
         "data nack for non existed seq"},
        {"unicast frames that never complete", true, {}, [&](int i) { return half(rising(i)); },
         "unicast data nack for seq"},
        {"unicast whole frames in one symbol", true, {},
         [&](int i) { return rawSymbol(rising(i), kSymbol, kSymbol, 1, 0, 0, '\0'); }, "did receive one unicast data"},
        {"broadcast frames whose context outruns them", false, {}, badContext, "data contextLen error"},
        {"copies of the next frame's symbol", false, stuckSecond, [&](int) { return half(2); },
         "duplicate data frame of seqid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q = VRLDataQueueIn::init(nullptr, 77, d, io);
        feed(c.before, c.unicast);
        advance(VRLDataQueueIn::kFirstDeliveryDelayMs + 1);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        vrltest::LogCapture log;
        for (int i = 0; i < kDatagrams; ++i) {
            q->processDataPayload(c.datagram(i), c.unicast);
            vrl::KitClock::advanceMsForTesting(kSpacingMs);
            if (i % kPumpEvery == 0) pump();  // the request pass runs on a timer
        }
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), kFewLines);
        // Nor does anything else on the way write a line for each.
        EXPECT_LE(log.records().size(), kAllLines);
        EXPECT_TRUE(log.contains(" like it before]"));
        takeNacks();
    }
}
