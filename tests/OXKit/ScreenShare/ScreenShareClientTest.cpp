// The screen-share participant's client: who may invite it, how it answers,
// and what it does before its stack is built.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OXKit/ShareClient/ScreenRecorder.h"
#include "OXKit/ShareClient/ScreenShareInviterPolicy.h"
#include "VRLSdwan/Login/VRLProcessLogins.h"
#include "tests/support/LogCapture.h"

namespace {

// Writes down the calls in order, so a test can compare the whole conversation with the call,
// including that nothing extra was done.
struct RecordingCallPort : ScreenShareCallPort {
    std::vector<std::string> calls;
    void setCameraOn(bool on) override { calls.push_back(on ? "camera on" : "camera off"); }
    void setVideoCall() override { calls.push_back("video"); }
    void accept() override { calls.push_back("accept"); }
    void reject() override { calls.push_back("reject"); }
};

// Stand-ins for the login managers of the process: the main client's and
// the share's own.
int kMainLogin = 1;
// Only the addresses of these two variables are used, as the keys under which logins are
// published; their values are not read.
int kShareLogin = 2;
constexpr int64_t kMainUid = 501;
constexpr int64_t kShareUid = 777;
// Never published as a login, so only the application's list can let it in.
constexpr int64_t kStranger = 999;

class InviterPolicy : public ::testing::Test {
protected:
    // Both users are logged in to this process. setSelf tells the policy which login is the
    // share's own, so that it can refuse its own user while accepting the main client.
    void SetUp() override {
        VRLProcessLogins::publish(&kMainLogin, kMainUid, true);
        VRLProcessLogins::publish(&kShareLogin, kShareUid, true);
        policy.setSelf(&kShareLogin);
    }
    // The registry belongs to the process, so logins left behind would still count as own users in
    // later tests.
    void TearDown() override {
        VRLProcessLogins::withdraw(&kMainLogin);
        VRLProcessLogins::withdraw(&kShareLogin);
    }
    ScreenShareInviterPolicy policy;
};

// Accepting sends the screen and the machine's audio to the caller: only
// the process's own users and those the application names get it.
TEST_F(InviterPolicy, OnlyOwnLoginsAndAllowedInvitersAreAccepted) {
    const struct {
        const char* name;
        int64_t caller;
        std::vector<int64_t> allowed;
        bool accepted;
    } cases[] = {
        {"the main client of this process", kMainUid, {}, true},
        {"a stranger", kStranger, {}, false},
        {"the share's own user", kShareUid, {}, false},
        {"no caller", 0, {}, false},
        {"a stranger the application allowed", kStranger, {kStranger}, true},
        {"another stranger beside an allowed one", kStranger + 1, {kStranger}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        policy.setAllowedInviters(c.allowed);
        RecordingCallPort port;
        vrltest::LogCapture logs;
        // A direct invitation: the caller is the one judged, and no separate inviter is named,
        // hence the 0.
        EXPECT_EQ(AnswerScreenShareInvite(policy, port, 42, c.caller, 0), c.accepted);
        if (c.accepted) {
            // The order matters here: the camera and the video mode are set before the call is
            // accepted. A refused invitation must touch neither, so reject stands alone below.
            EXPECT_EQ(port.calls, (std::vector<std::string>{"camera on", "video", "accept"}));
        } else {
            EXPECT_EQ(port.calls, (std::vector<std::string>{"reject"}));
            EXPECT_TRUE(logs.contains("screen share refuses the invitation 42 from " + std::to_string(c.caller)));
        }
    }
}

// A group invitation comes from the service and names the inviter its
// client wrote: one of the process's own users counts only while it is in
// the invitation's session; the application's allowed inviters as before.
TEST_F(InviterPolicy, AGroupInvitationIsAcceptedOnlyIntoTheSessionOfAnOwnLogin) {
    constexpr long long kSession = 42;
    const struct {
        const char* name;
        int64_t inviter;
        // The session each login is in, with 0 for no call. The main client passes only when this
        // equals the invited session: 42 is accepted, 43 and 0 are refused. The share's own user
        // is refused even with a matching session.
        int64_t mainSession;
        int64_t shareSession;
        std::vector<int64_t> allowed;
        bool accepted;
    } cases[] = {
        {"the main client, in that session", kMainUid, kSession, 0, {}, true},
        {"the main client, in another session", kMainUid, kSession + 1, 0, {}, false},
        {"the main client, in no call", kMainUid, 0, 0, {}, false},
        {"the share's own user, in that session", kShareUid, 0, kSession, {}, false},
        {"a stranger", kStranger, kSession, 0, {}, false},
        {"a stranger the application allowed", kStranger, 0, 0, {kStranger}, true},
        {"no inviter named", 0, kSession, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sessions are set for each row, so none is carried over from the row before.
        VRLProcessLogins::setSession(&kMainLogin, c.mainSession);
        VRLProcessLogins::setSession(&kShareLogin, c.shareSession);
        policy.setAllowedInviters(c.allowed);
        RecordingCallPort port;
        vrltest::LogCapture logs;
        // The service as sender marks this as a group invitation, so the verdict rests on the
        // inviter in the last argument. The refusal line names that inviter too, not the sender.
        EXPECT_EQ(AnswerScreenShareInvite(policy, port, kSession, ScreenRecorder::kServiceSender, c.inviter),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(port.calls, (std::vector<std::string>{"camera on", "video", "accept"}));
        } else {
            EXPECT_EQ(port.calls, (std::vector<std::string>{"reject"}));
            EXPECT_TRUE(logs.contains("screen share refuses the invitation 42 from " + std::to_string(c.inviter)));
        }
    }
    // Withdrawn with its login, a session no longer counts.
    VRLProcessLogins::setSession(&kMainLogin, kSession);
    EXPECT_TRUE(policy.allowsGroupInvitation(kMainUid, kSession));
    VRLProcessLogins::withdraw(&kMainLogin);
    // The same user is logged in again under the same key, but with no session set since, so
    // matching the uid alone is not enough for a group invitation.
    VRLProcessLogins::publish(&kMainLogin, kMainUid, true);
    EXPECT_FALSE(policy.allowsGroupInvitation(kMainUid, kSession));
}

TEST_F(InviterPolicy, AMainClientThatLoggedOutIsAStrangerAgain) {
    EXPECT_TRUE(policy.allows(kMainUid));
    // Publishing again under the same key updates the login. With the flag false the uid stays
    // registered but no longer counts as an own user.
    VRLProcessLogins::publish(&kMainLogin, kMainUid, false);
    EXPECT_FALSE(policy.allows(kMainUid));
    VRLProcessLogins::publish(&kMainLogin, kMainUid, true);
    EXPECT_TRUE(policy.allows(kMainUid));
}

// Only init has run, so there is no call manager or video engine yet. Getters return 0 or null,
// the setters with a result return false, and setMute and stop_cast_screen simply return.
TEST(ScreenShareClient, BeforeReadyEveryOperationAnswersEmpty) {
    const auto share = ScreenRecorderProtocol::init();
    vrltest::LogCapture logs;
    EXPECT_EQ(share->uid(), 0);
    EXPECT_TRUE(logs.contains("invalid call manager"));
    EXPECT_EQ(share->getCallManager(), nullptr);
    EXPECT_EQ(share->getExternalAudioFilter(), nullptr);
    share->setMute(false);
    share->stop_cast_screen();
    EXPECT_FALSE(share->SetScreenShareMode(1));
    EXPECT_EQ(share->GetScreenShareMode(), 0);
    EXPECT_FALSE(share->SelectScreen(0));
    EXPECT_FALSE(share->SetExcludeWindows({1, 2, 3}, {true}));
    EXPECT_TRUE(logs.contains("cannot get call manager, invalid state"));
    EXPECT_TRUE(logs.contains("invalid video engine"));
    // Setting the bit rate is the exception: it throws instead of returning. What it throws is a
    // plain C string, so a handler for std::exception would not catch it, and the text is compared
    // by content. Reaching ADD_FAILURE means that nothing was thrown.
    try {
        share->setVideoMaxAvergeBitrate(2000);
        ADD_FAILURE() << "no throw before ready";
    } catch (const char* text) {
        EXPECT_STREQ(text, ScreenRecorderProtocol::kSetBitrateBeforeReady);
    }
}

}  // namespace
