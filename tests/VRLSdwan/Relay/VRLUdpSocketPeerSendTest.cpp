// The relay socket's send path onto a peer-relay path: a member sends audio
// pairs while its only usable path is the peer relay's, and the peer relay
// sees each pair arrive with one transport sequence taken from the sender's
// own counter for that path (it measures the sender's uplink by it); what
// the peer relay's path carries back to the member.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Metrix/VRLMetrixMember.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "tests/support/FakeDeviceFacts.h"

using relaytest::entry;
using relaytest::PeerMember;
using relaytest::RelaySocketMember;
using relaytest::waitUntil;
using json = nlohmann::json;

namespace {

constexpr int64_t kSession = 7272;
constexpr long long kSender = 5201;
constexpr long long kPeerRelay = 5202;
constexpr int kRatio = 50;
constexpr int kWeakCores = 2;
constexpr int kPairs = 40;
constexpr uint16_t kCallerSeq = 1000;  // what the caller leaves in tseq

// A sender whose one server relay never answers and a peer relay confirmed
// at its peer slot (path index 1): the peer path is the sender's only
// registered one.
struct PeerPathCall {
    PeerPathCall() : machine(weakMachine()), a(kSender, kSession, {{"127.0.0.1:9", ""}}, false, kRatio), r(kPeerRelay, kRatio) {
        r.layer->coreCount = [] { return 4; };
        r.layer->reachabilityStatus = [] { return 100; };
    }
    static std::shared_ptr<vrltest::FakeDeviceFacts> weakMachine() {
        // The sender cannot forward for others.
        auto weak = vrltest::FakeDeviceFacts::notLowEnd();
        weak->cores = kWeakCores;
        return weak;
    }
    // Starts the sender and confirms the peer relay; false (with a failure) when it does not get there.
    void confirm() {
        a.socket->startUdpSocket();
        ASSERT_TRUE(a.waitChannelsActive());
        const auto vs = std::dynamic_pointer_cast<ClientVirtualUdpSocket>(a.socket->virtualSocket());
        ASSERT_TRUE(vs);
        endpointA = vs->localEndPoint();
        const std::string addressA = "127.0.0.1:" + std::to_string(endpointA.port());
        // The relay names both members to both (the sender's copy arrives on its
        // relay's channel, as the relay would send it).
        VRLUdpMessage info(VRLUdpMessageTypeTurnInfo, 0, kSender, 0,
                           shared_const_buffer(
                               json::array({entry(kSender, 1, addressA, true), entry(kPeerRelay, 1, r.address())}).dump()),
                           shared_const_buffer());
        info.tid = 0;
        a.socket->receivedUmsg(a.record(0)->channel, std::make_shared<VRLUdpMessage>(info));
        r.turnInfo(json::array({entry(kPeerRelay, 1, r.address(), true), entry(kSender, 1, addressA)}));
        ASSERT_TRUE(waitUntil([&] { return a.socket->peerRelayRatioForTesting(kPeerRelay) == kRatio; }));
        // The session names the call's members: the peer relay sits at position 0.
        a.socket->setActiveParticipants(std::make_shared<VRLUdpSocket::ParticipantMap>(
            VRLUdpSocket::ParticipantMap{{kPeerRelay, 0}, {kSender, 1}}));
        ASSERT_TRUE(a.record(1)->isTurnRegistered());
    }

    vrltest::ScopedDeviceFacts machine;
    RelaySocketMember a;
    PeerMember r;
    ClientVirtualUdpSocket::Endpoint endpointA;
};

}  // namespace

TEST(RelaySocketPeerSend, PairsOnAPeerPathShareOneNumberOfThePathsOwnSequence) {
    PeerPathCall call;
    auto& a = call.a;
    auto& r = call.r;

    // What reaches the peer relay on its peer path, before it renumbers it.
    std::mutex m;
    std::vector<std::shared_ptr<VRLUdpMessage>> arrived;
    const auto dispatch = r.delegate->onReceive;
    r.delegate->onReceive = [&, dispatch](const std::shared_ptr<VirtualChannel>& ch,
                                          const std::shared_ptr<VRLUdpMessage>& msg) {
        if (msg->type == VRLUdpMessageTypeAudio && msg->hasFlag(VRLUdpMessageFlagViaP2pRelay)) {
            std::lock_guard<std::mutex> lk(m);
            arrived.push_back(std::make_shared<VRLUdpMessage>(*msg));
        }
        dispatch(ch, msg);
    };
    call.confirm();
    if (HasFatalFailure()) return;

    for (int i = 0; i < 2 * kPairs; ++i) {
        VRLUdpMessage audio(VRLUdpMessageTypeAudio, kSender, kSession, 0, shared_const_buffer(std::to_string(i)),
                            shared_const_buffer());
        audio.tseq = static_cast<uint16_t>(kCallerSeq + i);
        a.socket->sendUmsg(audio);
    }
    // About half of the pairs draw the peer path in (the others find no
    // registered server relay and go to the silent one); the path's counter
    // tells how many.
    const size_t viaPeer = a.record(1)->participant()->relayPathSeq.load();
    ASSERT_GE(viaPeer, static_cast<size_t>(kPairs) / 4);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(m);
        return arrived.size() >= 2 * viaPeer;
    })) << "not every pair reached the peer relay";
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(arrived.size(), 2 * viaPeer);
    std::map<int, std::vector<uint16_t>> bySeq;  // pair index (payload / 2) -> sequences
    for (const auto& msg : arrived) bySeq[std::stoi(msg->payload.toString()) / 2].push_back(msg->tseq);
    uint16_t expected = 0;
    for (const auto& [pair, seqs] : bySeq) {
        ASSERT_EQ(seqs.size(), 2u) << "pair " << pair;
        EXPECT_EQ(seqs[0], seqs[1]) << "pair " << pair;
        EXPECT_EQ(seqs[0], expected) << "pair " << pair << ": the path's sequence runs on";
        ++expected;
    }
}

// A peer relay sends no heartbeats: the media it forwards on the slot is what
// keeps the slot's member fresh, or every keep-alive tick 30 s later finds
// the path idle and the whole call re-registers.
TEST(RelaySocketPeerSend, ForwardedMediaOnThePeerSlotKeepsThePeerRelayFresh) {
    PeerPathCall call;
    call.confirm();
    if (HasFatalFailure()) return;
    const auto member = call.a.record(1)->participant();
    ASSERT_TRUE(member);
    // The clock stands still from here: a keep-alive tick that found the
    // path stale before the media arrived would reset it and end the test's
    // point early.
    vrl::ScopedManualClock clock;
    constexpr int64_t kStaleMs = 31000;
    const int64_t stale = vrl::KitClock::wallMs() - kStaleMs;
    member->lastRecvTime = stale;
    constexpr long long kOtherMember = 5203;
    // The peer relay forwards the media of the call's members.
    call.a.socket->setActiveParticipants(std::make_shared<VRLUdpSocket::ParticipantMap>(
        VRLUdpSocket::ParticipantMap{{kPeerRelay, 0}, {kSender, 1}, {kOtherMember, 2}}));
    constexpr size_t kForwarded = 4;
    for (size_t i = 0; i < kForwarded; ++i) {
        VRLUdpMessage audio(VRLUdpMessageTypeAudio, kOtherMember, kSession, 0, shared_const_buffer(std::to_string(i)),
                            shared_const_buffer());
        audio.tid = 1;
        call.r.socket->writeAndFlush(audio, call.endpointA);
    }
    ASSERT_TRUE(call.a.session->waitUntil([&](const std::vector<VRLUdpMessage>& got) {
        size_t n = 0;
        for (const auto& m : got) n += m.type == VRLUdpMessageTypeAudio && m.from == kOtherMember;
        return n == kForwarded;
    }));
    EXPECT_GT(member->lastRecvTime.load(), stale + kStaleMs / 2);
}

// What leaves on the peer path counts in the session's sent-bytes figures
// as what leaves on a server path does.
TEST(RelaySocketPeerSend, PeerPathSendsAreCountedByTheSessionMetrics) {
    PeerPathCall call;
    call.confirm();
    if (HasFatalFailure()) return;
    const int before = call.a.metrix->bytesSendLastSecond();
    constexpr size_t kPayload = 500;
    // One message per tenth of a second of send time: the figure sums the
    // tenths that are complete.
    constexpr uint16_t kTenthMs = 100;
    for (int i = 0; i < 11; ++i) {
        VRLUdpMessage audio(VRLUdpMessageTypeAudio, kSender, kSession, 0, shared_const_buffer(std::string(kPayload, 'a')),
                            shared_const_buffer());
        audio.sentTime = static_cast<uint16_t>(i * kTenthMs);
        ASSERT_TRUE(call.a.socket->peerSend(call.a.record(1), audio, call.a.socket->virtualSocket()));
    }
    EXPECT_GT(call.a.metrix->bytesSendLastSecond(), before + static_cast<int>(kPayload));
}

// An announced peer relay's path carries the listed members' media it
// forwards, and keep-alives that bring this member the uplink reports of its
// own media; it carries no stream request of another member and no media
// under this member's id.
TEST(RelaySocketPeerSend, APeerRelaysPathCarriesTheOthersMediaAndThisMembersReports) {
    PeerPathCall call;
    call.confirm();
    if (HasFatalFailure()) return;
    auto& a = call.a;
    constexpr long long kOtherMember = 5203;
    constexpr uint8_t kSlot = 1;
    a.socket->setActiveParticipants(std::make_shared<VRLUdpSocket::ParticipantMap>(
        VRLUdpSocket::ParticipantMap{{kPeerRelay, 0}, {kSender, 1}, {kOtherMember, 2}}));
    const auto fromPeerRelay = [&](int type, long long from, const std::string& payload, const shared_const_buffer& extra) {
        VRLUdpMessage m(static_cast<VRLUdpMessageType>(type), from, kSession, 0, shared_const_buffer(payload), extra);
        if (!extra.empty()) m.setFlag(VRLUdpMessageFlagExtra);
        m.tid = kSlot;
        call.r.socket->writeAndFlush(m, call.endpointA);
    };
    struct Row {
        const char* what;
        int type;
        long long from;
    };
    const Row refused[] = {
        {"video under this member's id", VRLUdpMessageTypeVideoIFrame, kSender},
        {"data under this member's id", VRLUdpMessageTypeNonUniData, kSender},
        {"another member's stream request", VRLUdpMessageTypeStreamRequest, kOtherMember},
    };
    for (const auto& row : refused) {
        const uint64_t before = a.socket->refusedDatagrams();
        fromPeerRelay(row.type, row.from, row.what, shared_const_buffer());
        EXPECT_TRUE(waitUntil([&] { return a.socket->refusedDatagrams() == before + 1; })) << row.what;
    }
    fromPeerRelay(VRLUdpMessageTypeVideoIFrame, kOtherMember, "forwarded", shared_const_buffer());
    ASSERT_TRUE(a.session->waitUntil([](const std::vector<VRLUdpMessage>& got) {
        for (const auto& m : got)
            if (m.payload.toString() == "forwarded") return true;
        return false;
    }));
    for (const auto& m : a.session->received())
        for (const auto& row : refused) EXPECT_NE(m.payload.toString(), row.what);

    const auto own = a.metrix->getMemberMetrixOf(kSender);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->lossRateUpOfRelay(kSlot), -1) << "no report yet";
    VRLMetrixDataUp up;
    up.tid = kSlot;
    up.expected = 100;
    up.received = 50;
    const uint64_t before = a.socket->refusedDatagrams();
    fromPeerRelay(VRLUdpMessageTypeKeepAlive, kSender, std::string(), up.toDataForMsgExtra());
    EXPECT_TRUE(waitUntil([&] { return own->lossRateUpOfRelay(kSlot) > 0; }));
    EXPECT_EQ(a.socket->refusedDatagrams(), before);
}
