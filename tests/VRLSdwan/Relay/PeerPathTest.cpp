// Member records (NAT classification, uplink window), slot binding, and media
// through a member acting as peer relay on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "tests/support/LogCapture.h"
#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/PeerAddress.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

using relaytest::entry;
using relaytest::PeerMember;
using relaytest::waitUntil;
using json = nlohmann::json;

namespace {

constexpr long long kA = 1001;
constexpr long long kB = 1002;
constexpr long long kC = 1003;
constexpr long long kD = 1004;

// One server relay record followed by the eight peer-relay slots.
void addRecords(UdpRelayInfo& info) {
    info.appendDetail(std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>("127.0.0.1:9"), 0, "k", false));
    for (int k = 0; k < VRLUdpSocketP2PRelayImpl::kMaxPeerSlots; ++k)
        info.appendDetail(std::make_shared<VRLRelayDetail>(
            std::make_shared<const std::string>("p2p:" + std::to_string(k)), static_cast<uint8_t>(1 + k), "", true));
}

void confirm(PeerMember& a, PeerMember& b) {
    a.turnInfo(json::array({entry(a.uid, 1, a.address(), true), entry(b.uid, 1, b.address())}));
    b.turnInfo(json::array({entry(b.uid, 1, b.address(), true), entry(a.uid, 1, a.address())}));
    ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(b.uid) && b.layer->canp2p(a.uid); }));
}

std::shared_ptr<VRLUdpMessage> receivedWithPayload(PeerMember& m, const std::string& payload) {
    for (const auto& r : m.delegate->received())
        if (r.msg->payload.toString() == payload) return r.msg;
    return nullptr;
}

}  // namespace

TEST(PeerRecord, NatClassificationFromRelayAddresses) {
    struct Case {
        std::vector<std::string> outer;
        bool symmetric;
        bool detect;
    };
    const Case cases[] = {
        {{"1.2.3.4:5000"}, false, false},
        {{"1.2.3.4:5000", "1.2.3.4:5000"}, false, false},
        {{"1.2.3.4:5000", "1.2.3.4:5003", "1.2.3.4:5010"}, true, true},
        {{"1.2.3.4:5000", "1.2.3.4:5003"}, true, false},
        {{"1.2.3.4:5000", "1.2.3.4:5020", "1.2.3.4:5040"}, true, false},
        {{"1.2.3.4:5000", "1.2.3.5:5000"}, true, false},
        {{"1.2.3.4", "1.2.3.4:5000"}, false, false},
    };
    for (const auto& c : cases) {
        VRLParticipantDetail r;
        for (size_t i = 0; i < c.outer.size(); ++i) r.storeAddresses(static_cast<int>(i), c.outer[i], "");
        r.analyseOuterIpFromRelay();
        EXPECT_EQ(r.isSymmetric.load(), c.symmetric) << c.outer.size() << " " << c.outer.back();
        EXPECT_EQ(r.canPortDetect.load(), c.detect) << c.outer.size() << " " << c.outer.back();
    }
}

TEST(PeerRecord, UplinkWindowReportsOncePerWindow) {
    vrl::ScopedManualClock clock;
    struct Case {
        int64_t waitMs;
        int reportAt;  // message number (1-based) that yields the report
        int sent;
        int received;
    };
    const Case cases[] = {{600, 11, 20, 11}, {1100, 4, 6, 4}};
    for (const auto& c : cases) {
        VRLParticipantDetail r;
        vrl::KitClock::advanceMsForTesting(c.waitMs);
        std::shared_ptr<VRLMetrixDataUp> up;
        int n = 0;
        while (!up && n < 30) {
            VRLUdpMessage m;
            m.tseq = static_cast<uint16_t>(100 + n++);
            m.tid = 3;
            up = r.metrixProcess(m);
        }
        ASSERT_TRUE(up);
        EXPECT_EQ(n, c.reportAt);
        EXPECT_EQ(up->expected, c.sent);
        EXPECT_EQ(up->received, c.received);
        EXPECT_EQ(up->tid, 3);
    }
    // A jump of 21 restarts the window.
    VRLParticipantDetail r;
    VRLUdpMessage m;
    m.tseq = 100;
    r.metrixProcess(m);
    m.tseq = 121;
    r.metrixProcess(m);
    EXPECT_EQ(r.upCount, 0);
}

TEST(PeerAddress, OnlyNumericIpv4AndRealPorts) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {{"127.0.0.1:5000", true}, {"10.1.2.3:65535", true}, {"localhost:5000", false},
                          {"127.0.0.1:0", false},   {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},
                          {"127.1:5000", false},    {"::1:5000", false},      {"127.0.0.1", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(peeraddr::numericEndpoint(c.text).has_value(), c.ok) << c.text;
    std::vector<std::string> parts;
    split("a::b:", ':', std::back_inserter(parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "", "b"}));
}

TEST(PeerLayer, SlotsFollowTheActiveMembers) {
    vrltest::LogCapture log;
    PeerMember a(kA);
    addRecords(*a.info);
    json t = json::array({entry(kA, 1, a.address(), true)});
    for (int i = 1; i <= 9; ++i) t.push_back(entry(kA + i, 1, "127.0.0.1:9"));
    a.turnInfo(t);
    auto members = std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>();
    for (int i = 0; i <= 9; ++i) (*members)[kA + i] = i;
    a.layer->setActiveParticipants(members, a.info);
    EXPECT_EQ(a.layer->maxP2pRelayNum(), 8);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(a.info->detail(1 + k)->participant()->uid.load(), kA + k);
    EXPECT_EQ(a.layer->correspondParticipantOfTid(3, a.info)->uid.load(), kA + 2);
    EXPECT_FALSE(a.layer->correspondParticipantOfTid(a.info->relayDetailCount(), a.info));
    EXPECT_TRUE(log.contains("p2p: incorrect tid:9"));
    EXPECT_FALSE(a.layer->correspondParticipantOfTid(0, a.info));
    log.clear();
    a.layer->setActiveParticipants(members, a.info);
    EXPECT_FALSE(log.contains("ordered_participants changed"));
    // Fewer members clear the slots beyond them.
    auto two = std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
        VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kA + 1, 1}});
    a.layer->setActiveParticipants(two, a.info);
    EXPECT_FALSE(a.info->detail(3)->participant());
    a.layer->setActiveParticipants(nullptr, a.info);
    EXPECT_FALSE(a.layer->participant(kA + 1));
}

TEST(PeerLayer, FourMembersElectAPeerRelayThatForwardsPairsAsRequested) {
    PeerMember a(kA), b(kB), c(kC), d(kD);
    std::vector<PeerMember*> all = {&a, &b, &c, &d};
    for (auto* m : all) {
        // Only a has the cores and the network to forward for the others.
        const bool strong = m == &a;
        m->layer->coreCount = [strong] { return strong ? 4 : 2; };
        m->layer->reachabilityStatus = [] { return 100; };
        addRecords(*m->info);
    }
    for (auto* m : all) {
        json t = json::array();
        for (auto* o : all) t.push_back(entry(o->uid, 1, o->address(), o == m));
        m->turnInfo(t);
    }
    for (auto* m : all)
        m->layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                                            VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kB, 1}, {kC, 2}, {kD, 3}}),
                                        m->info);
    ASSERT_TRUE(waitUntil([&] {
        for (auto* m : all)
            for (auto* o : all)
                if (m != o && !m->layer->canp2p(o->uid)) return false;
        return true;
    }));
    // Once a's paths are all confirmed it announces its ratio (the relay set's
    // 50); the periodic check repeats it for members that missed the first.
    a.layer->checkTurnParticipants(a.socket);
    ASSERT_TRUE(waitUntil([&] {
        for (auto* m : {&b, &c, &d}) {
            const auto ra = m->layer->participant(kA);
            if (!ra || !ra->p2pRelayEnabled()) return false;
        }
        return true;
    }));
    EXPECT_TRUE(a.layer->myselfRelayMarked());
    EXPECT_EQ(b.layer->participant(kA)->relayRatio.load(), PeerMember::kRatio);
    EXPECT_FALSE(b.layer->myselfRelayMarked());
    const auto slotOfA = b.info->detail(1);
    ASSERT_EQ(slotOfA->participant()->uid.load(), kA);

    // d asks a for b's main video; c asks for nothing.
    std::string req;
    auto put16 = [&](int v) { req += static_cast<char>(v >> 8), req += static_cast<char>(v & 0xFF); };
    auto putId = [&](long long id) {
        for (int i = 7; i >= 0; --i) req += static_cast<char>((id >> (8 * i)) & 0xFF);
    };
    put16(16), req += '\x01', putId(kB), putId(kC);
    put16(0), req += '\x02';
    VRLUdpMessage control(VRLUdpMessageTypeStreamRequest, kD, 0, 0, shared_const_buffer(req), shared_const_buffer());
    EXPECT_TRUE(d.layer->send(d.info->detail(1), control, d.socket));
    ASSERT_TRUE(waitUntil([&] { return a.layer->streamRequestsOfForTesting(kD).main.size() == 2; }));
    EXPECT_TRUE(a.layer->streamRequestsOfForTesting(kD).thumb.empty());

    // A stranger claiming b's id is dropped.
    VRLUdpMessage spoof(VRLUdpMessageTypeAudio, kB, 0, 0, shared_const_buffer(std::string("spoof")),
                        shared_const_buffer());
    spoof.setFlag(VRLUdpMessageFlagViaP2pRelay);
    spoof.tid = 1;
    PeerMember stranger(1009);
    stranger.socket->writeAndFlush(spoof, a.socket->localEndPoint());
    ASSERT_TRUE(waitUntil([&] { return a.layer->offPathDrops.load() >= 1; }));

    // b sends a video pair and an audio pair through a.
    for (const char* p : {"v1", "v2"}) {
        VRLUdpMessage v(VRLUdpMessageTypeVideoIFrame, kB, 0, 0, shared_const_buffer(std::string(p)), shared_const_buffer());
        EXPECT_TRUE(b.layer->send(slotOfA, v, b.socket));
    }
    ASSERT_TRUE(waitUntil([&] { return receivedWithPayload(d, "v2") != nullptr; }));
    // What a forwards is counted as every other traffic counter counts a
    // message: its size estimate (32 + payload here) and the IP and UDP
    // headers, so the bandwidth margin compares like with like.
    boost::asio::io_context counterIo;
    auto traffic = OXNetworkWithP2pRelayMetrix::init(
        [&counterIo] { return std::make_shared<vrl::SteadyTimer>(counterIo); }, 1, 8);
    a.layer->setTrafficMetrix(traffic);
    for (const char* p : {"a1", "a2"}) {
        VRLUdpMessage v(VRLUdpMessageTypeAudio, kB, 0, 0, shared_const_buffer(std::string(p)), shared_const_buffer());
        EXPECT_TRUE(b.layer->send(slotOfA, v, b.socket));
    }
    ASSERT_TRUE(waitUntil([&] { return receivedWithPayload(c, "a2") && receivedWithPayload(d, "a2"); }));
    EXPECT_EQ(traffic->p2pRelayForwardIn.pending.load(), 2 * (32 + 2 + VRLUdpSocketP2PRelayImpl::kWireOverhead));
    a.layer->setTrafficMetrix(nullptr);
    EXPECT_FALSE(receivedWithPayload(c, "v1"));
    EXPECT_FALSE(receivedWithPayload(c, "spoof"));
    const auto v1 = receivedWithPayload(d, "v1");
    const auto v2 = receivedWithPayload(d, "v2");
    ASSERT_TRUE(v1 && v2);
    EXPECT_EQ(v1->tseq, v2->tseq);  // a pair travels with one sequence
    EXPECT_EQ(v1->from, kB);
    EXPECT_FALSE(v2->hasFlag(VRLUdpMessageFlagViaP2pRelay));
    EXPECT_EQ(receivedWithPayload(c, "a1")->tseq, receivedWithPayload(c, "a2")->tseq);

    // Uplink reports: a counts what b sends through it and closes a window at
    // most once per 500 ms (after 1 s with three messages). A closed window's
    // report waits for the next one, which sends it back to b in a keep-alive.
    vrl::ScopedManualClock clock;
    const auto keepAlivesWithReport = [&b] {
        std::vector<std::shared_ptr<VRLUdpMessage>> out;
        for (const auto& r : b.delegate->received())
            if (r.msg->type == VRLUdpMessageTypeKeepAlive && r.msg->hasFlag(VRLUdpMessageFlagExtra)) out.push_back(r.msg);
        return out;
    };
    const auto sendThroughA = [&](const std::string& tag) {
        constexpr int kMessages = 4;
        for (int i = 0; i < kMessages; ++i) {
            VRLUdpMessage v(VRLUdpMessageTypeAudio, kB, 0, 0, shared_const_buffer(tag + std::to_string(i)),
                            shared_const_buffer());
            EXPECT_TRUE(b.layer->send(slotOfA, v, b.socket));
        }
        ASSERT_TRUE(waitUntil([&] { return receivedWithPayload(c, tag + std::to_string(kMessages - 1)) != nullptr; }));
    };
    // How many windows closed before this point depends on how long the
    // election took, so the counts below allow for one early window.
    constexpr int64_t kPastWindowMs = 1100;
    vrl::KitClock::advanceMsForTesting(kPastWindowMs);
    sendThroughA("w1");  // closes a window
    sendThroughA("w2");  // within 500 ms of it: nothing more closes
    const size_t before = keepAlivesWithReport().size();
    EXPECT_LE(before, 1u);
    vrl::KitClock::advanceMsForTesting(kPastWindowMs);
    sendThroughA("w3");  // closes the next window, which sends the older report back
    ASSERT_TRUE(waitUntil([&] { return keepAlivesWithReport().size() == before + 1; }));
    sendThroughA("w4");  // within 500 ms again
    const auto reports = keepAlivesWithReport();
    ASSERT_EQ(reports.size(), before + 1);
    const auto& extra = reports.back()->extra;
    ASSERT_EQ(extra.size(), 3u + VRLMetrixDataUp::kWireSize);
    const auto up = VRLMetrixDataUp::initWithData(shared_const_buffer(extra.toString().substr(3)));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->tid, slotOfA->index);
    EXPECT_GE(up->received, 4);
    EXPECT_EQ(reports.back()->from, kB);
}

TEST(PeerLayer, RoleRatioFollowsNetworkCoresAndBandwidth) {
    struct Case {
        int cores;
        int status;
        int expectRatio;
    };
    const Case cases[] = {{4, 100, 50}, {4, 5, 25}, {4, 4, 12}, {4, 0, 0}, {2, 100, 0}};
    for (const auto& cs : cases) {
        PeerMember a(kA), b(kB);
        a.layer->coreCount = [&] { return cs.cores; };
        a.layer->reachabilityStatus = [&] { return cs.status; };
        confirm(a, b);
        EXPECT_EQ(a.layer->myselfRelayMarked(), cs.expectRatio > 0) << cs.cores << "/" << cs.status;
        if (cs.expectRatio > 0) {
            EXPECT_EQ(a.layer->myself()->relayRatio.load(), cs.expectRatio);
        }
    }
    // The bandwidth check: margin 30 shrinks 50 to 35; margin 70 grows by 5 up to the cap.
    PeerMember a(kA), b(kB);
    a.layer->coreCount = [] { return 4; };
    a.layer->reachabilityStatus = [] { return 100; };
    confirm(a, b);
    a.layer->bandwidthMarginRatio = 30;
    a.layer->checkIfCanBeP2pRelay(3);
    EXPECT_EQ(a.layer->myself()->relayRatio.load(), 35);
    a.layer->bandwidthMarginRatio = 70;
    a.layer->checkIfCanBeP2pRelay(3);
    EXPECT_EQ(a.layer->myself()->relayRatio.load(), 40);
    // No traffic counters here: the whole uplink is left, 100 % is implausible.
    a.layer->bandwidthMarginRatio = 35;
    a.layer->updateBandwidthMarginRatio(1000);
    EXPECT_EQ(a.layer->bandwidthMarginRatio.load(), 0);
}

// The role forwards the other members' media: with none left, holding it
// would send this member's own media through its own peer-relay path to
// nobody.
TEST(PeerLayer, WithNoOtherMemberThereIsNoPeerRelayRole) {
    vrl::ScopedManualClock clock;
    PeerMember a(kA), b(kB);
    addRecords(*a.info);
    a.layer->coreCount = [] { return 4; };
    a.layer->reachabilityStatus = [] { return 100; };
    a.turnInfo(json::array({entry(kA, 1, a.address(), true)}));
    for (int reason : {0, 2, 3}) {
        a.layer->checkIfCanBeP2pRelay(reason);
        EXPECT_FALSE(a.layer->myselfRelayMarked()) << reason;
    }
    // A peer relay whose only other member left gives the role up.
    confirm(a, b);
    ASSERT_TRUE(a.layer->myselfRelayMarked());
    a.layer->setActiveParticipants(
        std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}}),
        a.info);
    vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kMemberGraceMs + 1);
    a.layer->checkTurnParticipants(a.socket);
    ASSERT_FALSE(a.layer->participant(kB));
    EXPECT_FALSE(a.layer->myselfRelayMarked());
}

TEST(PeerLayer, RefusalsWhileNotPeerRelayAreLoggedOncePerInterval) {
    PeerMember a(kA);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true)}));
    vrl::ScopedManualClock manual;
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    vrltest::LogCapture log;
    auto refuse = [&](int times) {
        for (int i = 0; i < times; ++i) {
            VRLUdpMessage m(VRLUdpMessageTypeAudio, kB, 0, 0, shared_const_buffer(), shared_const_buffer());
            m.setFlag(VRLUdpMessageFlagViaP2pRelay);
            EXPECT_FALSE(a.layer->p2pRelayHandleMessage(m, nullptr, a.socket));
        }
    };
    const std::string line = "receive message while self is not enabled for p2p relay";
    refuse(45);
    EXPECT_EQ(log.count(line), 1u);
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    refuse(1);
    EXPECT_EQ(log.count(line), 2u);
    EXPECT_TRUE(log.contains("[44 like it before]"));
}


namespace {

std::shared_ptr<VirtualChannel> channelTo(const std::string& ip, uint16_t port) {
    return std::make_shared<ClientVirtualChannel>(std::make_shared<const std::string>(ip + ":" + std::to_string(port)),
                                                  ClientVirtualChannel::Endpoint(boost::asio::ip::make_address(ip), port),
                                                  std::weak_ptr<ClientVirtualUdpSocket>());
}

// Marks member id's path confirmed at the loopback port; false without its record.
bool confirmedAt(PeerMember& m, long long id, uint16_t port) {
    const auto r = m.layer->participant(id);
    if (!r) return false;
    r->setChannel(channelTo("127.0.0.1", port));
    r->p2pSuccess = true;
    return true;
}

}  // namespace

// Everything that reaches a member holding the peer-relay role, with every
// flag that changes who may send it, claiming that member, a listed member,
// an unlisted id or no one, on every path index, from each source: taken only
// from whom it claims, forwarded only then, and never as this member's own.
TEST(PeerLayer, WhatArrivesIsTakenOnlyFromWhoMaySendIt) {
    constexpr int kBurst = 20;
    constexpr long long kUnlisted = 1099;
    constexpr uint16_t kEnciphered = VRLUdpMessageFlagEncCKeyEven;
    constexpr size_t kLogBytesPerDatagram = 8;
    const std::string kReported = "127.0.0.1:19";  // b's inner address: reported, never confirmed
    PeerMember a(kA), b(kB), c(kC);
    const std::vector<PeerMember*> all = {&a, &b, &c};
    for (auto* m : all) {
        // Only a forwards for the others.
        const bool strong = m == &a;
        m->layer->coreCount = [strong] { return strong ? 4 : 2; };
        m->layer->reachabilityStatus = [] { return 100; };
        addRecords(*m->info);
    }
    for (auto* m : all) {
        json t = json::array();
        for (auto* o : all) t.push_back(entry(o->uid, 1, o->address(), o == m, o == &b ? kReported : ""));
        m->turnInfo(t);
    }
    for (auto* m : all)
        m->layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                                            VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kB, 1}, {kC, 2}}),
                                        m->info);
    ASSERT_TRUE(waitUntil([&] {
        if (!a.layer->canp2p(kB) || !a.layer->canp2p(kC) || !a.layer->myselfRelayMarked()) return false;
        // b and c took a's announcement: they send through a.
        for (auto* m : {&b, &c}) {
            const auto ra = m->layer->participant(kA);
            if (!ra || !ra->p2pRelayEnabled()) return false;
        }
        return true;
    }));
    // b and c only record what a sends them from here on.
    b.delegate->setOnReceive(nullptr);
    c.delegate->setOnReceive(nullptr);
    // a's server relay answers from its own address.
    const auto relay = channelTo("127.0.0.3", 9);
    a.info->detail(0)->channel = relay;
    enum Src { kRelay, kPathB, kPathC, kReportedB, kElsewhere };
    const std::shared_ptr<VirtualChannel> sources[] = {relay, channelTo("127.0.0.1", static_cast<uint16_t>(b.port())),
                                                       channelTo("127.0.0.1", static_cast<uint16_t>(c.port())),
                                                       channelTo("127.0.0.1", 19), channelTo("127.0.0.2", 4000)};
    constexpr int kSlotB = 2, kSlotC = 3;  // one server relay, then a, b, c
    // Written from the rules, not from the production table.
    auto expectAdmitted = [&](int type, uint16_t flags, long long sender, int src, int tid) {
        const bool via = (flags & VRLUdpMessageFlagViaP2pRelay) != 0;
        const bool enc = (flags & kEnciphered) != 0;
        const bool ownRelayPath = src == kRelay && tid == 0;
        const bool memberPath = (sender == kB && src == kPathB) || (sender == kC && src == kPathC);
        const bool slotOwner = (tid == kSlotB && src == kPathB) || (tid == kSlotC && src == kPathC);
        switch (type) {
            case VRLUdpMessageTypeTurnRegReceived:
            case VRLUdpMessageTypeTurnRegChange:
            case VRLUdpMessageTypeTurnInfo: return !via && ownRelayPath;
            case VRLUdpMessageTypeTurnProbe:
                return !via && !enc && (memberPath || (sender == kB && src == kReportedB) ||
                                        (sender == kB && src == kPathC) || (sender == kC && src == kPathB) ||
                                        (sender == kC && src == kReportedB));
            case VRLUdpMessageTypeTurnP2pRelayEnable:
                return !via && !enc && (memberPath || (sender == kB && src == kReportedB));
            case VRLUdpMessageTypeP2pHeartbeat: return !via && !enc && memberPath;
            // The session relay's media and requests count on its own index,
            // whatever index they carry; on a peer slot they name its member.
            case VRLUdpMessageTypeAudio:
            case VRLUdpMessageTypeStreamRequest:
                if (via) return !enc && memberPath;
                return enc ? src == kRelay : src == kRelay || (slotOwner && memberPath);
            case VRLUdpMessageTypeVideoNack:
                if (via) return false;
                return enc ? src == kRelay : src == kRelay || (slotOwner && memberPath);
            default:
                if (via) return false;
                return enc ? src == kRelay : src == kRelay || slotOwner;
        }
    };
    const std::string malformed = [] {
        std::string p;
        for (int i = 0; i < 466; ++i) p += std::string("\x00\x00\x09", 3);
        return p;
    }();
    auto state = [&] {
        std::string s = std::to_string(a.layer->myselfRelayMarked());
        for (long long id : {kB, kC}) {
            const auto r = a.layer->participant(id);
            s += " " + *a.socket->getOriginAddr(r->channel()) + "/" + std::to_string(r->relayRatio.load()) + "/" +
                 std::to_string(a.layer->streamRequestsOfForTesting(id).audio.size());
        }
        for (long long id : {kA, kUnlisted, 0LL}) s += " " + std::to_string(a.layer->canp2p(id));
        return s;
    };
    std::vector<bool> admittedCell;
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    size_t datagrams = 0, worstLines = 0, bytes = 0;
    for (int type : {int{VRLUdpMessageTypeTurnRegReceived}, int{VRLUdpMessageTypeTurnRegChange},
                     int{VRLUdpMessageTypeTurnInfo}, int{VRLUdpMessageTypeTurnProbe},
                     int{VRLUdpMessageTypeTurnP2pRelayEnable}, int{VRLUdpMessageTypeP2pHeartbeat},
                     int{VRLUdpMessageTypeAudio}, int{VRLUdpMessageTypeVideoNack}, int{VRLUdpMessageTypeStreamRequest},
                     99, 177})
        for (uint16_t flags : {uint16_t{0}, uint16_t{VRLUdpMessageFlagViaP2pRelay}, kEnciphered})
            for (long long sender : {kA, kB, kUnlisted, 0LL})
                for (int src = kRelay; src <= kElsewhere; ++src)
                    for (int tid = 0; tid <= kSlotC; ++tid) {
                        const bool admitted = expectAdmitted(type, flags, sender, src, tid);
                        const std::string mark = "cell " + std::to_string(admittedCell.size());
                        admittedCell.push_back(admitted);
                        const std::string before = state();
                        const uint64_t refused = a.admission->refused();
                        for (const auto& r : log.records()) bytes += r.text.size();
                        log.clear();
                        for (int i = 0; i < kBurst; ++i) {
                            auto m = std::make_shared<VRLUdpMessage>(
                                static_cast<VRLUdpMessageType>(type), sender, 0, 0,
                                shared_const_buffer(type == VRLUdpMessageTypeStreamRequest ? malformed : mark),
                                shared_const_buffer());
                            m->tid = static_cast<uint8_t>(tid);
                            m->flags = flags;
                            // The members' sockets log on their own threads meanwhile.
                            const size_t lines = log.recordsOfThisThread().size();
                            a.delegate->receivedUmsg(sources[src], m);
                            worstLines = std::max(worstLines, log.recordsOfThisThread().size() - lines);
                            ++datagrams;
                        }
                        const std::string what = "type " + std::to_string(type) + " flags " + std::to_string(flags) +
                                                 " from:" + std::to_string(sender) + " tid " + std::to_string(tid) +
                                                 " source " + std::to_string(src);
                        EXPECT_EQ(a.admission->refused() - refused, admitted ? 0u : uint64_t{kBurst}) << what;
                        if (!admitted) {
                            EXPECT_EQ(state(), before) << what;
                        }
                    }
    for (const auto& r : log.records()) bytes += r.text.size();
    EXPECT_LE(worstLines, 1u);
    EXPECT_LE(bytes, kLogBytesPerDatagram * datagrams) << bytes << " log bytes for " << datagrams << " datagrams";
    // b's audio through a marks the end of what a forwarded.
    for (const char* p : {"end1", "end2"}) {
        VRLUdpMessage v(VRLUdpMessageTypeAudio, kB, 0, 0, shared_const_buffer(std::string(p)), shared_const_buffer());
        EXPECT_TRUE(b.layer->send(b.info->detail(1), v, b.socket));
    }
    ASSERT_TRUE(waitUntil([&] { return receivedWithPayload(c, "end2") != nullptr; }));
    size_t forwarded = 0;
    for (auto* m : {&b, &c})
        for (const auto& r : m->delegate->received()) {
            const std::string p = r.msg->payload.toString();
            if (p.rfind("cell ", 0) != 0) continue;
            const size_t cell = std::stoul(p.substr(5));
            ASSERT_LT(cell, admittedCell.size());
            EXPECT_TRUE(admittedCell[cell]) << "forwarded from refused " << p << " to " << m->uid;
            EXPECT_NE(r.msg->from, kA) << p;
            ++forwarded;
        }
    EXPECT_GT(forwarded, 0u);
}

// When a member placed before the peer relay leaves, the peer relay's slot
// moves down one on each member as that member's list updates: for a moment
// the peer relay forwards, and sends back uplink reports as keep-alives, on
// another slot than the receiver gives it. Both count on the receiver's slot
// for it; no one else gets in on the peer relay's path or slot.
TEST(PeerLayer, APeerRelaysMediaCountsOnItsOwnSlotWhileTheListsDisagree) {
    constexpr long long kQ = 1002, kP = 1003, kS = 1004;  // kA receives, kP forwards, kQ leaves
    const int servers = 1;
    const int kSlotBefore = servers + 2, kSlotAfter = servers + 1;  // P's slot with Q listed, and after
    using Map = VRLUdpSocketP2PRelayImpl::ParticipantMap;
    const Map before{{kA, 1}, {kQ, 2}, {kP, 3}, {kS, 4}};
    const Map after{{kA, 1}, {kP, 3}, {kS, 4}};
    PeerMember a(kA);
    addRecords(*a.info);
    const uint16_t portP = 4003, portS = 4004;
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kQ, 1, "127.0.0.1:4002"),
                            entry(kP, 1, "127.0.0.1:" + std::to_string(portP)),
                            entry(kS, 1, "127.0.0.1:" + std::to_string(portS))}));
    // P and S both on a confirmed path; only P announced itself as peer relay.
    for (const auto& [id, port] : {std::pair<long long, uint16_t>{kP, portP}, {kS, portS}}) {
        const auto r = a.layer->participant(id);
        ASSERT_TRUE(r);
        r->setChannel(channelTo("127.0.0.1", port));
        r->p2pSuccess = true;
    }
    a.layer->participant(kP)->setP2pRelayEnabled(true);
    const auto pathP = channelTo("127.0.0.1", portP);

    struct Row {
        const char* what;
        const Map* receiverList;
        int sentTid;
        std::shared_ptr<VirtualChannel> from;
        int type;
        int expectTid;  // kRefused: refused
    };
    constexpr int kRefused = -1;
    constexpr int kAudio = VRLUdpMessageTypeAudio, kKeepAlive = VRLUdpMessageTypeKeepAlive;
    std::vector<Row> rows;
    for (int type : {kAudio, kKeepAlive}) {
        rows.push_back({"lists agree, Q listed", &before, kSlotBefore, pathP, type, kSlotBefore});
        rows.push_back({"lists agree, Q gone", &after, kSlotAfter, pathP, type, kSlotAfter});
        rows.push_back({"receiver ahead: P still lists Q", &after, kSlotBefore, pathP, type, kSlotAfter});
        rows.push_back({"receiver behind: P no longer lists Q", &before, kSlotAfter, pathP, type, kSlotBefore});
    }
    const auto otherPortOfP = channelTo("127.0.0.1", portP + 100);
    const auto stranger = channelTo("127.0.0.2", portP);
    const auto pathS = channelTo("127.0.0.1", portS);
    for (const Map* list : {&before, &after})
        for (int tid : {kSlotBefore, kSlotAfter}) {
            rows.push_back({"P's IP, unconfirmed port", list, tid, otherPortOfP, kAudio, kRefused});
            rows.push_back({"stranger", list, tid, stranger, kAudio, kRefused});
            rows.push_back({"stranger's keep-alive", list, tid, stranger, kKeepAlive, kRefused});
            // S forwards for nobody: only its own slot is its.
            const int slotS = servers + (list == &before ? 3 : 2);
            if (tid != slotS) rows.push_back({"a member that never announced", list, tid, pathS, kAudio, kRefused});
        }
    // A stream request comes through a peer relay flagged as such: plain, it
    // is taken on its sender's own slot only.
    rows.push_back({"P's stream request on the other slot", &after, kSlotBefore, pathP,
                    VRLUdpMessageTypeStreamRequest, kRefused});

    auto slots = [&] {
        std::string s;
        for (int k = 0; k < VRLUdpSocketP2PRelayImpl::kMaxPeerSlots; ++k) {
            const auto p = a.info->detail(servers + k)->participant();
            s += std::to_string(p ? p->uid.load() : 0) + " ";
        }
        for (long long id : {kP, kS}) s += *a.socket->getOriginAddr(a.layer->participant(id)->channel()) + " ";
        return s;
    };
    for (const auto& row : rows) {
        a.layer->setActiveParticipants(std::make_shared<const Map>(*row.receiverList), a.info);
        const std::string what = std::string(row.what) + " type " + std::to_string(row.type) + " tid " +
                                 std::to_string(row.sentTid) + (row.receiverList == &before ? " (Q listed)" : "");
        const std::string was = slots();
        const uint64_t refused = a.admission->refused();
        VRLUdpMessage m(static_cast<VRLUdpMessageType>(row.type), row.type == kKeepAlive ? kA : kS, 0, 0,
                        shared_const_buffer(std::string("m")), shared_const_buffer());
        m.tid = static_cast<uint8_t>(row.sentTid);
        const bool admitted = a.admission->admit(row.from, m, a.socket);
        EXPECT_EQ(admitted, row.expectTid != kRefused) << what;
        if (admitted) {
            EXPECT_EQ(m.tid, row.expectTid) << what;
        } else {
            EXPECT_EQ(a.admission->refused(), refused + 1) << what;
            EXPECT_EQ(slots(), was) << what;
        }
    }
}

// What a member's peer path carries is that member's: its media and
// requests name it. A member that announced it forwards for the others
// carries their media too, never their requests; nothing on the path names
// this member but the peer relay's keep-alives that bring back this member's
// uplink reports. Until the announcement arrives (or after it was lost) the
// others' media on that path is refused.
TEST(PeerLayer, APeerPathCarriesOnlyItsOwnMembersStreams) {
    constexpr long long kUnlisted = 1099;
    constexpr int servers = 1;
    constexpr int kSlotB = servers + 1;  // a, b, c in that order
    constexpr uint16_t portB = 4102, portC = 4103;
    using Map = VRLUdpSocketP2PRelayImpl::ParticipantMap;
    PeerMember a(kA);
    addRecords(*a.info);
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, "127.0.0.1:" + std::to_string(portB)),
                            entry(kC, 1, "127.0.0.1:" + std::to_string(portC))}));
    // b and c on a confirmed path.
    ASSERT_TRUE(confirmedAt(a, kB, portB));
    ASSERT_TRUE(confirmedAt(a, kC, portC));
    a.layer->setActiveParticipants(std::make_shared<const Map>(Map{{kA, 1}, {kB, 2}, {kC, 3}}), a.info);
    const auto pathB = channelTo("127.0.0.1", portB);

    const std::vector<int> media = {VRLUdpMessageTypeAudio,       VRLUdpMessageTypeVideoPFrame,
                                    VRLUdpMessageTypeVideoIFrame, VRLUdpMessageTypeThumbPFrame,
                                    VRLUdpMessageTypeThumbIFrame, VRLUdpMessageTypeNonUniData,
                                    VRLUdpMessageTypeUniData};
    const std::vector<int> requests = {VRLUdpMessageTypeStreamRequest,     VRLUdpMessageTypeVideoNack,
                                       VRLUdpMessageTypeVideoIFrameRequest, VRLUdpMessageTypeThumbNack,
                                       VRLUdpMessageTypeThumbIFrameRequest, VRLUdpMessageTypeNonUniDataNack,
                                       VRLUdpMessageTypeUniDataNack};
    const std::vector<int> keepAlive = {VRLUdpMessageTypeKeepAlive};
    struct Row {
        const char* what;
        bool announced;
        const std::vector<int>* types;
        long long named;
        bool taken;
    };
    const Row rows[] = {
        {"b's own media", false, &media, kB, true},
        {"b's own requests", false, &requests, kB, true},
        {"media as c, b not announced", false, &media, kC, false},
        {"requests as c, b not announced", false, &requests, kC, false},
        {"media as this member", false, &media, kA, false},
        {"requests as this member", false, &requests, kA, false},
        {"b's own media, b announced", true, &media, kB, true},
        {"c's media forwarded by b", true, &media, kC, true},
        {"this member's media through b", true, &media, kA, false},
        {"an unlisted id's media through b", true, &media, kUnlisted, false},
        {"no one's media through b", true, &media, 0, false},
        {"c's requests through b", true, &requests, kC, false},
        {"this member's requests through b", true, &requests, kA, false},
        {"b's own requests, b announced", true, &requests, kB, true},
        {"b's keep-alive bringing this member's uplink report", true, &keepAlive, kA, true},
    };
    for (const auto& row : rows) {
        a.layer->participant(kB)->setP2pRelayEnabled(row.announced);
        for (int type : *row.types) {
            const std::string what = std::string(row.what) + " type " + std::to_string(type);
            const uint64_t refused = a.admission->refused();
            VRLUdpMessage m(static_cast<VRLUdpMessageType>(type), row.named, 0, 0, shared_const_buffer(std::string("m")),
                            shared_const_buffer());
            m.tid = kSlotB;
            EXPECT_EQ(a.admission->admit(pathB, m, a.socket), row.taken) << what;
            EXPECT_EQ(a.admission->refused(), refused + (row.taken ? 0 : 1)) << what;
            if (row.taken) {
                EXPECT_EQ(m.tid, kSlotB) << what;
            }
        }
    }
}

// A member may fill a media control message with malformed entries: the
// message writes one line, with its length and its first bad entry's offset
// and key, never its bytes; the entries that are whole still apply.
TEST(PeerLayer, AMediaControlMessageWritesOneLineNamingItsFirstBadEntry) {
    PeerMember a(kA), b(kB);
    addRecords(*a.info);
    a.layer->coreCount = [] { return 4; };
    a.layer->reachabilityStatus = [] { return 100; };
    confirm(a, b);
    ASSERT_TRUE(a.layer->myselfRelayMarked());
    a.layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                                       VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kB, 1}}),
                                   a.info);
    std::string req;
    auto entryOf = [&](int len, char key, const std::string& value) {
        req += static_cast<char>(len >> 8), req += static_cast<char>(len & 0xFF), req += key, req += value;
    };
    const std::string id = std::string(7, '\0') + '\x07';
    entryOf(8, '\x01', id);                              // main video of member 7: whole
    entryOf(10, '\x03', id + '\x05' + 'x');              // one audio item and a stray byte, at offset 11
    entryOf(2, '\x09', "zz");                            // an unknown key
    entryOf(0x7FFF, '\x02', "");                         // runs past the end
    const auto fromB = [&] {
        VRLUdpMessage m(VRLUdpMessageTypeStreamRequest, kB, 0, 0, shared_const_buffer(req), shared_const_buffer());
        m.setFlag(VRLUdpMessageFlagViaP2pRelay);
        m.tid = 1;
        return m;
    };
    const auto path = a.layer->participant(kB)->channel();
    vrl::ScopedManualClock clock;
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    vrltest::LogCapture log;
    // The members' sockets keep probing and logging on their own threads
    // meanwhile: only what the handling wrote on this thread counts.
    auto m = fromB();
    EXPECT_FALSE(a.layer->p2pRelayHandleMessage(m, path, a.socket));
    ASSERT_EQ(log.recordsOfThisThread().size(), 1u);
    const std::string line = log.recordsOfThisThread().front().text;
    EXPECT_NE(line.find("media control message of " + std::to_string(req.size()) + " bytes from 1002"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("at offset 11 (key 3)"), std::string::npos) << line;
    EXPECT_EQ(line.find("zz"), std::string::npos) << line;
    EXPECT_EQ(line.find("0007"), std::string::npos) << line;
    const auto asked = a.layer->streamRequestsOfForTesting(kB);
    EXPECT_EQ(asked.main.count(7), 1u);
    EXPECT_EQ(asked.audio.count(7), 1u);
    // More of them within the interval write nothing more.
    for (int i = 0; i < 50; ++i) {
        auto again = fromB();
        a.layer->p2pRelayHandleMessage(again, path, a.socket);
    }
    EXPECT_EQ(log.recordsOfThisThread().size(), 1u);
}
