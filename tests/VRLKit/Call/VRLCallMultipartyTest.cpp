// Multiparty calls: three call managers with the signal hub keeping the
// membership as the service does; a one-to-one call turned multiparty; an
// early membership applied once the call is answered; the call a user is in,
// as the process's screen-share participant reads it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/buffer.hpp>

#include "OXKit/ShareClient/ScreenShareInviterPolicy.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLProcessLogins.h"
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


// A stack tells the process's registry of logins which call session its
// user is in, for as long as the call lasts; a group invitation reaches its
// members naming its real sender as the inviter, whatever the client wrote.
TEST(VRLCallMultiparty, TheCallersSessionIsPublishedAndInvitationsNameTheRealInviter) {
    LocalRelays relays("127.0.0.1:40019");
    CallSignalHub hub;
    Kit a(hub, kM1), b(hub, kM2), c(hub, kM3);
    const void* owner = VRLProcessLogins::ownerOf(a.f.sdwan->loginManager.get());
    VRLProcessLogins::publish(owner, kM1, true);
    a.f.manager->callMultiparty({kM2}, VRLCallMediaTypeAudio, nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return b.state() == "Called"; }));
    const long long sid = b.f.manager->getCurrentCallInfo()->sessionId;
    EXPECT_TRUE(VRLProcessLogins::isOwnLoginInSession(kM1, sid));
    EXPECT_FALSE(VRLProcessLogins::isOwnLoginInSession(kM1, sid + 1));
    EXPECT_EQ(b.f.manager->getCurrentCallInfo()->inviter, kM1);

    constexpr long long kEve = 6666;
    hub.inject(kEve, -1,
               callPacket(VRLCallSignalInvite, kEve, -1, sid + 10,
                          json{{"op", "invite"}, {"opsrc", kM1}, {"members", {kM3}}, {"relays", {"127.0.0.1:40019"}}}));
    ASSERT_TRUE(waitUntil([&] { return c.state() == "Called"; }));
    EXPECT_EQ(c.f.manager->getCurrentCallInfo()->inviter, kEve);

    a.f.manager->hangup();
    ASSERT_TRUE(waitUntil([&] { return a.settled(); }));
    EXPECT_FALSE(VRLProcessLogins::isOwnLoginInSession(kM1, sid));
    VRLProcessLogins::withdraw(owner);
}

// The screen-share participant of this process answers a group invitation
// that names one of the process's users as its inviter, a name the inviting
// client writes. It takes it only into a call that user placed, joined or
// answered: a caller naming a user whose device merely rings, or who turned
// the call down, gets neither screen nor sound.
TEST(VRLCallMultiparty, AShareInvitationNamingTheUserIsTakenOnlyIntoACallTheUserIsIn) {
    constexpr long long kEve = 6666;
    // Another user of this process (logged in by a stack in no call), and the
    // share's own login; stand-ins for their login managers.
    constexpr long long kOther = 6104;
    static int otherLogin = 0, shareLogin = 0;
    enum class Stage { Idle, RingingGroup, RingingOneToOne, Placed, Joined, Answered, Rejected };
    const struct {
        const char* name;
        Stage stage;
        const char* state;
        bool accepted;  // an invitation into that session naming the user
    } cases[] = {
        {"idle", Stage::Idle, "Idle", false},
        {"ringing, called into a group call", Stage::RingingGroup, "Called", false},
        {"ringing, called one to one", Stage::RingingOneToOne, "Called", false},
        {"calling, a group call it placed", Stage::Placed, "Calling", true},
        {"calling, a group call it joins", Stage::Joined, "Calling", true},
        {"in the call, answered", Stage::Answered, "InCall", true},
        {"after rejecting the call", Stage::Rejected, "Idle", false},
    };
    struct SharePort : ScreenShareCallPort {
        void setCameraOn(bool) override {}
        void setVideoCall() override {}
        void accept() override { ++accepts; }
        void reject() override {}
        int accepts = 0;
    };
    ScreenShareInviterPolicy policy;
    policy.setSelf(&shareLogin);
    LocalRelays relays("127.0.0.1:40019");
    VRLProcessLogins::publish(&otherLogin, kOther, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallSignalHub hub;
        Kit alice(hub, kM1), eve(hub, kEve);
        const void* owner = VRLProcessLogins::ownerOf(alice.f.sdwan->loginManager.get());
        VRLProcessLogins::publish(owner, kM1, true);
        // The session the user is invited to, placed, or would be called into.
        long long sid = CallSignalHub::kFirstSid;
        switch (c.stage) {
            case Stage::Idle: break;
            case Stage::RingingGroup:
            case Stage::Answered:
                eve.f.manager->callMultiparty({kM1}, VRLCallMediaTypeAudio, nullptr, nullptr);
                break;
            case Stage::RingingOneToOne:
            case Stage::Rejected: eve.f.manager->callOneOne(kM1, VRLCallMediaTypeAudio, nullptr, nullptr); break;
            case Stage::Placed:
                alice.f.manager->callMultiparty({kEve}, VRLCallMediaTypeAudio, nullptr, nullptr);
                ASSERT_TRUE(waitUntil([&] { return eve.state() == "Called"; }));
                sid = eve.f.manager->getCurrentCallInfo()->sessionId;
                break;
            case Stage::Joined:
                sid += 100;
                alice.f.manager->joinMultiparty(sid, VRLCallMediaTypeAudio, nullptr, nullptr);
                break;
        }
        if (c.stage != Stage::Idle && c.stage != Stage::Placed && c.stage != Stage::Joined) {
            ASSERT_TRUE(waitUntil([&] { return alice.state() == "Called"; }));
            sid = alice.f.manager->getCurrentCallInfo()->sessionId;
        }
        if (c.stage == Stage::Answered) alice.f.manager->accept();
        if (c.stage == Stage::Rejected) alice.f.manager->reject();
        ASSERT_TRUE(waitUntil([&] { return c.stage == Stage::Rejected ? alice.settled() : alice.state() == c.state; }));
        ASSERT_NE(sid, 0);
        const struct {
            const char* what;
            long long inviter;
            long long sid;
            bool accepted;
        } invitations[] = {
            {"naming the user, that session", kM1, sid, c.accepted},
            {"naming the user, another session", kM1, sid + 1, false},
            {"naming the caller", kEve, sid, false},
            {"naming another user of this process", kOther, sid, false},
        };
        for (const auto& i : invitations) {
            SCOPED_TRACE(i.what);
            SharePort port;
            EXPECT_EQ(AnswerScreenShareInvite(policy, port, i.sid, kScreenShareServiceSender, i.inviter), i.accepted);
            EXPECT_EQ(port.accepts, i.accepted ? 1 : 0);
        }
        VRLProcessLogins::withdraw(owner);
    }
    VRLProcessLogins::withdraw(&otherLogin);
}

// A group call (this user calling kM2 and kM3) in the state a case needs,
// played by signals handed to the manager directly.
struct GroupCall {
    static constexpr long long kGroupSid = 5557;
    enum class Stage { Calling, InCall, OneToOneTurnedGroup };
    explicit GroupCall(Stage stage) {
        f.manager->registerSignalHandler();
        if (stage == Stage::OneToOneTurnedGroup) {
            f.manager->callOneOne(calltest::kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
            drain();
            receive(callPacket(VRLCallSignalSidCreated, -1, calltest::kSelf, kGroupSid));
            receive(callPacket(VRLCallSignalAccept, calltest::kPeer, calltest::kSelf, kGroupSid));
            // The service turns the call into a group call with its first membership.
            receive(callPacket(VRLCallSignalMemberState, -1, calltest::kSelf, kGroupSid,
                               json{{"lastChangeTime", 100},
                                    {"states", {{"7301", {{"state", 4}, {"i", 0}}}, {"42", {{"state", 4}, {"i", 1}}}}}}));
            return;
        }
        f.manager->callMultiparty({kM2, kM3}, VRLCallMediaTypeAudio, nullptr, nullptr);
        drain();
        receive(callPacket(VRLCallSignalSidCreated, -1, calltest::kSelf, kGroupSid));
        if (stage == Stage::Calling) return;
        receive(callPacket(VRLCallSignalAccept, -1, calltest::kSelf, kGroupSid));
        // kM3 was in the call and has been removed.
        receive(callPacket(VRLCallSignalMemberState, -1, calltest::kSelf, kGroupSid,
                           json{{"lastChangeTime", 100},
                                {"states", {{"7301", {{"state", 4}, {"i", 0}}},
                                            {"6102", {{"state", 4}, {"i", 1}}},
                                            {"6103", {{"state", 0}, {"i", 2}}}}}}));
    }
    void receive(const VRLSignalPacket& p) {
        f.manager->onReceivedSignalPacket(p);
        drain();
    }
    void drain() { ASSERT_TRUE(vrl::test::drainStrand(*VRLCallManagerTestPeer::queue(*f.manager))); }
    std::string state() { return f.manager->currentCallState(); }
    CallFixture f;
};

// In a group call the service answers and ends the call for its members:
// an accept, reject, busy, cancel or end from anyone else changes nothing,
// be it a member, a member the service removed or someone outside the call.
// From the service each does what it does in that state. A one-to-one call
// the service turned into a group call follows the same rule from then on.
TEST(VRLCallMultiparty, OnlyTheServiceAnswersOrEndsAGroupCall) {
    using Stage = GroupCall::Stage;
    constexpr long long kOutsider = 6666;
    const struct {
        const char* name;
        int type;
    } signals[] = {{"end", VRLCallSignalEnd},
                   {"cancel", VRLCallSignalCancel},
                   {"reject", VRLCallSignalReject},
                   {"busy", VRLCallSignalBusy},
                   {"accept", VRLCallSignalAccept}};
    const struct {
        const char* name;
        Stage stage;
        // What the service's signal of each type leads to, in the order above.
        const char* fromService[5];
        std::vector<std::pair<const char*, long long>> others;
    } stages[] = {
        {"in call",
         Stage::InCall,
         {"Idle", "Idle", "InCall", "InCall", "InCall"},
         {{"member", kM2}, {"removed member", kM3}, {"outsider", kOutsider}}},
        {"calling", Stage::Calling, {"Idle", "Calling", "Idle", "Idle", "InCall"}, {{"callee", kM2}, {"outsider", kOutsider}}},
        {"one-to-one turned group",
         Stage::OneToOneTurnedGroup,
         {"Idle", "Idle", "InCall", "InCall", "InCall"},
         {{"former peer", calltest::kPeer}, {"outsider", kOutsider}}},
    };
    LocalRelays relays("127.0.0.1:40019");
    for (const auto& stage : stages) {
        for (size_t i = 0; i < 5; ++i) {
            const auto& signal = signals[i];
            std::vector<std::pair<const char*, long long>> senders = stage.others;
            senders.emplace_back("service", -1);
            for (const auto& sender : senders) {
                SCOPED_TRACE(std::string(stage.name) + ": " + signal.name + " from " + sender.first);
                GroupCall call(stage.stage);
                const std::string before = call.state();
                ASSERT_EQ(before, stage.stage == Stage::Calling ? "Calling" : "InCall");
                ASSERT_EQ(call.f.manager->getCurrentCallInfo()->mode, 2);
                vrltest::LogCapture log;
                call.receive(callPacket(signal.type, sender.second, calltest::kSelf, GroupCall::kGroupSid));
                if (sender.second == -1) {
                    EXPECT_EQ(call.state(), stage.fromService[i]);
                    continue;
                }
                EXPECT_EQ(call.state(), before);
                EXPECT_TRUE(log.contains(std::string(signal.name) + " signal from " + std::to_string(sender.second) +
                                         " dropped: group call 5557 takes it only from the service"));
            }
        }
    }
}

// Reads the membership it is given only once the test lets it, on the
// manager's queue.
class SlowMembershipReader : public VRLCallManagerDelegate {
public:
    void onMemberStateChange(std::shared_ptr<json> report) override {
        std::unique_lock<std::mutex> lk(mutex_);
        entered_ = true;
        wake_.notify_all();
        wake_.wait(lk, [this] { return released_; });
        read_ = report ? report->dump() : "null";
    }
    bool entered() {
        std::lock_guard<std::mutex> lk(mutex_);
        return entered_;
    }
    void release() {
        std::lock_guard<std::mutex> lk(mutex_);
        released_ = true;
        wake_.notify_all();
    }
    std::string read() {
        std::lock_guard<std::mutex> lk(mutex_);
        return read_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool entered_ = false, released_ = false;
    std::string read_;
};

// The service's end of a group call arrives on the receiving thread while a
// delegate still reads the last membership on the queue: the record empties
// its own report, the delegate keeps what it was given.
TEST(VRLCallMultiparty, MembershipGivenToADelegateOutlivesTheEndOfTheCall) {
    LocalRelays relays("127.0.0.1:40019");
    CallFixture f;
    f.manager->registerSignalHandler();
    auto reader = std::make_shared<SlowMembershipReader>();
    f.manager->addDelegate(reader);
    const auto q = VRLCallManagerTestPeer::queue(*f.manager);
    constexpr long long kGroupSid = 5556;
    f.manager->onReceivedSignalPacket(callPacket(VRLCallSignalInvite, -1, calltest::kSelf, kGroupSid,
                                                 json{{"relays", {"127.0.0.1:40019"}}, {"members", {kM1}}}));
    ASSERT_EQ(f.manager->currentCallState(), "Called");
    f.manager->accept();
    ASSERT_TRUE(waitUntil([&] { return f.manager->currentCallState() == "InCall"; }));
    const json states = {{"6101", {{"state", 4}, {"i", 0}}}, {"7301", {{"state", 4}, {"i", 1}}}};
    f.manager->onReceivedSignalPacket(callPacket(VRLCallSignalMemberState, -1, calltest::kSelf, kGroupSid,
                                                 json{{"lastChangeTime", 100}, {"states", states}}));
    ASSERT_TRUE(waitUntil([&] { return reader->entered(); }));
    f.manager->onReceivedSignalPacket(callPacket(VRLCallSignalEnd, -1, calltest::kSelf, kGroupSid));
    ASSERT_EQ(f.manager->currentCallState(), "Idle");
    // Those holding the record see it emptied.
    const auto record = f.manager->getCurrentCallInfo()->participantInfo;
    EXPECT_TRUE(!record || record->empty());
    reader->release();
    ASSERT_TRUE(vrl::test::drainStrand(*q));
    EXPECT_EQ(reader->read(), (json{{"lastChangeTime", 100}, {"states", states}}).dump());
}

}  // namespace
