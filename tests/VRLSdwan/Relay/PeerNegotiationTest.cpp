// Two or three members' peer layers on loopback: turn info leads to probes,
// acknowledgements confirm direct paths, and peer traffic counts only from a
// member's confirmed endpoint.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <climits>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "VRLSdwan/Relay/TurnInfoEntry.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

using relaytest::entry;
using relaytest::PeerMember;
using relaytest::waitUntil;
using json = nlohmann::json;

namespace {

constexpr long long kA = 1001;
constexpr long long kB = 1002;
constexpr long long kC = 1003;

// Both members learn of each other from turn info naming themselves as changed.
void confirmPair(PeerMember& a, PeerMember& b) {
    a.turnInfo(json::array({entry(a.uid, 1, a.address(), true), entry(b.uid, 1, b.address())}));
    b.turnInfo(json::array({entry(b.uid, 1, b.address(), true), entry(a.uid, 1, a.address())}));
    ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(b.uid) && b.layer->canp2p(a.uid); }));
}

// b's answer to a probe of a: the sequence pair it echoes and the probe's nonce.
VRLUdpMessage answerOf(int me, int peer, uint64_t nonce) {
    const json pair = {{"me", me}, {"peer", peer}, {"n", nonce}};
    return VRLUdpMessage(VRLUdpMessageTypeTurnProbeAck, kB, 0, 0, shared_const_buffer(pair.dump()),
                         shared_const_buffer());
}

// The line written once b's answer from `from` is held for the relays' verdict.
std::string heldLine(const std::string& from) {
    return "p2p: path to uid:1002 from " + from + " waits for the relays to show its NAT";
}

// A port of this host on another loopback IP, as a member's NAT may map it:
// a plain UDP socket that only sends.
class PortOnIp {
public:
    explicit PortOnIp(const std::string& ip)
        : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(ip), 0)) {}
    std::string address() const {
        const auto ep = socket_.local_endpoint();
        return ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    void send(const VRLUdpMessage& m, const boost::asio::ip::udp::endpoint& to) {
        const auto bytes = m.toObfucatedData();
        socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to);
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
};

}  // namespace

TEST(PeerNegotiation, TurnInfoProbesAndAcknowledgementsConfirmBothSides) {
    PeerMember a(kA), b(kB);
    confirmPair(a, b);
    const auto rb = a.layer->participant(kB);
    ASSERT_TRUE(rb);
    EXPECT_TRUE(rb->channel());
    EXPECT_GT(rb->lastRecvTime.load(), 0);
    EXPECT_TRUE(a.layer->myself());
    EXPECT_EQ(a.layer->myself()->uid.load(), kA);
}

TEST(PeerNegotiation, ProbeFromAStrangerIsNotAnsweredAndChangesNothing) {
    PeerMember a(kA), b(kB);
    // Only b knows the turn info: a has no record of b, so b's probes are
    // refused before any handler; a keeps no state and does not answer, so
    // b's path stays unconfirmed.
    b.turnInfo(json::array({entry(kB, 1, b.address(), true), entry(kA, 1, a.address())}));
    ASSERT_TRUE(waitUntil([&] { return a.admission->refused() >= 1; }));
    EXPECT_FALSE(a.layer->participant(kB));
    EXPECT_FALSE(b.layer->canp2p(kA));
}

// Probes are answered to their source: only for a listed member, from an IP
// the relays reported for it, a few per second per IP, never larger than the
// probe.
TEST(PeerNegotiation, ProbesAreAnsweredOnlyForListedMembersFromReportedIpsWithinABudget) {
    PeerMember a(kA), b(kB);
    b.delegate->setOnReceive(nullptr);  // b only counts what comes back
    // The relays reported kB at b's IP, kC at another IP (but c's probes
    // come from b's socket); 4242 is listed nowhere.
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:9"),
                            entry(kC, 1, "127.0.0.3:9")}));
    const std::string probe = R"({"me":1,"peer":1,"pad":")" + std::string(200, ' ') + R"("})";
    struct Case {
        long long from;
        int count;
        size_t answered;
    };
    const Case cases[] = {
        {4242, 5, 0},
        {kC, 5, 0},
        {kB, 3 * static_cast<int>(VRLUdpSocketP2PRelayImpl::kProbeAnswersPerIpPerSecond),
         VRLUdpSocketP2PRelayImpl::kProbeAnswersPerIpPerSecond},
    };
    auto acks = [&] {
        size_t n = 0;
        for (const auto& got : b.delegate->received()) {
            if (got.msg->type != VRLUdpMessageTypeTurnProbeAck) continue;
            EXPECT_LE(got.msg->payload.size(), probe.size());
            ++n;
        }
        return n;
    };
    size_t sent = 0, expected = 0;
    for (const auto& c : cases) {
        for (int i = 0; i < c.count; ++i)
            b.socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeTurnProbe, c.from, 0, 0,
                                                  shared_const_buffer(probe), shared_const_buffer()),
                                    a.socket->localEndPoint());
        sent += static_cast<size_t>(c.count);
        expected += c.answered;
        // Unlisted senders and other IPs are refused before the handler.
        ASSERT_TRUE(waitUntil([&] { return a.admission->refused() + a.layer->unansweredProbes.load() + acks() >= sent; }))
            << "from " << c.from;
        EXPECT_EQ(acks(), expected) << "from " << c.from;
    }
}

// One turn info listing many invented members and a burst of turn syncs
// draw a bounded number of probes towards the address they name.
TEST(PeerNegotiation, TurnInfoAndTurnSyncsProbeWithinFixedCaps) {
    constexpr int kListed = 500;
    constexpr int kSyncs = 10;
    PeerMember a(kA), sink(kC);
    sink.delegate->setOnReceive(nullptr);
    json entries = json::array({entry(kA, 1, a.address(), true)});
    for (int i = 0; i < kListed; ++i) entries.push_back(entry(5000 + i, 1, sink.address()));
    ASSERT_LE(entries.dump().size(), VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes);
    a.turnInfo(entries);
    for (int i = 0; i < kSyncs; ++i) {
        VRLUdpMessage sync(VRLUdpMessageTypeTurnSync, 0, kA, 0, shared_const_buffer(), shared_const_buffer());
        a.layer->negotiate(nullptr, sync, a.socket);
    }
    // A last datagram on the same socket marks the end of what a sent.
    a.socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeP2pHeartbeat, kA, 0, 0, shared_const_buffer(),
                                          shared_const_buffer()),
                            sink.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] {
        const auto got = sink.delegate->received();
        return !got.empty() && got.back().msg->type == VRLUdpMessageTypeP2pHeartbeat;
    }));
    size_t known = 0;
    for (int i = 0; i < kListed; ++i) known += a.layer->participant(5000 + i) ? 1 : 0;
    EXPECT_LT(known, VRLUdpSocketP2PRelayImpl::kMaxTurnRecords);
    // The turn info probes each record once, the syncs within one second once more.
    EXPECT_LE(sink.delegate->count() - 1, 2 * VRLUdpSocketP2PRelayImpl::kMaxTurnRecords);
}

TEST(PeerNegotiation, FirstPathNeedsAnAddressTheRelaysReported) {
    vrl::ScopedManualClock clock;  // the refusal line is sampled: its window opens afresh
    vrltest::LogCapture log;
    PeerMember a(kA), b(kB);
    // The relays saw b at 127.0.0.2; its probes and answers come from
    // 127.0.0.1 and are refused before any handler.
    b.turnInfo(json::array({entry(kB, 1, b.address("127.0.0.2"), true), entry(kA, 1, a.address())}));
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, b.address("127.0.0.2"))}));
    ASSERT_TRUE(waitUntil([&] { return a.admission->refused() >= 1; }));
    EXPECT_TRUE(log.contains("claiming from:1002"));
    EXPECT_FALSE(a.layer->canp2p(kB));
}

TEST(PeerNegotiation, OnlyAnAnswerWithTheCurrentPairAndNonceConfirms) {
    // b is reported at the port of a socket that keeps a's probes and does
    // not answer them, so only the hand-made answers below reach a. All but
    // the last come from b's socket: b's IP, another port, as from a host
    // sharing b's NAT, which is not symmetric. The last comes from the
    // catcher, the address the relays reported.
    vrl::ScopedManualClock clock;  // refusal lines are sampled: every site opens afresh
    PeerMember a(kA), b(kB), catcher(kC);
    catcher.delegate->setOnReceive(nullptr);
    a.turnInfo(json::array({entry(kA, 3, a.address(), true), entry(kB, 5, catcher.address())}));
    ASSERT_TRUE(catcher.delegate->waitFor(1));
    const auto probe = catcher.delegate->received().front().msg;
    ASSERT_EQ(probe->type, VRLUdpMessageTypeTurnProbe);
    const std::string echoed = probe->payload.toString();
    const json pair = json::parse(echoed);
    ASSERT_TRUE(pair.contains("n"));
    json wrongNonce = pair;
    wrongNonce["n"] = pair["n"].get<uint64_t>() ^ 1u;
    vrltest::LogCapture log;
    struct Case {
        int type;
        std::string payload;
    };
    const Case cases[] = {
        {VRLUdpMessageTypeTurnProbeAck, R"({"me":2,"peer":5})"},     // own sequence differs
        {VRLUdpMessageTypeTurnProbeAck, R"({"me":3,"peer":4})"},     // peer sequence differs
        {VRLUdpMessageTypeTurnProbeAck, R"([3,5])"},                 // not an object
        {VRLUdpMessageTypeTurnProbeAck, R"({"me":3})"},              // no "peer"
        {VRLUdpMessageTypeTurnProbeAck, R"({"me":3,"peer":5})"},     // the current pair, no nonce
        {VRLUdpMessageTypeTurnProbeAck, wrongNonce.dump()},          // another nonce
        {VRLUdpMessageTypeTurnProbe2, R"({"me":4,"peer":3})"},       // below b's sequence: no answer
        {VRLUdpMessageTypeTurnProbe2, R"({"me":5,"peer":3})"},       // current, another port: refused
        {VRLUdpMessageTypeTurnP2pRelayEnable, R"({"ratio":"50"})"},  // not b's reported port: not read
        {VRLUdpMessageTypeTurnP2pRelayEnable, R"({"ratio":100})"},   // not b's reported port: not read
        {VRLUdpMessageTypeTurnProbeAck, echoed},                     // the nonce, another port: refused
    };
    constexpr uint64_t kRefusedPaths = 2;
    constexpr uint64_t kRefusedAnnouncements = 2;
    for (const auto& c : cases)
        b.socket->writeAndFlush(VRLUdpMessage(static_cast<VRLUdpMessageType>(c.type), kB, 0, 0,
                                              shared_const_buffer(c.payload), shared_const_buffer()),
                                a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] {
        return a.layer->refusedPaths.load() >= kRefusedPaths && a.admission->refused() >= kRefusedAnnouncements;
    }));
    EXPECT_FALSE(a.layer->canp2p(kB));
    EXPECT_EQ(a.layer->probe2ProofProbes.load(), 0u);
    catcher.socket->writeAndFlush(
        VRLUdpMessage(VRLUdpMessageTypeTurnProbeAck, kB, 0, 0, shared_const_buffer(echoed), shared_const_buffer()),
        a.socket->localEndPoint());
    // The success line is written once the path is confirmed, just after.
    ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) && log.contains("p2p tunnel success ***** first time"); }));
    EXPECT_EQ(*a.socket->getOriginAddr(a.layer->participant(kB)->channel()), catcher.address());
    EXPECT_EQ(log.count("p2p tunnel success ***** first time"), 1u);
    EXPECT_TRUE(log.contains(R"(first time for uid:1002 for seqPair {"me":3,"n":)"));
    EXPECT_TRUE(log.contains("turn probe ACK outdated"));
    EXPECT_TRUE(log.contains("failed to parse turn probeack"));
    EXPECT_EQ(a.layer->unprovenAcks.load(), 2u);
    EXPECT_TRUE(log.contains("ignore turn probe2 from 1002 with outdated seqPair"));
    EXPECT_EQ(a.layer->refusedPaths.load(), kRefusedPaths);
    EXPECT_EQ(a.admission->refused(), kRefusedAnnouncements);
    EXPECT_FALSE(log.contains("WITH BAD params"));
    EXPECT_FALSE(a.layer->participant(kB)->p2pRelayEnabled());
}

// A host sharing a member's IP (one NAT for many) guesses every small
// sequence pair and announces itself as peer relay: without a probe's nonce
// and from another port it confirms nothing. It may also draw a probe that
// carries the nonce to its own port (with a second probe, or a probe that
// earns a probe back) and echo it. Behind a cone NAT the member answers from
// the port the relays reported, so the echo from another port confirms
// nothing. Behind a symmetric NAT the member's own port is unknown and the
// echo is not told apart from the member's: the path carries media, but an
// announcement on it never makes it the member's peer relay.
TEST(PeerNegotiation, AStrangerOnAMembersIpCannotTakeOverItsPath) {
    constexpr int kGuesses = 4;
    struct Case {
        const char* nat;
        bool symmetric;
        VRLUdpMessageType sent;
        bool echo;  // the stranger echoes every probe it gets as an acknowledgement
    };
    const Case cases[] = {
        {"cone", false, VRLUdpMessageTypeTurnProbeAck, false},
        {"symmetric", true, VRLUdpMessageTypeTurnProbeAck, false},
        {"symmetric", true, VRLUdpMessageTypeTurnProbe2, false},
        {"cone", false, VRLUdpMessageTypeTurnProbe2, true},
        {"cone", false, VRLUdpMessageTypeTurnProbe, true},
        {"symmetric", true, VRLUdpMessageTypeTurnProbe2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.nat) + " member, sent type " + std::to_string(c.sent) + (c.echo ? ", echo" : ""));
        PeerMember a(kA), member(kB), stranger(kC);
        member.delegate->setOnReceive(nullptr);  // the member never answers here
        if (c.echo)
            stranger.delegate->setOnReceive(
                [](const std::shared_ptr<VirtualChannel>& ch, const std::shared_ptr<VRLUdpMessage>& m) {
                    if (m->type == VRLUdpMessageTypeTurnProbe)
                        ch->writeAndFlush(
                            VRLUdpMessage(VRLUdpMessageTypeTurnProbeAck, kB, 0, 0, m->payload, shared_const_buffer()));
                });
        a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, member.address())}));
        // A second relay saw the member at another port: its NAT is symmetric.
        if (c.symmetric) {
            a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:10")}), 1);
            ASSERT_TRUE(a.layer->participant(kB)->isSymmetric.load());
        }
        for (int me = 0; me < kGuesses; ++me)
            for (int peer = 0; peer < kGuesses; ++peer)
                stranger.socket->writeAndFlush(
                    VRLUdpMessage(c.sent, kB, 0, 0, shared_const_buffer(json{{"me", me}, {"peer", peer}}.dump()),
                                  shared_const_buffer()),
                    a.socket->localEndPoint());
        const bool takesPath = c.symmetric && c.echo;
        ASSERT_TRUE(waitUntil([&] {
            if (takesPath) return a.layer->canp2p(kB);
            if (c.echo) return a.layer->refusedPaths.load() >= 1;
            if (c.sent == VRLUdpMessageTypeTurnProbeAck) return a.layer->unprovenAcks.load() >= 1;
            // Every probe back to the stranger went unanswered (it knows no
            // member, so it refuses them before any handler).
            return stranger.admission->refused() >= 1;
        }));
        stranger.socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeTurnP2pRelayEnable, kB, 0, 0,
                                                     shared_const_buffer(R"({"ratio":100})"), shared_const_buffer()),
                                       a.socket->localEndPoint());
        ASSERT_TRUE(waitUntil(
            [&] { return takesPath ? a.layer->peerRelayRefusals.load() >= 1 : a.layer->offPathDrops.load() >= 1; }));
        EXPECT_EQ(a.layer->canp2p(kB), takesPath);
        const auto rb = a.layer->participant(kB);
        if (takesPath) {
            EXPECT_EQ(*a.socket->getOriginAddr(rb->channel()), stranger.address());
        }
        EXPECT_FALSE(rb->p2pRelayEnabled());
        EXPECT_EQ(rb->relayRatio.load(), 0);
    }
}

// The member behind a symmetric NAT sends its second probe from a port no
// relay saw; the probe that comes back carries this member's nonce, and the
// member's answer to it confirms the path.
TEST(PeerNegotiation, ASymmetricMembersSecondProbeConfirmsOnceItAnswersTheProbeItDraws) {
    vrltest::LogCapture log;
    PeerMember a(kA), b(kB);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:9")}), 0);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:10")}), 1);
    ASSERT_TRUE(a.layer->participant(kB)->isSymmetric.load());
    // b knows a (so it answers a's probes) but sends nothing by itself.
    b.turnInfo(json::array({entry(kB, 1, "127.0.0.1:9", true), entry(kA, 1, "127.0.0.1:8")}));
    b.socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeTurnProbe2, kB, 0, 0,
                                          shared_const_buffer(R"({"me":1,"peer":1})"), shared_const_buffer()),
                            a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil(
        [&] { return a.layer->canp2p(kB) && log.contains("p2p tunnel success ***** first time for uid:1002"); }));
    const auto path = a.socket->getOriginAddr(a.layer->participant(kB)->channel());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, b.address());
    EXPECT_EQ(log.count("p2p tunnel success ***** first time for uid:1002"), 1u);
    EXPECT_FALSE(log.contains("confirmed while receive probe2"));
}

// The relays' reports of a member come one by one, and a raised sequence
// starts them again; whether its NAT is symmetric (so that its answer may
// come from a port no relay saw) shows only once two of them are in. A
// member behind a symmetric NAT whose answer came first was refused, went
// quiet as confirmed on its own side, and was reset after a while idle:
// on a busy machine the pair never met. Its answer now waits for the
// relays' verdict.
TEST(PeerNegotiation, AnAnswerBeforeTheRelaysShowTheNatWaitsForTheirVerdict) {
    struct Case {
        const char* what;
        // What the second relay saw of the member; empty: the member's
        // sequence rises on the first relay before a second reports.
        std::string secondReport;
        bool confirmed;
    };
    const Case cases[] = {
        {"another port: symmetric", "127.0.0.1:10", true},
        {"the same port: not symmetric", "127.0.0.1:9", false},
        {"a raised sequence first", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrl::ScopedManualClock clock;  // the lines are sampled: every site opens afresh
        vrltest::LogCapture log;
        PeerMember a(kA), b(kB);
        b.delegate->setOnReceive(nullptr);  // the answer below is b's only word
        a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:9")}), 0);
        const auto rb = a.layer->participant(kB);
        ASSERT_TRUE(rb);
        ASSERT_FALSE(rb->isSymmetric.load());
        // b answers a's probe from its own port, which no relay reported.
        b.socket->writeAndFlush(answerOf(1, 1, rb->probeNonce), a.socket->localEndPoint());
        // The line comes once the answer is held, after the refusal is
        // counted: waited for before the next report, which must find it held.
        ASSERT_TRUE(waitUntil([&] { return log.contains(heldLine(b.address())); }));
        EXPECT_FALSE(a.layer->canp2p(kB));
        if (c.secondReport.empty()) {
            a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 2, "127.0.0.1:9")}), 0);
            a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 2, "127.0.0.1:10")}), 1);
        } else {
            a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, c.secondReport)}), 1);
            // A third relay's report after the verdict changes nothing held.
            a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:11")}), 2);
        }
        EXPECT_TRUE(rb->isSymmetric.load() || !c.confirmed);
        EXPECT_EQ(a.layer->canp2p(kB), c.confirmed);
        if (c.confirmed) {
            EXPECT_EQ(*a.socket->getOriginAddr(rb->channel()), b.address());
            EXPECT_TRUE(log.contains("held until the relays showed its NAT symmetric"));
        }
    }
}

// A held answer was proven under both members' sequences and the probe's
// nonce, came on a socket and from an IP the relays reported; it is judged
// when their verdict comes, as if it arrived then. Whatever of that changed
// meanwhile lets it go (a path on a new NAT mapping or a closed socket
// carries nothing), and only a fresh answer confirms.
TEST(PeerNegotiation, AHeldAnswerIsConfirmedOnlyWhileWhatItWasHeldUnderStands) {
    enum class Change {
        kOwnSequenceInOwnTurnInfo,
        kOwnSequenceInMembersTurnInfo,
        kSocketReplaced,
        kMemberReportedOnAnotherIp,
        kOwnSequenceAfterMemberConfirmed,  // the held answer is a stranger's
        kAnsweredOnTheReplacedSocket,      // which closes after the verdict
    };
    struct Case {
        const char* what;
        Change change;
    };
    const Case cases[] = {
        {"own sequence rises, seen in a turn info about a", Change::kOwnSequenceInOwnTurnInfo},
        {"own sequence rises, seen in a turn info about b", Change::kOwnSequenceInMembersTurnInfo},
        {"socket replaced", Change::kSocketReplaced},
        {"relay 0 reports b on another IP", Change::kMemberReportedOnAnotherIp},
        {"a stranger's answer held, b confirmed, own sequence rises", Change::kOwnSequenceAfterMemberConfirmed},
        {"answer on the replaced socket before its close, verdict before the close",
         Change::kAnsweredOnTheReplacedSocket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrl::ScopedManualClock clock;  // the lines are sampled: every site opens afresh
        vrltest::LogCapture log;
        PeerMember a(kA), b(kB), stranger(kC);
        b.delegate->setOnReceive(nullptr);  // the answers below are b's only words
        stranger.delegate->setOnReceive(nullptr);
        // Relay 0 saw b at a port of its IP where b does not answer; in the
        // stranger's row at b's own port, which confirms b at once.
        const bool strangerHeld = c.change == Change::kOwnSequenceAfterMemberConfirmed;
        const std::string reported = strangerHeld ? b.address() : "127.0.0.1:9";
        a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, reported)}), 0);
        const auto rb = a.layer->participant(kB);
        ASSERT_TRUE(rb);
        PeerMember& holder = strangerHeld ? stranger : b;
        // The restart's old socket stays open until its queued close; what
        // arrives on it is handed over with the new socket, as the relay
        // socket's dispatch does.
        std::shared_ptr<ClientVirtualUdpSocket> replaced;
        if (c.change == Change::kAnsweredOnTheReplacedSocket) {
            replaced = a.replaceSocket();
            a.layer->set_all_turnParticipant_false(false);
            holder.socket->writeAndFlush(answerOf(1, 1, rb->probeNonce), replaced->localEndPoint());
            ASSERT_TRUE(waitUntil([&] {
                return a.layer->oldSocketDrops.load() > 0 || log.contains(heldLine(holder.address()));
            }));
        } else {
            holder.socket->writeAndFlush(answerOf(1, 1, rb->probeNonce), a.socket->localEndPoint());
            ASSERT_TRUE(waitUntil([&] { return log.contains(heldLine(holder.address())); }));
        }
        int ownSeq = 1;
        std::string ip = "127.0.0.1";
        switch (c.change) {
            case Change::kOwnSequenceInOwnTurnInfo:
                ownSeq = 2;
                a.turnInfo(json::array({entry(kA, ownSeq, a.address(), true), entry(kB, 1, reported)}), 0);
                break;
            case Change::kOwnSequenceInMembersTurnInfo:
                ownSeq = 2;
                a.turnInfo(json::array({entry(kA, ownSeq, a.address()), entry(kB, 1, reported, true)}), 0);
                break;
            case Change::kSocketReplaced: {
                // As the relay socket's restart does: the old socket is closed
                // on the shared queue and let go, every path unconfirmed.
                VRLDispatch::sharedInst().init(-1);
                std::weak_ptr<ClientVirtualUdpSocket> old;
                {
                    auto s = a.replaceSocket();
                    old = s;
                    VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, [s] { s->close(); });
                }
                a.layer->set_all_turnParticipant_false(false);
                ASSERT_TRUE(vrl::test::drainStrand(VRLDispatch::sharedInst().SharedQ));
                EXPECT_TRUE(waitUntil([&] { return old.expired(); })) << "the closed socket is kept alive";
                break;
            }
            case Change::kMemberReportedOnAnotherIp:
                ip = "127.0.0.3";
                a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, ip + ":9")}), 0);
                break;
            case Change::kOwnSequenceAfterMemberConfirmed:
                b.socket->writeAndFlush(answerOf(1, 1, rb->probeNonce), a.socket->localEndPoint());
                ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB); }));
                ownSeq = 2;
                a.turnInfo(json::array({entry(kA, ownSeq, a.address(), true), entry(kB, 1, reported)}), 0);
                ASSERT_FALSE(a.layer->canp2p(kB));
                break;
            case Change::kAnsweredOnTheReplacedSocket: break;
        }
        // The second relay saw b at another port: its NAT is symmetric.
        a.turnInfo(json::array({entry(kA, ownSeq, a.address(), true), entry(kB, 1, ip + ":10")}), 1);
        EXPECT_TRUE(rb->isSymmetric.load());
        EXPECT_FALSE(a.layer->canp2p(kB));
        if (replaced) replaced->close();
        // b's fresh answer, from its port on the IP the relays report now.
        PortOnIp elsewhere(ip);
        const auto fresh = answerOf(ownSeq, 1, rb->probeNonce);
        std::string from = b.address();
        if (ip == "127.0.0.1") {
            b.socket->writeAndFlush(fresh, a.socket->localEndPoint());
        } else {
            elsewhere.send(fresh, a.socket->localEndPoint());
            from = elsewhere.address();
        }
        ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB); }));
        EXPECT_EQ(*a.socket->getOriginAddr(rb->channel()), from);
    }
}

// b's sequence rises on another receive thread between the check of its
// answer against sequence 1 and the hold: the hold is refused, and the
// relays' verdict at sequence 2 confirms nothing of it.
TEST(PeerNegotiation, AnAnswerCheckedBeforeTheMembersSequenceRoseIsNotHeldIntoTheNewOne) {
    PeerMember a(kA), b(kB);
    b.delegate->setOnReceive(nullptr);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:9")}), 0);
    const auto rb = a.layer->participant(kB);
    ASSERT_TRUE(rb);
    const ProbeProof checked{1, 1, rb->probeNonce};
    // The channel the answer came on: b's port as a's socket sees it.
    b.socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeP2pHeartbeat, kB, 0, 0, shared_const_buffer(),
                                          shared_const_buffer()),
                            a.socket->localEndPoint());
    ASSERT_TRUE(a.delegate->waitFor(1));
    const auto k = a.delegate->received().front().channel;
    rb->resetToSeq(2);
    EXPECT_FALSE(rb->holdPath(k, a.socket, checked));
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 2, "127.0.0.1:9")}), 0);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 2, "127.0.0.1:10")}), 1);
    EXPECT_TRUE(rb->isSymmetric.load());
    EXPECT_FALSE(a.layer->canp2p(kB));
}

// The check of an answer and the confirmation of its path are one step:
// whatever rises between them (b's sequence, under b's record's lock, or
// this member's own, under the layer's) refuses the confirmation, and b is
// probed at the new pair, whose answer confirms.
TEST(PeerNegotiation, AConfirmationStandsOnlyWhileWhatItWasCheckedAgainstStands) {
    struct Case {
        const char* what;
        bool held;      // the answer waited for the relays' verdict
        bool ownRises;  // else b's sequence rises
    };
    const Case cases[] = {{"held answer, b rises", true, false},
                          {"held answer, own sequence rises", true, true},
                          {"fresh answer, b rises", false, false},
                          {"fresh answer, own sequence rises", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrl::ScopedManualClock clock;  // the lines are sampled: every site opens afresh
        vrltest::LogCapture log;
        PeerMember a(kA), b(kB);
        b.delegate->setOnReceive(nullptr);  // b's answers below are its only words
        // A held answer comes from a port no relay saw yet; relay 1's report
        // of that port brings the verdict.
        a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, c.held ? "127.0.0.1:9" : b.address())}),
                   0);
        const auto rb = a.layer->participant(kB);
        ASSERT_TRUE(rb);
        const int ownSeq = c.ownRises ? 2 : 1;
        const int peerSeq = c.ownRises ? 1 : 2;
        std::atomic<int> seams{0};
        a.layer->setConfirmSeamForTesting([&](long long uid) {
            if (uid != kB || seams++ > 0) return;
            // As the relays' reports read on another thread would.
            if (c.ownRises)
                a.turnInfo(json::array({entry(kA, 2, a.address(), true), entry(kB, 1, b.address())}), 1);
            else
                a.turnInfo(json::array({entry(kA, 1, a.address()), entry(kB, 2, b.address(), true)}), 1);
        });
        const size_t before = b.delegate->count();
        b.socket->writeAndFlush(answerOf(1, 1, rb->probeNonce), a.socket->localEndPoint());
        if (c.held) {
            ASSERT_TRUE(waitUntil([&] { return log.contains(heldLine(b.address())); }));
            a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, b.address())}), 1);
        }
        ASSERT_TRUE(waitUntil([&] { return seams.load() > 0; }));
        ASSERT_TRUE(waitUntil([&] { return a.layer->staleConfirmations.load() > 0 || a.layer->canp2p(kB); }));
        EXPECT_FALSE(a.layer->canp2p(kB));
        EXPECT_EQ(rb->turnSeq.load(), peerSeq);
        EXPECT_EQ(a.layer->myself()->turnSeq.load(), ownSeq);
        const std::string probe =
            json{{"me", ownSeq}, {"n", rb->probeNonce.load()}, {"peer", peerSeq}}.dump();
        // Once the relays showed b's NAT symmetric, no probe goes to the
        // ports they saw (b probes on their turn sync); after b's rise it is
        // not known yet.
        const bool probed = !(c.held && c.ownRises);
        EXPECT_TRUE(!probed || waitUntil([&] {
            const auto got = b.delegate->received();
            for (size_t i = before; i < got.size(); ++i)
                if (got[i].msg->type == VRLUdpMessageTypeTurnProbe && got[i].msg->payload.toString() == probe)
                    return true;
            return false;
        }));
        b.socket->writeAndFlush(answerOf(ownSeq, peerSeq, rb->probeNonce), a.socket->localEndPoint());
        EXPECT_TRUE(waitUntil([&] { return a.layer->canp2p(kB); }));
        a.layer->setConfirmSeamForTesting(nullptr);
    }
}

// A relay's late report of a member's older sequence, in a turn info about
// this member itself, is no report of the member as it is now: it counts
// nothing towards the verdict on its NAT and stands as no address the rules
// admit without a nonce. Two reports at its current sequence still show the
// NAT symmetric.
TEST(PeerNegotiation, ARelaysReportOfAnOlderSequenceIsNotStored) {
    vrl::ScopedManualClock clock;  // the lines are sampled: every site opens afresh
    vrltest::LogCapture log;
    PeerMember a(kA), b(kB), oldMapping(kC);
    b.delegate->setOnReceive(nullptr);
    oldMapping.delegate->setOnReceive(nullptr);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 2, "127.0.0.1:10")}), 1);
    const auto rb = a.layer->participant(kB);
    ASSERT_TRUE(rb);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, oldMapping.address())}), 0);
    EXPECT_EQ(rb->relayReports(), 1u);
    EXPECT_FALSE(rb->isSymmetric.load());
    EXPECT_FALSE(a.layer->canp2p(kB));
    // A second probe carries no nonce: from the old mapping it confirms nothing.
    oldMapping.socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeTurnProbe2, kB, 0, 0,
                                                   shared_const_buffer(R"({"me":2,"peer":1})"), shared_const_buffer()),
                                     a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) || log.contains("its NAT is not symmetric"); }));
    EXPECT_FALSE(a.layer->canp2p(kB));
    // b's proven answer from a port no relay saw waits for the verdict, which
    // the report of b's sequence on another port brings.
    b.socket->writeAndFlush(answerOf(1, 2, rb->probeNonce), a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] { return log.contains(heldLine(b.address())); }));
    EXPECT_FALSE(a.layer->canp2p(kB));
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 2, "127.0.0.1:11")}), 0);
    EXPECT_EQ(rb->relayReports(), 2u);
    EXPECT_TRUE(rb->isSymmetric.load());
    ASSERT_TRUE(a.layer->canp2p(kB));
    EXPECT_EQ(*a.socket->getOriginAddr(rb->channel()), b.address());
}

namespace {

// The call's member list as the session hands it over: `before` members
// ahead of a and b, which sit next to each other.
void orderMembers(PeerMember& m, int before) {
    VRLUdpSocketP2PRelayImpl::ParticipantMap list;
    for (int i = 0; i < before; ++i) list[5000 + i] = i;
    list[kA] = before;
    list[kB] = before + 1;
    m.layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(list), m.info);
}

// Relays 0 and 1 report b at `seq` and `address` in a turn info about b, to
// each of `to`.
void reportB(std::initializer_list<PeerMember*> to, int seq, const std::string& address, const std::string& aAt) {
    for (int tid : {0, 1})
        for (auto* m : to)
            m->turnInfo(json::array({entry(kA, 1, aAt), entry(kB, seq, address, true)}), tid);
}

std::string pathOf(PeerMember& a, long long uid) {
    const auto r = a.layer->participant(uid);
    const auto k = r ? r->channel() : nullptr;
    const auto o = k ? a.socket->getOriginAddr(k) : nullptr;
    return o ? *o : std::string();
}

}  // namespace

// b's process ends and starts again with its id: a new port, its sequence
// counting from 1 again. The relays report it; a's path to the old b stays
// until the new b answers at the reported address (a probe carrying a's
// nonce), or, where heartbeats run between the two, until the old path
// carried nothing for two heartbeat periods. Then a takes b at the reported
// sequence, and the pair is direct again. A record frozen by one report far
// ahead recovers the same way once the relays report b's real sequence.
TEST(PeerNegotiation, AMemberThatStartsAgainGetsItsPathBack) {
    enum class Proof {
        kAnswersThere,        // the new b, a member of its own, answers
        kPathSilent,          // heartbeats run; the old path fell silent
        kSilentBeyondFirsts,  // no heartbeats run: silence is no proof, the answer is
        kBehindSymmetricNat,  // the answer comes before the relays show the NAT symmetric
    };
    struct Case {
        const char* what;
        int oldSeq;
        int newSeq;
        Proof proof;
        bool frozen;  // b does not start again: a report far ahead froze its record
    };
    const Case cases[] = {
        {"starts again at a lower sequence", 3, 1, Proof::kAnswersThere, false},
        {"starts again at its sequence", 1, 1, Proof::kAnswersThere, false},
        {"starts again, old path silent where heartbeats run", 3, 1, Proof::kPathSilent, false},
        {"starts again, old path silent beyond the heartbeat positions", 3, 1, Proof::kSilentBeyondFirsts, false},
        {"record frozen far ahead", 2, 2, Proof::kAnswersThere, true},
        {"starts again behind a symmetric NAT", 3, 1, Proof::kBehindSymmetricNat, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrl::ScopedManualClock clock;
        PeerMember a(kA);
        auto b = std::make_unique<PeerMember>(kB);
        reportB({&a, b.get()}, c.oldSeq, b->address(), a.address());
        ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) && b->layer->canp2p(kA); }));
        const std::string oldB = b->address();
        const auto rb = a.layer->participant(kB);
        if (c.proof != Proof::kAnswersThere) {
            orderMembers(a, c.proof == Proof::kPathSilent ? 0 : VRLUdpSocketP2PRelayImpl::kHeartbeatPositions);
            vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kSilentPathMs + 1);
        } else {
            vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kBudgetWindowMs);
        }
        if (c.frozen) {
            a.turnInfo(json::array({entry(kA, 1, a.address()), entry(kB, INT32_MAX, "127.0.0.1:9", true)}), 0);
            ASSERT_FALSE(a.layer->canp2p(kB));
        } else {
            b.reset();  // the process ends, its port answers nothing
            b = std::make_unique<PeerMember>(kB);
        }
        if (c.proof != Proof::kAnswersThere) b->delegate->setOnReceive(nullptr);
        const size_t before = b->delegate->count();
        if (c.proof == Proof::kBehindSymmetricNat) {
            // Relay 0 saw the new b at a port where it does not answer; its
            // answer comes from its NAT's port towards a, which no relay saw.
            a.turnInfo(json::array({entry(kA, 1, a.address()), entry(kB, c.newSeq, "127.0.0.1:9", true)}), 0);
            const auto start = rb->newStart();
            ASSERT_TRUE(start);
            b->socket->writeAndFlush(answerOf(1, c.newSeq, start->nonce), a.socket->localEndPoint());
            ASSERT_TRUE(waitUntil([&] {
                const auto held = rb->newStart();
                return held && held->held;
            }));
            EXPECT_EQ(pathOf(a, kB), oldB);
            a.turnInfo(json::array({entry(kA, 1, a.address()), entry(kB, c.newSeq, "127.0.0.1:10", true)}), 1);
        } else {
            reportB({&a, b.get()}, c.newSeq, b->address(), a.address());
        }
        a.layer->onTrafficTick(a.socket);
        // The probe a sends to the new b, and b's answer to it.
        auto answer = [&] {
            std::shared_ptr<VRLUdpMessage> probe;
            EXPECT_TRUE(waitUntil([&] {
                const auto got = b->delegate->received();
                for (size_t i = before; i < got.size() && !probe; ++i)
                    if (got[i].msg->type == VRLUdpMessageTypeTurnProbe) probe = got[i].msg;
                return probe != nullptr;
            }));
            if (!probe) return;
            b->socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeTurnProbeAck, kB, 0, 0, probe->payload,
                                                   shared_const_buffer()),
                                     a.socket->localEndPoint());
        };
        switch (c.proof) {
            case Proof::kAnswersThere:
                EXPECT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) && b->layer->canp2p(kA); }));
                break;
            case Proof::kBehindSymmetricNat: break;
            case Proof::kPathSilent:
                // Let go at the report: b is taken at its new sequence and
                // probed there.
                EXPECT_EQ(rb->turnSeq.load(), c.newSeq);
                EXPECT_FALSE(a.layer->canp2p(kB));
                answer();
                break;
            case Proof::kSilentBeyondFirsts:
                EXPECT_TRUE(a.layer->canp2p(kB));
                EXPECT_EQ(rb->turnSeq.load(), c.oldSeq);
                EXPECT_EQ(pathOf(a, kB), oldB);
                answer();
                break;
        }
        EXPECT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) && pathOf(a, kB) == b->address(); }))
            << pathOf(a, kB);
        EXPECT_EQ(rb->turnSeq.load(), c.newSeq);
    }
}

// A report alone lets no working path go: an older report of the same relay
// delivered after its newer one, a report at b's sequence on another address
// while the path carries b's heartbeats, and a lower report from a relay that
// never reported b's sequence now even on a silent path. Letting go there
// would leave the pair one-sided until some relay reported b again.
TEST(PeerNegotiation, AReportAloneLetsNoWorkingPathGo) {
    struct Case {
        const char* what;
        int seq;           // b's sequence, reported by both relays (relay 1 only: lateRelay)
        int reportedSeq;   // then relay 0 (relay 1: lateRelay) reports b here, at a port where it does not answer
        bool lateRelay;    // the report comes from a relay that never reported seq
        bool heartbeats;   // b's heartbeats keep flowing
    };
    const Case cases[] = {
        {"relay 0's older report after its newer one", 2, 1, false, true},
        {"b's sequence on a new address", 1, 1, false, true},
        {"a late relay's lower report on a silent path", 2, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrl::ScopedManualClock clock;
        PeerMember a(kA), b(kB), elsewhere(kC);
        elsewhere.delegate->setOnReceive(nullptr);
        for (int tid : c.lateRelay ? std::vector<int>{0} : std::vector<int>{0, 1})
            for (auto* m : {&a, &b})
                m->turnInfo(json::array({entry(kA, 1, a.address()), entry(kB, c.seq, b.address(), true)}), tid);
        ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) && b.layer->canp2p(kA); }));
        for (auto* m : {&a, &b}) orderMembers(*m, 0);
        const auto rb = a.layer->participant(kB);
        a.turnInfo(json::array({entry(kA, 1, a.address()), entry(kB, c.reportedSeq, elsewhere.address(), true)}),
                   c.lateRelay ? 1 : 0);
        vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kSilentPathMs + 1);
        if (c.heartbeats) {
            const int64_t now = vrl::KitClock::wallMs();
            EXPECT_FALSE(b.layer->keepNATAlive());
            ASSERT_TRUE(waitUntil([&] { return rb->lastRecvTime.load() >= now; }));
        }
        a.layer->onTrafficTick(a.socket);
        EXPECT_TRUE(a.layer->canp2p(kB));
        EXPECT_EQ(rb->turnSeq.load(), c.seq);
        EXPECT_EQ(pathOf(a, kB), b.address());
        EXPECT_EQ(a.layer->newStartsTaken.load(), 0u);
    }
}

TEST(PeerNegotiation, PeerTrafficCountsOnlyFromTheConfirmedEndpoint) {
    PeerMember a(kA), b(kB), c(kC);
    confirmPair(a, b);
    const auto rb = a.layer->participant(kB);
    const int64_t before = rb->lastRecvTime;

    // c claims to be b: heartbeats and a peer-relay announcement from c's port.
    VRLUdpMessage hb(VRLUdpMessageTypeP2pHeartbeat, kB, 0, 0, shared_const_buffer(), shared_const_buffer());
    VRLUdpMessage enable(VRLUdpMessageTypeTurnP2pRelayEnable, kB, 0, 0, shared_const_buffer(R"({"ratio":60})"),
                         shared_const_buffer());
    c.socket->writeAndFlush(enable, a.socket->localEndPoint());
    c.socket->writeAndFlush(hb, a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] { return a.layer->offPathDrops.load() >= 2; }));
    EXPECT_FALSE(rb->p2pRelayEnabled());
    EXPECT_EQ(rb->relayRatio.load(), 0);

    // The same announcement from b's own socket is taken.
    b.socket->writeAndFlush(enable, a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] { return rb->p2pRelayEnabled(); }));
    EXPECT_EQ(rb->relayRatio.load(), 60);
    b.socket->writeAndFlush(hb, a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] { return rb->lastRecvTime.load() >= before; }));
}

TEST(PeerNegotiation, AnnouncedRatiosAreHeldToAPercentage) {
    PeerMember a(kA), b(kB);
    confirmPair(a, b);
    const auto rb = a.layer->participant(kB);
    struct Case {
        const char* payload;
        int ratio;
    };
    const Case cases[] = {{R"({"ratio":60})", 60}, {R"({"ratio":1e20})", 100}, {R"({"ratio":40.9})", 40},
                          {R"({"ratio":-1e20})", 0},  {R"({"ratio":150})", 100}, {R"({"ratio":-3})", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // A marker ratio first, so that a row equal to the value before still
        // shows its own effect.
        for (const char* payload : {R"({"ratio":7})", c.payload}) {
            b.socket->writeAndFlush(VRLUdpMessage(VRLUdpMessageTypeTurnP2pRelayEnable, kB, 0, 0,
                                                  shared_const_buffer(std::string(payload)), shared_const_buffer()),
                                    a.socket->localEndPoint());
            const int want = payload == c.payload ? c.ratio : 7;
            ASSERT_TRUE(waitUntil([&] { return rb->relayRatio.load() == want; })) << rb->relayRatio.load();
        }
        EXPECT_EQ(rb->p2pRelayEnabled(), c.ratio != 0);
    }
}

TEST(PeerNegotiation, PeerAddressesThatAreNotNumericAreRefusedWithoutLookup) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    PeerMember a(kA);
    const std::string bad[] = {"localhost:5000", "example.invalid:5000", "127.0.0.1:0", "127.0.0.1:70000",
                               "127.0.0.1:5x", "::1:5000"};
    int n = 0;
    for (const auto& addr : bad) {
        // Each refusal in an interval of its own: the line is sampled.
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(2000 + n++, 1, addr)}));
    }
    EXPECT_GE(log.count("refuse peer address"), 4u);
}

TEST(PeerNegotiation, ChangeItemMarksAndBrokenTurnInfo) {
    struct Case {
        json c;
        bool isChange;
    };
    const Case cases[] = {{true, true},   {"true", true}, {1, true},     {1.5, true}, {"True", false},
                          {0, false},     {"1", false},   {false, false}, {1e20, false}, {-1e20, false},
                          {4294967297.0, false}};
    for (const auto& cs : cases) {
        PeerMember a(kA);
        auto e = entry(kA, 1, a.address());
        e["C"] = cs.c;
        a.turnInfo(json::array({e}));
        EXPECT_EQ(static_cast<bool>(a.layer->myself()), cs.isChange) << cs.c.dump();
    }
    // The lines are sampled per site, and the cases above wrote some: a fresh
    // time line opens every window.
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    PeerMember a(kA);
    a.turnInfo(json::object({{"Id", kA}}));
    a.turnInfo(json::array());
    a.turnInfo(json::array({entry(kA, 1, a.address())}));
    auto idText = entry(kB, 1, "127.0.0.1:9");
    idText["Id"] = "1002";
    auto idBad = entry(kC, 1, "127.0.0.1:9");
    idBad["Id"] = "10x3";
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), idText, idBad}));
    EXPECT_TRUE(log.contains("p2p: received error turn info after json unmarshal"));
    EXPECT_TRUE(log.contains("with count < 1"));
    EXPECT_TRUE(log.contains("Cannot find Change item in turn info"));
    EXPECT_TRUE(log.contains("failed to parse 2 entry of turn info"));
    EXPECT_TRUE(a.layer->participant(kB));
    EXPECT_FALSE(a.layer->participant(kC));
}

// Sequences and ports in turn info come from the relay (or anyone sending
// with its address): a value that is no whole number in its field's range
// refuses its element instead of becoming whatever a cast makes of it.
TEST(PeerNegotiation, TurnEntryNumbersAreWholeAndInRange) {
    struct Case {
        json value;
        std::optional<int32_t> read;
    };
    const Case seqs[] = {{5, 5},       {5.0, 5},           {-3, -3},           {1e300, {}},
                         {-1e300, {}}, {4294967301LL, {}}, {2147483648LL, {}}, {1.5, {}},
                         {"5", {}}};
    for (const auto& c : seqs) {
        SCOPED_TRACE("Seq " + c.value.dump());
        json e = entry(kB, 1, "127.0.0.1:9");
        e["Seq"] = c.value;
        if (c.read)
            EXPECT_EQ(e.get<TurnInfoEntry>().Seq, *c.read);
        else
            EXPECT_ANY_THROW(e.get<TurnInfoEntry>());
    }
    // A member id beyond every 64-bit integer is refused too.
    for (const json& id : {json(1e300), json(-1e300), json(1.5)}) {
        SCOPED_TRACE("Id " + id.dump());
        json e = entry(kB, 1, "127.0.0.1:9");
        e["Id"] = id;
        EXPECT_ANY_THROW(e.get<TurnInfoEntry>());
    }
    const Case ports[] = {{9, 9},   {65535, 65535}, {9.0, 9},  {0, {}},   {65536, {}},
                          {-1, {}}, {1e300, {}},    {9.5, {}}, {"9", {}}, {4294967305LL, {}}};
    for (const auto& c : ports) {
        SCOPED_TRACE("Port " + c.value.dump());
        const json e{{"Id", kB}, {"Ip", "127.0.0.1"}, {"Port", c.value}};
        if (c.read)
            EXPECT_EQ(e.get<TurnInfoAddEntry>().Port, *c.read);
        else
            EXPECT_ANY_THROW(e.get<TurnInfoAddEntry>());
    }
}

// A new own sequence (the NAT changed the outer address) drops all paths and
// confirms them again with the new pair, wherever the rise is seen first: in
// a turn info about this member, or about another one (a lost or superseded
// turn info about this member).
TEST(PeerNegotiation, OwnTurnSequenceRisingResetsEveryPath) {
    struct Case {
        const char* what;
        bool inMembersTurnInfo;
    };
    const Case cases[] = {{"seen in a turn info about a", false}, {"seen in a turn info about b", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeerMember a(kA), b(kB);
        confirmPair(a, b);
        // An outdated own entry changes nothing.
        a.turnInfo(json::array({entry(kA, 0, a.address(), true), entry(kB, 1, b.address())}));
        EXPECT_TRUE(a.layer->canp2p(kB));
        // b answers no more by itself: the probe of the new pair shows.
        b.delegate->setOnReceive(nullptr);
        const size_t before = b.delegate->count();
        a.turnInfo(json::array({entry(kA, 2, a.address(), !c.inMembersTurnInfo),
                                entry(kB, 1, b.address(), c.inMembersTurnInfo)}));
        EXPECT_EQ(a.layer->currentTurnSeq.load(), 2);
        EXPECT_FALSE(a.layer->canp2p(kB));
        const auto rb = a.layer->participant(kB);
        const std::string probe = json{{"me", 2}, {"n", rb->probeNonce.load()}, {"peer", 1}}.dump();
        ASSERT_TRUE(waitUntil([&] {
            const auto got = b.delegate->received();
            for (size_t i = before; i < got.size(); ++i)
                if (got[i].msg->type == VRLUdpMessageTypeTurnProbe && got[i].msg->payload.toString() == probe)
                    return true;
            return false;
        }));
        b.socket->writeAndFlush(answerOf(2, 1, rb->probeNonce), a.socket->localEndPoint());
        EXPECT_TRUE(waitUntil([&] { return a.layer->canp2p(kB); }));
    }
}

TEST(PeerNegotiation, DisabledPeerToPeerIgnoresNegotiation) {
    vrltest::LogCapture log;
    PeerMember a(kA, 0);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true)}));
    EXPECT_FALSE(a.layer->myself());
    EXPECT_TRUE(log.contains("p2p: ignore received turn info while p2pEnabled is NO"));
}

namespace {

std::string deflated(const std::string& text) {
    uLongf n = compressBound(text.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(n);
    return out;
}

// Hands m's layer a compressed turn info, as relay `tid` sends a large one.
void sendCompressed(PeerMember& m, const std::string& payload, int tid = 0) {
    VRLUdpMessage msg(VRLUdpMessageTypeTurnInfo, 0, m.uid, 0, shared_const_buffer(payload), shared_const_buffer());
    msg.setFlag(VRLUdpMessageFlagGzip);
    msg.tid = static_cast<uint8_t>(tid);
    m.layer->negotiate(nullptr, msg, m.socket);
}

// Text of a JSON array of bare numbers, `bytes` long.
std::string bareNumbers(size_t bytes) {
    std::string text = "[1";
    while (text.size() + 3 <= bytes) text += ",1";
    return text + "]";
}

// A compressed turn info of about `textBytes` of text that inflates to at
// most `ratio` times its size, as a flood shapes them to be examined: a change
// item for another member and entries with a pseudo-random field, whose length
// sets how well they compress. Unreadable, it is the same text behind a byte
// that is no JSON.
std::string compressedAt(double ratio, size_t textBytes, bool readable) {
    uint32_t x = 12345;
    for (size_t fieldBytes = 2;; fieldBytes += 2) {
        json t = json::array({entry(11, 0, "127.0.0.1:7", true)});
        while (t.dump().size() < textBytes) {
            std::string field;
            while (field.size() < fieldBytes) {
                x = x * 1103515245u + 12345u;
                field += "0123456789abcdef"[(x >> 16) & 0xf];
            }
            json e = entry(12, 0, "127.0.0.1:7");
            e["x"] = field;
            t.push_back(e);
        }
        const std::string text = (readable ? "" : "x") + t.dump();
        std::string payload = deflated(text);
        if (static_cast<double>(text.size()) <= ratio * static_cast<double>(payload.size())) return payload;
    }
}

// The real turn info of a group, naming kB: larger than a junk datagram, so
// whether it fits does not hang on what room a flood leaves by chance.
json realTurnInfo(const PeerMember& m) {
    constexpr long long kOthers = 28;
    json t = json::array({entry(kA, 1, m.address(), true), entry(kB, 1, "127.0.0.1:9")});
    for (long long i = 0; i < kOthers; ++i) t.push_back(entry(6000 + i, 1, "127.0.0.1:9"));
    return t;
}

}  // namespace

// A small datagram that would inflate beyond the turn info's own cap (well
// below the inflater's general one) is refused whole, and so is plain text
// beyond it.
TEST(PeerNegotiation, TurnInfoTextIsReadWithinItsCap) {
    struct Case {
        size_t padding;  // bytes of one element's inner address
        bool compressed;
        bool read;
    };
    const Case cases[] = {
        {0, true, true},
        {VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes / 2, true, true},
        {VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes, true, false},
        {300 * 1024, true, false},
        {VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes / 2, false, true},
        {VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.padding) + (c.compressed ? " compressed" : " plain"));
        vrl::ScopedManualClock clock;  // a fresh window for the refusal line
        vrltest::LogCapture log;
        PeerMember a(kA);
        const json t = json::array(
            {entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:9", false, std::string(c.padding, 'x'))});
        if (c.compressed)
            sendCompressed(a, deflated(t.dump()));
        else
            a.turnInfo(t);
        EXPECT_EQ(static_cast<bool>(a.layer->participant(kB)), c.read);
        EXPECT_EQ(log.contains("failed to parse turn info: "), !c.read);
        EXPECT_EQ(log.contains("too large"), !c.read);
    }
}

// Anyone sending with a relay's address can flood its turn info. The relay's
// budget counts the bytes each datagram comes to, so junk buys only its own
// bytes: beside a flood the real turn info is read at once or, when the flood
// spent the budget, held and read at the next tick; no junk after it takes its
// place. Past the relay's share of the examination allowance it is refused
// uninflated, and still read at the tick when at most a few came after it.
TEST(PeerNegotiation, AFloodWithARelaysAddressLeavesItsRealTurnInfoRead) {
    constexpr size_t kCap = VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes;
    constexpr size_t kDatagramBytes = 1400;
    const std::string notInflating(kDatagramBytes, 'j');
    // Junk of a datagram's size that spends the relay's read budget and its
    // whole share of the examination allowance.
    const int spendingTheShare =
        static_cast<int>((VRLUdpSocketP2PRelayImpl::kTurnInfoBytesPerRelayPerSecond +
                          VRLUdpSocketP2PRelayImpl::kExaminedTurnInfoBytesPerSessionPerSecond) /
                         kDatagramBytes) +
        1;
    struct Case {
        const char* what;
        std::string payload;
        bool compressed;
        int before;  // datagrams before the real turn info
        int after;   // and after it, within the same second
        bool readAtOnce;
    };
    const Case cases[] = {
        {"tiny junk", "x1", false, 50, 50, true},
        {"tiny junk", "x1", false, 5000, 5000, true},
        {"junk of a datagram's size", std::string(kDatagramBytes, 'x'), false, 50, 50, true},
        {"junk of a datagram's size", std::string(kDatagramBytes, 'x'), false, 500, 500, false},
        {"compressed junk that does not inflate", notInflating.substr(0, 40), true, 50, 50, true},
        {"compressed junk that does not inflate", notInflating, true, 500, 500, true},
        {"compressed junk past the cap", deflated(std::string(10 * kCap, 'x')), true, 50, 50, true},
        {"compressed text at the cap that is no turn info", deflated(bareNumbers(kCap)), true, 50, 50, false},
        {"compressed text at the cap that is no turn info", deflated(bareNumbers(kCap)), true, 500, 500, false},
        {"unreadable text at 16:1", compressedAt(16, 20000, false), true, 25, 25, true},
        {"junk of a datagram's size past the relay's share", std::string(kDatagramBytes, 'x'), false,
         spendingTheShare, static_cast<int>(VRLUdpSocketP2PRelayImpl::kRefusedTurnInfosKept) - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.before) + " before and " +
                     std::to_string(c.after) + " after");
        vrl::ScopedManualClock clock;  // the whole flood within one budget window
        PeerMember a(kA);
        const json real = realTurnInfo(a);
        ASSERT_GT(real.dump().size(), kDatagramBytes);
        auto flood = [&](int datagrams) {
            for (int i = 0; i < datagrams; ++i) {
                VRLUdpMessage m(VRLUdpMessageTypeTurnInfo, 0, kA, 0, shared_const_buffer(c.payload),
                                shared_const_buffer());
                if (c.compressed) m.setFlag(VRLUdpMessageFlagGzip);
                a.layer->negotiate(nullptr, m, a.socket);
            }
        };
        flood(c.before);
        a.turnInfo(real);
        flood(c.after);
        EXPECT_EQ(static_cast<bool>(a.layer->participant(kB)), c.readAtOnce);
        vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kBudgetWindowMs);
        a.layer->onTrafficTick();
        EXPECT_TRUE(a.layer->participant(kB));
    }
}

// Telling a turn info over the budget from junk means inflating and parsing
// it, and a hundred compressed bytes can inflate to text at the cap. Each
// examination is paid from the relay's share of the session's allowance
// before anything is inflated, at the most text its datagram may come to; so
// whatever a flood's shape, the text inflated and parsed in a second stays
// within a small multiple of that share, and the real turn info that comes as
// a window opens is read at once.
TEST(PeerNegotiation, TurnInfoOverTheBudgetIsExaminedWithinAnAllowancePaidBeforeInflating) {
    constexpr size_t kCap = VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes;
    constexpr int64_t kWindowMs = VRLUdpSocketP2PRelayImpl::kBudgetWindowMs;
    // Half the flood in the second half of a window, half in the first half
    // of the next: one second of the kit clock.
    constexpr int kDatagrams = 10000;
    constexpr int kPerMs = kDatagrams / static_cast<int>(kWindowMs);
    // Digits compress to about half: text that pays for itself.
    std::string digits = "[1";
    for (uint32_t x = 1; digits.size() + 12 < kCap / 4;) {
        x = x * 1103515245u + 12345u;
        digits += "," + std::to_string(x);
    }
    digits += "]";
    struct Case {
        const char* what;
        std::string payload;
    };
    const Case cases[] = {
        {"text at the cap in a hundred bytes", deflated(bareNumbers(kCap))},
        {"text a few times its datagram", deflated(digits)},
        {"readable turn info at 14:1", compressedAt(14, 20000, true)},
        {"unreadable text at 16:1", compressedAt(16, 20000, false)},
    };
    // Per window: the relay's read budget and its share of the examination
    // allowance (the only relay of the session).
    constexpr uint64_t kAllowance = VRLUdpSocketP2PRelayImpl::kTurnInfoBytesPerRelayPerSecond +
                                    VRLUdpSocketP2PRelayImpl::kExaminedTurnInfoBytesPerSessionPerSecond;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vrl::ScopedManualClock clock;
        PeerMember a(kA);
        auto flood = [&](int datagrams) {
            for (int i = 0; i < datagrams; ++i) {
                sendCompressed(a, c.payload);
                if ((i + 1) % kPerMs == 0) vrl::KitClock::advanceMsForTesting(1);
            }
        };
        // The member's own turn info opens the first window.
        a.turnInfo(json::array({entry(kA, 1, a.address(), true)}));
        vrl::KitClock::advanceMsForTesting(kWindowMs / 2);
        flood(kDatagrams / 2);
        a.turnInfo(realTurnInfo(a));
        EXPECT_TRUE(a.layer->participant(kB));
        flood(kDatagrams / 2);
        a.layer->onTrafficTick();
        EXPECT_TRUE(a.layer->participant(kB));
        EXPECT_LE(a.layer->turnInfoTextBytes.load(), 2 * kAllowance);
    }
}

// A relay's real turn infos at the cap, four a second, are all read at once.
// Of the ones over the budget the newest readable one is read at the next
// tick, whatever junk followed it; another relay has a budget of its own.
TEST(PeerNegotiation, FullSizeTurnInfosFitTheBudgetAndTheNewestOfTheRestWaitsForTheTick) {
    constexpr size_t kCap = VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes;
    constexpr long long kFull = VRLUdpSocketP2PRelayImpl::kFullTurnInfosPerRelayPerSecond;
    constexpr long long kFirst = 5000;
    vrl::ScopedManualClock clock;  // one budget window for the whole test
    PeerMember a(kA);
    // This member's change item and one new member, padded to the cap.
    auto fullSize = [&](long long id) {
        json t = json::array({entry(kA, 1, a.address(), true), entry(id, 1, "127.0.0.1:9")});
        t[1]["InnerIp"] = std::string(kCap - t.dump().size(), 'x');
        EXPECT_EQ(t.dump().size(), kCap);
        return deflated(t.dump());
    };
    for (long long i = 0; i < kFull; ++i) sendCompressed(a, fullSize(kFirst + i));
    for (long long i = 0; i < kFull; ++i) EXPECT_TRUE(a.layer->participant(kFirst + i)) << i;
    EXPECT_EQ(a.layer->turnInfosOverBudget.load(), 0u);

    const long long older = kFirst + kFull, newer = older + 1;
    sendCompressed(a, fullSize(older));
    sendCompressed(a, fullSize(newer));
    // Junk after the newest: text at the cap that is no turn info, a stream
    // that does not inflate, and JSON that is no array.
    sendCompressed(a, deflated(bareNumbers(kCap)));
    sendCompressed(a, std::string(kCap, 'j'));
    a.turnInfo(json::object({{"Id", kA}}));
    EXPECT_EQ(a.layer->turnInfosOverBudget.load(), 5u);
    EXPECT_FALSE(a.layer->participant(older));
    EXPECT_FALSE(a.layer->participant(newer));

    const long long viaOtherRelay = newer + 1;
    sendCompressed(a, fullSize(viaOtherRelay), 1);
    EXPECT_TRUE(a.layer->participant(viaOtherRelay));

    a.layer->onTrafficTick();
    EXPECT_TRUE(a.layer->participant(newer));
    EXPECT_FALSE(a.layer->participant(older));
}

// A relay (or anyone sending from its address) controls turn info, and any
// peer the acknowledgements and announcements: an element nested deeper than any protocol message is refused
// before anything walks, copies or logs it.
TEST(PeerNegotiation, DeeplyNestedTurnInfoIsRefusedWithoutRecursion) {
    constexpr size_t kDepth = 100000;
    const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
    // Turn info as deep as its text's cap allows.
    constexpr size_t kTurnInfoDepth = VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes / 2 - 100;
    const std::string nestedTurnInfo = std::string(kTurnInfoDepth, '[') + std::string(kTurnInfoDepth, ']');
    vrltest::LogCapture log;
    PeerMember a(kA);
    struct Case {
        int type;
        std::string payload;
    };
    const Case cases[] = {
        {VRLUdpMessageTypeTurnInfo, "[" + entry(kA, 1, a.address(), true).dump() + "," +
                                        entry(kB, 1, "127.0.0.1:9").dump() + "," + nestedTurnInfo + "]"},
        {VRLUdpMessageTypeTurnProbeAck, R"({"me":0,"peer":0,"x":)" + nested + "}"},
        {VRLUdpMessageTypeTurnProbe2, R"({"me":0,"peer":0,"x":)" + nested + "}"},
        {VRLUdpMessageTypeTurnP2pRelayEnable, R"({"ratio":1,"x":)" + nested + "}"},
    };
    for (const auto& c : cases) {
        VRLUdpMessage m(static_cast<VRLUdpMessageType>(c.type), kB, kA, 0, shared_const_buffer(c.payload),
                        shared_const_buffer());
        a.layer->negotiate(nullptr, m, a.socket);
    }
    EXPECT_EQ(log.count("nested deeper than"), std::size(cases));
    EXPECT_FALSE(a.layer->myself());
    EXPECT_FALSE(a.layer->participant(kB));
}

// A compressed turn info of a few hundred bytes may list 16,000 elements
// within its inflate cap (a relay, or anyone sending with its address): the
// ones that are no entry cost no line each, and only a bounded number is
// read. A large group of members is still taken, this member's own entry
// wherever it stands.
TEST(PeerNegotiation, AWideTurnInfoIsReadWithinABoundAndLoggedOnce) {
    constexpr size_t kFewLines = 16;
    vrltest::LogCapture log;
    PeerMember a(kA);
    const std::string entries = entry(kA, 1, a.address(), true).dump() + "," + entry(kB, 1, "127.0.0.1:9").dump();
    std::string text = bareNumbers(VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes - entries.size() - 1);
    text.insert(1, entries + ",");
    ASSERT_GT(text.size() / 2, 10 * VRLUdpSocketP2PRelayImpl::kMaxTurnElements);
    const std::string payload = deflated(text);
    ASSERT_LT(payload.size(), 1024u);
    sendCompressed(a, payload);
    EXPECT_TRUE(a.layer->participant(kB));
    EXPECT_LE(log.count("entry of turn info"), 1u);
    EXPECT_LE(log.records().size(), kFewLines);

    constexpr int kGroup = 2 * VRLUdpSocketP2PRelayImpl::kMaxTurnElements;
    constexpr long long kFirstListed = 5000;
    PeerMember b(kB);
    json group = json::array({entry(kC, 1, "127.0.0.1:9", true)});
    for (int i = 0; i < kGroup; ++i) group.push_back(entry(kFirstListed + i, 1, "127.0.0.1:9"));
    group.push_back(entry(kB, 1, b.address()));
    ASSERT_LE(group.dump().size(), VRLUdpSocketP2PRelayImpl::kMaxTurnInfoBytes);
    sendCompressed(b, deflated(group.dump()));
    EXPECT_TRUE(b.layer->myself());
    EXPECT_TRUE(b.layer->participant(kC));
    EXPECT_TRUE(b.layer->participant(kFirstListed));
}

// Whatever an outsider repeats, a refusal costs at most one line per kind and
// sampling interval, and no line carries the refused payload's text.
TEST(PeerNegotiation, RefusalsAnOutsiderCanRepeatAreLoggedOncePerIntervalEach) {
    constexpr int kDatagrams = 2000;
    constexpr size_t kFewLines = 16;
    constexpr long long kOff = 1004;
    const std::string mark = "PAYLOADTEXT";
    vrl::ScopedManualClock clock;
    PeerMember a(kA), stranger(kC), off(kOff, 0);
    // a knows b at another port of the stranger's IP, and has one server relay.
    a.info->appendDetail(
        std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>("127.0.0.1:9"), 0, "k", false));
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:9")}));
    for (auto* to : {&a, &off})
        stranger.socket->writeAndFlush(
            VRLUdpMessage(VRLUdpMessageTypeP2pHeartbeat, kB, 0, 0, shared_const_buffer(), shared_const_buffer()),
            to->socket->localEndPoint());
    ASSERT_TRUE(a.delegate->waitFor(1) && off.delegate->waitFor(1));
    const auto fromStranger = [](PeerMember& m) { return m.delegate->received().front().channel; };
    struct Case {
        const char* what;
        PeerMember& to;
        int type;
        std::string payload;
        int tid;
        bool viaPeerRelay;
        const char* line;
    };
    const Case cases[] = {
        {"turn info: bad JSON", a, VRLUdpMessageTypeTurnInfo, "[" + mark, 0, false, "failed to parse turn info:"},
        {"turn info: not an array", a, VRLUdpMessageTypeTurnInfo, json{{"x", mark}}.dump(), 0, false,
         "received error turn info after json unmarshal"},
        {"turn info: no change item", a, VRLUdpMessageTypeTurnInfo, json::array({entry(kC, 1, mark)}).dump(), 0, false,
         "Cannot find Change item"},
        {"turn info: another member's, without this one", a, VRLUdpMessageTypeTurnInfo,
         json::array({entry(kC, 1, "127.0.0.1:9", true, mark)}).dump(), 0, false,
         "ignore turn info for item not exist for self"},
        {"turn info: this member's entry outdated", a, VRLUdpMessageTypeTurnInfo,
         json::array({entry(kC, 1, "127.0.0.1:9", true, mark), entry(kA, 0, "127.0.0.1:9")}).dump(), 0, false,
         "turn info item of self:1001, turnSeq:0 < local turnSeq:1"},
        {"acknowledgement: bad JSON", a, VRLUdpMessageTypeTurnProbeAck, "{" + mark, 0, false,
         "failed to parse turn probeack:"},
        {"second probe: bad JSON", a, VRLUdpMessageTypeTurnProbe2, "{" + mark, 0, false,
         "failed to parse turn probe2:"},
        {"relay enable: bad JSON", a, VRLUdpMessageTypeTurnP2pRelayEnable, "{" + mark, 0, false,
         "failed to parse turn relay enable:"},
        {"relay enable: bad ratio", a, VRLUdpMessageTypeTurnP2pRelayEnable, json{{"ratio", mark}}.dump(), 0, false,
         "WITH BAD params"},
        {"acknowledgement: bad sequence pair", a, VRLUdpMessageTypeTurnProbeAck, json::array({mark}).dump(), 0, false,
         "failed to parse turn probeack sequence pair"},
        {"acknowledgement: outdated", a, VRLUdpMessageTypeTurnProbeAck,
         json{{"me", 0}, {"peer", 0}, {"x", mark}}.dump(), 0, false, "turn probe ACK outdated"},
        {"second probe: outdated", a, VRLUdpMessageTypeTurnProbe2, json{{"me", 0}, {"peer", 0}, {"x", mark}}.dump(), 0,
         false, "ignore turn probe2 from 1002 with outdated"},
        {"relay enable: another port", a, VRLUdpMessageTypeTurnP2pRelayEnable, R"({"ratio":100})", 0, false,
         "refuse path to uid:1002"},
        {"via peer relay: a server relay's path", a, VRLUdpMessageTypeAudio, mark, 0, true,
         "which is not tid of p2pRelay"},
        {"via peer relay: no such path", a, VRLUdpMessageTypeAudio, mark, 200, true, "too large: relaydetails size"},
        {"probe, peer paths off", off, VRLUdpMessageTypeTurnProbe, mark, 0, false,
         "ignore received turn probe while p2pEnabled is NO"},
        {"acknowledgement, peer paths off", off, VRLUdpMessageTypeTurnProbeAck, mark, 0, false,
         "ignore received turn probe ACK while p2pEnabled is NO"},
        {"second probe, peer paths off", off, VRLUdpMessageTypeTurnProbe2, mark, 0, false,
         "ignore received turn probe2 while p2pEnabled is NO"},
        {"relay enable, peer paths off", off, VRLUdpMessageTypeTurnP2pRelayEnable, mark, 0, false,
         "ignore received turn p2p relay enable while p2pEnabled is NO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool fromRelay = c.type == VRLUdpMessageTypeTurnInfo;
        const auto channel = fromRelay ? nullptr : fromStranger(c.to);
        auto send = [&](int times) {
            for (int i = 0; i < times; ++i) {
                VRLUdpMessage m(static_cast<VRLUdpMessageType>(c.type), fromRelay ? 0 : kB, c.to.uid, 0,
                                shared_const_buffer(c.payload), shared_const_buffer());
                m.tid = static_cast<uint8_t>(c.tid);
                if (c.viaPeerRelay) {
                    m.setFlag(VRLUdpMessageFlagViaP2pRelay);
                    EXPECT_FALSE(c.to.layer->p2pRelayHandleMessage(m, channel, c.to.socket));
                } else {
                    c.to.layer->negotiate(channel, m, c.to.socket);
                }
            }
        };
        // What a peer relay is sent reaches a only while it is one.
        if (c.viaPeerRelay) c.to.layer->myself()->setP2pRelayEnabled(true);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        vrltest::LogCapture log;
        send(kDatagrams);
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_LE(log.records().size(), kFewLines);
        // The next interval has its line again.
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        send(1);
        EXPECT_EQ(log.count(c.line), 2u);
        for (const auto& r : log.records()) EXPECT_EQ(r.text.find(mark), std::string::npos) << r.text;
    }
}
