// The session's life on the settable clock: tick timings and keep-alives,
// the data back-off, request repeats, close and what it frees.
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"

using namespace sessiontest;

namespace {
constexpr long long kSid = 5150;

size_t keepAlives(const FakeSessionSocket& s) { return s.sentOfType(VRLUdpMessageTypeKeepAlive); }
}  // namespace

TEST(SessionLifecycle, TicksSendKeepAlivesByTheIdleRules) {
    vrl::ScopedManualClock clock;
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());
    FakeSessionLink link;
    auto sock = link.socket(0);
    Member a(1, kSid, sock);
    a.session->init();
    a.session->init();  // a second init changes nothing
    vrl::KitClock::advanceMsForTesting(499);
    // The manual clock stands still, but the worker threads run in real time: this pause gives a
    // tick that fired too early the chance to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(keepAlives(*sock), 0u) << "first tick 500 ms after init";
    vrl::KitClock::advanceMsForTesting(1);
    ASSERT_TRUE(waitFor([&] { return keepAlives(*sock) == 1; }, std::chrono::seconds(5)));
    vrl::KitClock::advanceMsForTesting(250);
    ASSERT_TRUE(waitFor([&] { return keepAlives(*sock) == 2; }, std::chrono::seconds(5))) << "then every 250 ms";

    // Something received 500 ms ago: only the open-microphone rule sends, and
    // not for a muted user.
    a.session->metrix()->moveLastReceiveTimestampForward(vrl::KitClock::serverMs() - 500);
    // The timestamp is set before the next tick is due, so that tick already sees recent traffic
    // and a muted user.
    a.session->setMuted(true);
    vrl::KitClock::advanceMsForTesting(250);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(keepAlives(*sock), 2u);
    a.session->setMuted(false);
    vrl::KitClock::advanceMsForTesting(250);
    ASSERT_TRUE(waitFor([&] { return keepAlives(*sock) == 3; }, std::chrono::seconds(5)));
    const auto msgs = sock->sent();
    for (const auto& m : msgs) {
        if (m.type != VRLUdpMessageTypeKeepAlive) continue;
        EXPECT_EQ(m.from, 1);
        EXPECT_EQ(m.to, kSid);
        // A keep-alive is addressed to the session, names no destination member and carries no
        // payload.
        EXPECT_EQ(m.dest, 0);
        EXPECT_TRUE(m.payload.empty());
    }

    a.session->close();
    // Read after close() so that a keep-alive sent just before it is not mistaken for a later one.
    // The 1000 ms that follow would cover four ticks of 250 ms.
    const size_t after = keepAlives(*sock);
    vrl::KitClock::advanceMsForTesting(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(keepAlives(*sock), after) << "the tick stops with close";
    EXPECT_TRUE(sock->stopped);
    // Closing also takes the receiver off the socket, so datagrams still on their way find no
    // delegate.
    EXPECT_FALSE(sock->delegate());
}

TEST(SessionLifecycle, LastDataMessagesAreRepeatedOnTheBackOff) {
    vrl::ScopedManualClock clock;
    FakeSessionLink link;
    auto sock = link.socket(0);
    Member a(1, kSid, sock);
    // Comes before init() so that no worker can run a check between the steps; each repeat counted
    // below then comes from the direct call in the loop.
    a.workers.stop();  // no ticks: the test runs the checks itself
    a.session->init();
    auto count = [&](VRLUdpMessageType t) { return sock->sentOfType(t); };
    a.session->sendData(buf("bro"), buf("ctx"), 1);
    a.session->sendData(buf("uni"), buf("ctx"), 1, 2);
    // The baselines are taken after both sends, so the table counts repeats only and not the
    // original messages.
    const size_t b0 = count(VRLUdpMessageTypeNonUniData), u0 = count(VRLUdpMessageTypeUniData);
    vrltest::LogCapture logs;
    // Each row gives the time since the sends and the total repeats by then, not those of that row
    // alone. At 2001 ms, for example, broadcast has gone from 1 to 3 and unicast from 1 to 2.
    // Unicast stays at 3 from 4000 ms on and broadcast at 7 from 8000 ms on, so the repeats come
    // to an end.
    struct Step {
        int64_t at;
        size_t broadcast, unicast;
    } steps[] = {{999, 0, 0}, {1000, 1, 1}, {2001, 3, 2}, {4000, 5, 3}, {5000, 6, 3},
                 {8000, 7, 3}, {9999, 7, 3}, {10000, 7, 3}};
    int64_t now = 0;
    for (const auto& s : steps) {
        // Moves the clock by the difference, because the rows hold absolute times: from 1000 to
        // 2001 it advances 1001 ms.
        vrl::KitClock::advanceMsForTesting(s.at - now);
        now = s.at;
        a.session->checkLastSendData();
        EXPECT_EQ(count(VRLUdpMessageTypeNonUniData) - b0, s.broadcast) << s.at;
        EXPECT_EQ(count(VRLUdpMessageTypeUniData) - u0, s.unicast) << s.at;
    }
    EXPECT_TRUE(logs.contains("resend last data umsg after 1000 ms"));
    EXPECT_TRUE(logs.contains("times:1"));
    EXPECT_TRUE(logs.contains("resend last unicast data umsg after 4000 ms"));
    // Repeats must keep the destination of the original, so every recorded unicast copy is
    // checked, not only the first.
    for (const auto& m : sock->sent())
        if (m.type == VRLUdpMessageTypeUniData) {
            EXPECT_EQ(m.dest, 2);
        }
    // Let the early copies' timers run out (they send nothing after close).
    a.session->close();
    // A stopped io_context returns from run_for() at once until restart() is called. The leftover
    // timers then run on this thread, for at most 50 ms.
    a.workers.io->restart();
    a.workers.io->run_for(std::chrono::milliseconds(50));
}

TEST(SessionLifecycle, RequestsAreRepeatedByTheRepairRate) {
    vrl::ScopedManualClock clock;
    FakeSessionLink link;
    auto sock = link.socket(0);
    Member a(1, kSid, sock);
    a.session->init();
    auto m = a.session->metrix();
    m->suggestedRepairRate();  // starts the decision period the state below lives in
    VRLNackPacket nack;
    nack.seqid = 4;
    // Pairs the value given as second argument to the decision state with the copies expected of
    // each request: 50 still sends one, 51 sends two and 76 sends three.
    for (const auto& c : {std::pair<int, size_t>{50, 1}, {51, 2}, {76, 3}}) {
        m->setDecisionStateForTesting(1000, c.first, 800);
        // Empties the record so that each round counts only its own copies.
        sock->clearSent();
        a.session->askForNack(nack, 2, true);
        a.session->askForDataNack(nack, 2, false);
        a.session->askForIFrameFrom(2, false);
        EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeThumbNack), c.second) << c.first;
        EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeNonUniDataNack), c.second) << c.first;
        EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeVideoIFrameRequest), c.second) << c.first;
        // Holds for every recorded message because the manual clock never advances here: a
        // keep-alive tick would add a message with destination 0.
        for (const auto& msg : sock->sent()) EXPECT_EQ(msg.dest, 2);
    }
}

TEST(SessionLifecycle, EarlyCopiesOfAudioFollowUplinkLoss) {
    FakeSessionLink link;
    auto sock = link.socket(0);
    Member a(1, kSid, sock);
    a.session->init();
    // Without measured uplink loss no copies go out: four frames, one group.
    int sentPackets = 0;
    for (short s = 0; s < 4; ++s) {
        // The length is given explicitly because the literal contains zero bytes, at which a plain
        // C string would end. The return value is the number of packets sent: the first three
        // frames are held back and return 0, and the fourth sends the whole group.
        const int n = a.session->sendAudioData(buf("frame"), buf(std::string("\xA0\0\0", 3)), s);
        if (s < 3) {
            EXPECT_EQ(n, 0);
        }
        sentPackets += n;
    }
    // More packets than frames: the group carries something beyond one packet for each of its four
    // frames.
    EXPECT_GT(sentPackets, 4);
    // Leaves real time for delayed copies to appear; the equality below then shows that nothing
    // went out beyond what sendAudioData() reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sock->sentOfType(VRLUdpMessageTypeAudio), static_cast<size_t>(sentPackets));
}

// Switching transport encryption sets the socket's wish only when it
// changes; switching it on also has the socket re-check its registrations,
// switching it off does not. A session without a socket has nothing to switch.
TEST(SessionLifecycle, TransportEncryptionChangesTheSocketsWishOnlyWhenItDiffers) {
    FakeSessionLink link;
    auto sock = link.socket(0);
    Member a(1, kSid, sock);
    // The rows run in order on one session, so the counter accumulates: the repeated switch-on
    // leaves it at 1, switching off leaves it at 1, and only the second real switch-on makes it 2.
    const struct {
        bool on;
        bool wish;
        int reregisters;  // so far
    } steps[] = {{false, false, 0}, {true, true, 1}, {true, true, 1}, {false, false, 1}, {true, true, 2}};
    for (const auto& s : steps) {
        a.session->enableTransportEncryption(s.on);
        EXPECT_EQ(sock->wish.load(), s.wish) << s.on;
        EXPECT_EQ(sock->reregisters.load(), s.reregisters) << s.on;
    }
    // There is nothing to observe without a socket; the call only has to return without touching
    // the null pointer.
    Member none(2, kSid, nullptr);
    none.session->enableTransportEncryption(true);
}

TEST(SessionLifecycle, CloseFreesSessionsAndQueues) {
    // Declared outside the block so they can still be asked after the members and the link are
    // gone; being weak, they do not keep the sessions alive themselves.
    std::weak_ptr<VRLTransportSession> wa, wb;
    {
        FakeSessionLink link;
        Member a(1, kSid, link.socket(0));
        Member b(2, kSid, link.socket(1));
        a.session->init();
        b.session->init();
        ExchangePlan plan;
        plan.audio = 40;
        plan.video = 10;
        plan.videoTail = 0;
        plan.data = 3;
        plan.stepMs = 1;
        sendPlan(a, 2, plan);
        sendPlan(b, 1, plan);
        // Both sides must hold their three receive queues before close(), otherwise the later
        // count of 0 would prove nothing about freeing them.
        ASSERT_TRUE(waitFor([&] { return a.session->receiveQueueCountForTesting() == 3 && b.session->receiveQueueCountForTesting() == 3; },
                            std::chrono::seconds(10)));
        wa = a.session;
        wb = b.session;
        a.session->close();
        b.session->close();
        EXPECT_EQ(a.session->receiveQueueCountForTesting(), 0u);
        // Drops the test's own references, so any that remain belong to queued work. The wait has
        // to happen inside this block, while the members' threads still exist to finish that work.
        a.session.reset();
        b.session.reset();
        // Work already posted to the queues' strands and the timed re-sends
        // still run on the facade's threads; then nothing holds the sessions.
        EXPECT_TRUE(waitFor([&] { return wa.expired() && wb.expired(); }, std::chrono::seconds(5)));
        // Joins the receive threads before the members are destroyed, so no delivery runs during
        // their destruction.
        link.stop();
    }
    EXPECT_TRUE(wa.expired());
    EXPECT_TRUE(wb.expired());
}

TEST(SessionLifecycle, ADatagramArrivingAfterCloseOpensNoQueueAndHoldsNothing) {
    std::weak_ptr<VRLTransportSession> wb;
    // Lives outside the block, so its receive threads and sockets outlast both members, and the
    // session has to be freed while the link is still running.
    FakeSessionLink link;
    {
        Member a(1, kSid, link.socket(0));
        Member b(2, kSid, link.socket(1));
        a.session->init();
        b.session->init();
        ExchangePlan plan;
        plan.audio = 4;
        plan.video = 2;
        plan.videoTail = 0;
        plan.data = 1;
        plan.stepMs = 1;
        sendPlan(a, 2, plan);
        // Takes copies of A's messages, which can then be replayed to B by hand at a chosen
        // moment. An empty list would leave the replay loop with nothing to test.
        const auto sent = link.socket(0)->sent();
        ASSERT_FALSE(sent.empty());
        // The receive path took the delegate just before close() ran.
        std::shared_ptr<VRLUdpSocketDelegate> inFlight = link.socket(1)->delegate();
        // Has to be taken before close(), which clears the socket's delegate; this reference
        // stands for a receive thread already past that lookup.
        ASSERT_TRUE(inFlight);
        b.session->close();
        // Replays the complete exchange, so each kind of message A sent gets its chance to open a
        // queue on the closed session.
        for (const auto& m : sent) inFlight->receivedUmsg(m);
        EXPECT_EQ(b.session->receiveQueueCountForTesting(), 0u);
        // Released before the wait, because this reference could itself keep the session alive and
        // wb would then never expire.
        inFlight.reset();
        wb = b.session;
        b.session.reset();
        EXPECT_TRUE(waitFor([&] { return wb.expired(); }, std::chrono::seconds(5)));
    }
    link.stop();
}
