/*
 * Runs a two-user call inside one process and turns what arrives into an exit code. A Side bundles
 * one user's facade, media session and receive counters; the facade gets its login manager through
 * LocalUserFactory, so no login step takes place. runDemoMediaPath sets up both sides, sends
 * frames from its own thread, waits for late ones, then has runSignals send one call signal before
 * it tallies. The delegates do nothing but bump atomics or raise a flag, and those atomics are how
 * received traffic gets back to the sending thread.
 */
#include "examples/demo/DemoMediaPath.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Core/sdwan_service_factory.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"

namespace {

constexpr long long kDemoSession = 777001;
// 200 frames at 20 ms make the sending loop last at least 4 s. The index is also sent as a short
// sequence number, so a count above 32768 would no longer fit.
constexpr int kFrames = 200;
constexpr int kFrameGapMs = 20;
constexpr int kSettleMs = 1500;
// Gives key frames at indexes 0, 50, 100 and 150, about one a second.
constexpr int kKeyFrameEvery = 50;

// A user that is logged in from the start: the demo has no account service.
class LocalUser : public VRLLoginManager {
public:
    explicit LocalUser(int64_t uid) {
        account_.uid = uid;
        account_.atoken = "demo-token-" + std::to_string(uid);
    }
    void init() override {}
    // The login and logout calls do nothing and drop their completions, so the account set in the
    // constructor stays active for the object's whole life.
    void loginDirect(int64_t, const std::string&, Completion) override {}
    void login(int64_t, int64_t, const std::string&, const std::map<std::string, std::string>&, Completion) override {}
    void robotLogin(int64_t, int64_t, Completion) override {}
    void refreshToken() override {}
    void logout(Completion) override {}
    void logout(Completion, bool) override {}
    int64_t currentAccount() const override { return account_.uid; }
    VRLAccount activeAccount() const override { return account_; }
    int64_t deltaTimeOfLocalAndServer() override { return 0; }
    bool hasLogin() override { return true; }
    void addDelegate(const std::shared_ptr<VRLLoginManagerDelegate>&) override {}
    void removeDelegate(const std::shared_ptr<VRLLoginManagerDelegate>&) override {}

private:
    VRLAccount account_;
};

// Replaces just the login manager and inherits the rest of the default services. The create call
// carries no user id, so the factory holds it and each side needs its own instance.
class LocalUserFactory : public def_service_factory {
public:
    explicit LocalUserFactory(int64_t uid) : uid_(uid) {}
    std::shared_ptr<VRLLoginManager> createVRLLoginManager(const VRLSdwan&) override {
        return std::make_shared<LocalUser>(uid_);
    }

private:
    int64_t uid_;
};

// Counts what one side's engines receive.
class Counter : public VRLTransportSessionAudioDelegate,
                public VRLTransportSessionVideoDelegate,
                public VRLTransportSessionDataDelegate {
public:
    void didReceiveAudioData(std::shared_ptr<VRLTransportSession>, shared_const_buffer, shared_const_buffer, short,
                             long long) override {
        // Counts deliveries without looking at sender, sequence number or content, so a frame
        // delivered twice counts twice.
        ++audio;
    }
    int requestJitterBufferAudioRepeatFactorOf(std::shared_ptr<VRLTransportSession>, long long) override { return 0; }
    void didReceiveVideoData(std::shared_ptr<VRLTransportSession>, shared_const_buffer, shared_const_buffer, short,
                             long long) override {
        ++video;
    }
    // A receiver that missed the stream's start (its first packets can reach
    // a relay before this side's registration there is through) asks for a
    // key frame: the next frame sent is one, as a video engine's would be.
    void askForIFrameFrom(std::shared_ptr<VRLTransportSession>, long long, bool,
                          std::shared_ptr<OXVideoDecoderCapacity>) override {
        // A flag, not a count: several requests before the next video frame merge into one key
        // frame.
        keyFrameAsked = true;
    }
    void requestUIInfoViewPos(std::shared_ptr<VRLTransportSession>, int*, int*, int*, int*, long long) override {}
    void notifyNotSeenInUI(const long long*, unsigned long) override {}
    void stopAcceptVideoForLowBandwidth(std::shared_ptr<VRLTransportSession>, bool) override {}
    void memberUIOfMeInfoChanged(std::shared_ptr<VRLTransportSession>, long long,
                                 std::shared_ptr<OXMemberUIOfMeInfo>) override {}
    void notifySelfDisplayed(bool) override {}
    void didReceiveData(std::shared_ptr<VRLTransportSession>, shared_const_buffer, shared_const_buffer, short,
                        long long) override {
        ++data;
    }
    std::atomic<int> audio{0}, video{0}, data{0};
    std::atomic<bool> keyFrameAsked{false};
};

// Counts the call signals that reach one side.
class SignalCounter : public VRLSignalHandlerProtocol {
public:
    void onReceivedSignalPacket(const VRLSignalPacket&) override { ++received; }
    std::atomic<int> received{0};
};

// Brace initialization fills the first three fields in this order, so uid must stay first. The two
// counters come from their default initializers, which gives each side its own pair.
struct Side {
    long long uid;
    std::shared_ptr<VRLSdwan> sdwan;
    std::shared_ptr<VRLTransportSession> session;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::shared_ptr<SignalCounter> signals = std::make_shared<SignalCounter>();
};

// Bounds each wait in runSignals: 200 steps of 10 ms, so about 2 s.
constexpr int kSignalWaitSteps = 200;
constexpr int kSignalStepMs = 10;

// Both users register with the relays as session relays and user 1001
// sends user 1002 one call signal.
bool runSignals(Side (&sides)[2], const std::vector<std::pair<std::string, std::string>>& relays) {
    for (Side& s : sides) {
        auto handler = s.sdwan->makeRelayAuthHandler(true);
        // The handler is registered before the channel, so no signal can arrive while nobody
        // listens for its category.
        s.sdwan->signalManager->registerSignalHandler(s.signals, VRLSignalCategoryCall);
        s.sdwan->signalManager->init(relays, s.sdwan->loginManager->activeAccount(), s.sdwan->networkState, handler);
        s.sdwan->signalManager->registerSignalChannel();
    }
    // Stops as soon as both sides are connected. A timeout is not an error here: the signal is
    // sent anyway and the count at the end decides.
    for (int i = 0; i < kSignalWaitSteps && !(sides[0].sdwan->signalManager->isConnected() &&
                                               sides[1].sdwan->signalManager->isConnected());
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSignalStepMs));
    }
    VRLSignalPacket invite;
    // Must match the category the handlers were registered for, or the receiving side's counter is
    // not the one addressed.
    invite.category = VRLSignalCategoryCall;
    invite.type = 1;
    invite.to = sides[1].uid;
    invite.ttl = 30;
    sides[0].sdwan->signalManager->sendSignal(invite);
    for (int i = 0; i < kSignalWaitSteps && sides[1].signals->received == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSignalStepMs));
    }
    std::printf("user %lld received %d call signal(s) from user %lld over %zu session relays\n", sides[1].uid,
                sides[1].signals->received.load(), sides[0].uid, relays.size());
    // Exactly one is required: none after the wait fails, and so does a second copy that has
    // arrived by now.
    return sides[1].signals->received == 1;
}

}  // namespace

int runDemoMediaPath(const std::vector<std::pair<std::string, std::string>>& relays, const std::string& dataDir) {
    // These two ids are repeated where the sending loop picks the other user, so change them
    // together.
    Side sides[2] = {{1001, nullptr, nullptr}, {1002, nullptr, nullptr}};
    // The demo's relays run on this machine.
    VRLSdwan::setAllowLocalRelays(true);
    for (Side& s : sides) {
        // The directory is joined by plain concatenation, so dataDir must end in a slash:
        // "/tmp/vrl_demo/" becomes "/tmp/vrl_demo/user1001/". A directory per user keeps the two
        // facades' files apart.
        s.sdwan = VRLSdwan::createWithEnv(VRLOption("vrl-demo", ""), std::make_shared<LocalUserFactory>(s.uid),
                                          dataDir + "user" + std::to_string(s.uid) + "/");
        s.session = s.sdwan->newTransportSession(kDemoSession, relays, VRLTransportSessionTypeDefault, true);
        if (!s.session) {
            std::printf("media session of user %lld could not be made\n", s.uid);
            return 1;
        }
        // The call's two members, as a call hands them to its session: the
        // receive side then asks for each member's full stream.
        auto members = std::make_shared<VRLTransportSession::ParticipantMap>();
        for (const Side& m : sides) (*members)[m.uid] = 1;
        s.session->setActiveParticipants(members);
        // One counter serves as all three delegates. They are set before the first frame is sent,
        // so early arrivals are counted.
        s.session->setAudioDelegate(s.counter);
        s.session->setVideoDelegate(s.counter);
        s.session->setDataDelegate(s.counter);
    }
    std::printf("two facades made call %lld's media session over %zu relays\n", kDemoSession, relays.size());
    // The explicit length 3 is needed because the second byte is zero: without it the string would
    // end after one byte.
    const shared_const_buffer audioContext(std::string("\xA0\x00\x07", 3));
    for (int i = 0; i < kFrames; ++i) {
        for (Side& s : sides) {
            const long long other = s.uid == 1001 ? 1002 : 1001;
            const auto seq = static_cast<short>(i);
            s.session->sendAudioData(shared_const_buffer(std::string(80, 'a')), audioContext, seq);
            // On a scheduled key frame the || skips the exchange, so a pending request survives:
            // one raised before frame 50 makes frame 51 a key frame too. On other frames the
            // exchange reads and clears the flag in one step, so no request is lost between the
            // two.
            s.session->sendVideoData(shared_const_buffer(std::string(2000, 'v')), shared_const_buffer(std::string("ctx")),
                                     seq, i % kKeyFrameEvery == 0 || s.counter->keyFrameAsked.exchange(false), false);
            s.session->sendData(shared_const_buffer(std::string(300, 'd')), shared_const_buffer(std::string("ctx")), seq,
                                other);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFrameGapMs));
    }
    // Frames still on their way after the last send get this time to arrive before the tally.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    bool ok = runSignals(sides, relays);
    for (Side& s : sides) {
        std::printf("user %lld received %d audio, %d video and %d data frames of %d sent each\n", s.uid,
                    s.counter->audio.load(), s.counter->video.load(), s.counter->data.load(), kFrames);
        // One frame of each kind per side is enough, so lost frames do not fail the demo. An
        // earlier failure stays in ok, yet both sides are still printed and closed.
        ok = ok && s.counter->audio > 0 && s.counter->video > 0 && s.counter->data > 0;
        // The session is closed before the facade that created it.
        s.session->close();
        s.sdwan->close();
    }
    std::printf("media path %s\n", ok ? "works both ways" : "FAILED");
    return ok ? 0 : 1;
}
