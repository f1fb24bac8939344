// Multiparty calls: three call managers with the signal hub keeping the
// membership as the service does; a one-to-one call turned multiparty; an
// early membership applied once the call is answered.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "tests/VRLKit/Call/CallSignalHub.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::CallFixture;
using calltest::CallSignalHub;
using calltest::callPacket;
using calltest::RecordingDelegate;
using nlohmann::json;
using vrl::test::waitUntil;

constexpr long long kM1 = 6101;
constexpr long long kM2 = 6102;
constexpr long long kM3 = 6103;

using Kit = calltest::HubKit;
using calltest::LocalRelays;

TEST(VRLCallMultiparty, ThreeMembersJoinAndOneIsKicked) {
    LocalRelays relays("127.0.0.1:40019");
    CallSignalHub hub;
    Kit a(hub, kM1), b(hub, kM2), c(hub, kM3);
    a.f.manager->callMultiparty({kM2, kM3}, VRLCallMediaTypeAudio, nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return b.state() == "Called" && c.state() == "Called"; }));
    EXPECT_TRUE(waitUntil([&] { return b.delegate->has("receiveInvite 880001 -1 1 notificationTitle"); }));

    b.f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return a.state() == "InCall" && b.state() == "InCall"; }));
    EXPECT_TRUE(waitUntil([&] { return a.membership().size() == 1 && b.membership().size() == 1; }));
    c.f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return c.state() == "InCall"; }));
    EXPECT_TRUE(waitUntil([&] { return a.membership().size() == 2 && c.membership().size() == 1; }));
    EXPECT_EQ(a.membership(), (std::vector<std::string>{"join 880001 6101 6102", "join 880001 6103"}));
    EXPECT_EQ(c.membership(), (std::vector<std::string>{"join 880001 6101 6102 6103"}));
    EXPECT_TRUE(a.delegate->has("record 880001"));
    EXPECT_EQ(a.f.audio->members.load(), 3);
    // Transform commands are taken from the other members only.
    using Peers = std::unordered_set<long long>;
    ASSERT_TRUE(a.f.manager->transformCommandPeers());
    EXPECT_EQ(*a.f.manager->transformCommandPeers(), (Peers{kM2, kM3}));

    a.f.manager->kickMultiparty({kM3}, 880001, nullptr);
    ASSERT_TRUE(waitUntil([&] { return c.state() == "Idle"; }));
    EXPECT_TRUE(waitUntil([&] { return c.delegate->has("result 880001 1102 6101"); }));
    EXPECT_TRUE(waitUntil([&] { return a.membership().size() == 3 && b.membership().size() == 3; }));
    EXPECT_EQ(a.membership().back(), "leave 880001 6103");
    EXPECT_EQ(b.membership().back(), "leave 880001 6103");
    EXPECT_EQ(a.state(), "InCall");
    EXPECT_EQ(b.state(), "InCall");
    EXPECT_EQ(*a.f.manager->transformCommandPeers(), (Peers{kM2}));
    EXPECT_EQ(*b.f.manager->transformCommandPeers(), (Peers{kM1}));
    // One record notice per call.
    size_t records = 0;
    for (const auto& e : a.delegate->seen()) records += e == "record 880001";
    EXPECT_EQ(records, 1u);
}

// The kick's end is lost: the membership that no longer holds this user
// ends its call all the same, with the watchdog's code.
TEST(VRLCallMultiparty, MembershipWithoutMeEndsTheCall) {
    LocalRelays relays("127.0.0.1:40019");
    CallSignalHub hub;
    Kit a(hub, kM1), b(hub, kM2);
    a.f.manager->callMultiparty({kM2}, VRLCallMediaTypeAudio, nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
    b.f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return a.state() == "InCall" && b.state() == "InCall"; }));
    EXPECT_TRUE(waitUntil([&] { return b.membership().size() == 1; }));
    hub.deliverIf = [](long long from, long long to, int type) { return !(to == kM2 && type == VRLCallSignalEnd); };
    hub.inject(-1, kM2,
               callPacket(VRLCallSignalMemberState, -1, kM2, 880001,
                          json{{"lastChangeTime", 900}, {"states", {{"6101", {{"state", 4}, {"i", 0}}},
                                                                   {"6102", {{"state", 0}, {"i", 1}}}}}}));
    ASSERT_TRUE(waitUntil([&] { return b.state() == "Idle"; }));
    EXPECT_TRUE(waitUntil([&] { return b.delegate->has("result 880001 1105 6102"); }));
    EXPECT_EQ(b.membership().size(), 1u);
}

// A one-to-one call becomes multiparty with its first membership; a
// membership that comes while the call still rings waits for the answer.
TEST(VRLCallMultiparty, OneToOneTurnsMultipartyAndEarlyMembershipWaits) {
    VRLCallStatus::setReachabilityTestForTesting([] { return true; });
    CallFixture f;
    f.manager->registerSignalHandler();
    auto delegate = std::make_shared<RecordingDelegate>();
    f.manager->addDelegate(delegate);
    const auto q = VRLCallManagerTestPeer::queue(*f.manager);
    VRLSdwan::setAllowLocalRelays(true);
    f.manager->onReceivedSignalPacket(
        callPacket(VRLCallSignalInvite, 42, calltest::kSelf, 5555, json{{"relays", {"127.0.0.1:4000"}}}));
    ASSERT_EQ(f.manager->currentCallState(), "Called");
    vrltest::LogCapture log;
    const json early = {{"lastChangeTime", 100},
                        {"states", {{"42", {{"state", 4}, {"i", 0}}}, {"7301", {{"state", 4}, {"i", 1}}}}}};
    f.manager->onReceivedSignalPacket(callPacket(VRLCallSignalMemberState, -1, calltest::kSelf, 5555, early));
    EXPECT_TRUE(log.contains("received early member state (before accept). delay processing."));
    vrl::KitClock::advanceMsForTesting(200);
    EXPECT_TRUE(waitUntil([&] { return log.count("received early member state") == 2u; }));
    EXPECT_EQ(f.manager->getCurrentCallInfo()->mode, 1);
    f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return f.manager->currentCallState() == "InCall"; }));
    vrl::KitClock::advanceMsForTesting(200);
    EXPECT_TRUE(waitUntil([&] { return delegate->has("join 5555 42 7301"); }));
    ASSERT_TRUE(vrl::test::drainStrand(*q));
    EXPECT_TRUE(log.contains("1:1模式中，收到member state，切换到多方模式."));
    EXPECT_EQ(f.audio->callMode.load(), 2);
    EXPECT_EQ(f.video->callMode.load(), 2);
    EXPECT_EQ(f.audio->members.load(), 2);
    // An older membership is ignored, an equal one applied again.
    f.manager->onReceivedSignalPacket(callPacket(VRLCallSignalMemberState, -1, calltest::kSelf, 5555,
                                                 json{{"lastChangeTime", 50}, {"states", early.at("states")}}));
    EXPECT_TRUE(log.contains("Ignore old memberstate"));
    VRLSdwan::setAllowLocalRelays(false);
    VRLCallStatus::setReachabilityTestForTesting(nullptr);
}

}  // namespace
