/*
 * Builds a second call stack in ready, answers its invitations and takes it down again. ready
 * publishes the stack's parts in one step under mutex_; later operations copy a shared pointer out
 * under that lock and use it unlocked, so a teardown on another thread cannot free an object in
 * use. freeCallManager is the single way out, reached from ready, shutdown and the destructor: it
 * empties the members and leaves the slow part to teardownThread_. onCallEnd only leaves the
 * manager and logs out, so the stack itself stays until the next ready or the release of the
 * handle.
 */
#include "OXKit/ShareClient/ScreenRecorder.h"

#include <chrono>
#include <thread>
#include <utility>

#include "OXKit/ScreenShare/ScreenRecorderAudioEngine.h"
#include "OXKit/ScreenShare/ScreenRecorderVideoEngine.h"
#include "OXKit/ShareClient/ScreenRecorderLoginManager.h"
#include "OXKit/ShareClient/ScreenRecorderUIApplication.h"
#include "OXKit/ShareClient/ScreenShareReadyWait.h"
#include "OXKit/ShareClient/screen_sdwan_service_factory.h"
#include "OXKit/assembly/StackAssembly.h"
#include "OXKit/assembly/StackInstalls.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLProcessLogins.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// The name of the share's stack in the assembly's records.
constexpr const char* kStackName = "share";

// The call manager's side of answering an invitation.
class CallManagerInvitePort : public ScreenShareCallPort {
public:
    explicit CallManagerInvitePort(std::shared_ptr<VRLCallManager> cm) : cm_(std::move(cm)) {}
    void setCameraOn(bool on) override { cm_->setCameraOn(on); }
    void setVideoCall() override { cm_->setCurrentCallMediaType(VRLCallMediaTypeVideo); }
    void accept() override { cm_->accept(); }
    void reject() override { cm_->reject(); }

private:
    // A shared copy, so the manager outlives the answer even when freeCallManager empties
    // callManager_ meanwhile.
    std::shared_ptr<VRLCallManager> cm_;
};

// Null stands for a missing manager, a manager without an engine and, through the cast, an engine
// of another type, so callers have one pointer to test.
std::shared_ptr<ScreenRecorderVideoEngine> videoEngineOf(const std::shared_ptr<VRLCallManager>& cm) {
    if (!cm) {
        VRL_LOGE("cannot get call manager, invalid state");
        return nullptr;
    }
    return std::dynamic_pointer_cast<ScreenRecorderVideoEngine>(cm->getVideoEngine());
}

// What the application holds. The share also holds itself while registered,
// so its own lifetime cannot tell when the application is done with it; the
// handle's end can.
struct ScreenShareHandle {
    std::shared_ptr<ScreenRecorder> share;
    // The body runs before the member share is released, so the object is still alive throughout
    // shutdown.
    ~ScreenShareHandle() { share->shutdown(); }
};

}  // namespace

// The result points at the share but counts references to the handle. shared_from_this inside the
// share uses the share's own count instead, so the reference it keeps to itself does not hold the
// handle, and the handle's destructor still runs when the application's last copy goes.
std::shared_ptr<ScreenRecorderProtocol> ScreenRecorderProtocol::init() {
    auto handle = std::make_shared<ScreenShareHandle>();
    handle->share = std::make_shared<ScreenRecorder>();
    ScreenRecorderProtocol* const share = handle->share.get();
    return std::shared_ptr<ScreenRecorderProtocol>(std::move(handle), share);
}

ScreenRecorder::ScreenRecorder() { VRL_LOGI("ctor: %p", static_cast<void*>(this)); }

ScreenRecorder::~ScreenRecorder() {
    // Does nothing when shutdown has already taken the stack, since callManager_ is then null.
    freeCallManager();
    VRL_LOGI("dtor: %p", static_cast<void*>(this));
}

// Stays non-null after a call has ended, because onCallEnd takes only registration_;
// freeCallManager is what empties it. The copy keeps the manager alive but not in service: a
// teardown may already be hanging it up.
std::shared_ptr<VRLCallManager> ScreenRecorder::getCallManager() {
    vrl::LockGuard lk(mutex_);
    return callManager_;
}

// Asks the call manager instead of reading video_, so the answer is the engine the manager holds
// now, while audioEngine answers from the share's own member.
std::shared_ptr<ScreenRecorderVideoEngine> ScreenRecorder::videoEngine() {
    const auto engine = videoEngineOf(getCallManager());
    if (!engine) VRL_LOGE("invalid video engine - this: %p", static_cast<void*>(this));
    return engine;
}

std::shared_ptr<ScreenRecorderAudioEngine> ScreenRecorder::audioEngine() {
    vrl::LockGuard lk(mutex_);
    return audio_;
}

// Takes the stack out of the members, then ends it without the lock. The thread's closure holds
// the manager and the installs but not the share, so it may outlast this object. The local
// registration can be the share's reference to itself; it is dropped on return, after the last use
// of a member.
void ScreenRecorder::freeCallManager() {
    std::shared_ptr<VRLCallManager> cm;
    std::shared_ptr<VRLCallManagerDelegate> registration;
    std::shared_ptr<StackInstalls> installs;
    {
        // Everything goes in one locked step, so another thread finds either the whole stack or
        // none of it. The calls into the manager come after the unlock, because a callback that
        // uses a getter here would need the same mutex.
        vrl::LockGuard lk(mutex_);
        deviceManager_.reset();
        cm = std::move(callManager_);
        registration = std::move(registration_);
        installs = std::move(installs_);
        audio_.reset();
        video_.reset();
    }
    // No stack: the first ready, or a repeated call after the members were emptied.
    if (!cm) return;
    // Null when onCallEnd has already taken the registration and left the manager.
    if (registration) cm->removeDelegate(registration);
    // The previous teardown, if still running, is waited for (bounded) or
    // handed to the reaper by the assignment.
    teardownThread_ = VRLThread(
        "ScreenShareTeardown",
        [cm, installs]() mutable {
            // The hang-up is issued while the facade is still open, and the facade is fetched
            // before the manager is destroyed.
            cm->hangup();
            if (const auto facade = cm->getSdwan()) facade->close();
            cm->destory();
            // The engines stop and the manager lets go of them on its queue,
            // after the call's clean-up; the teardown ends once that is done.
            if (!cm->waitUntilDestroyed(std::chrono::milliseconds(kTeardownWaitMs)))
                VRL_LOGE("screen share call manager %p still not released", static_cast<void*>(cm.get()));
            // Then what the assembly installed goes.
            if (installs) installs->clear();
            // The thread's own references end here, inside its body and after the wait, instead of
            // whenever the closure happens to be destroyed.
            installs.reset();
            cm.reset();
        },
        VRLThread::Uses::kOnlyWhatItHolds);
}

void ScreenRecorder::shutdown() {
    VRL_LOGI("the application lets go of the screen share - this: %p", static_cast<void*>(this));
    freeCallManager();
    // Not joinable when no stack was ever built. The 15000 ms exceed the 10000 ms that
    // waitUntilDestroyed may use, which leaves 5000 ms for the hang-up, the closing and the clear.
    if (teardownThread_.joinable() && !teardownThread_.join(std::chrono::milliseconds(kShutdownWaitMs)))
        VRL_LOGE("screen share teardown did not end in %d ms", kShutdownWaitMs);
}

bool ScreenRecorder::ready(const std::string& windowTitle, const std::string& appId, const std::string& secret,
                           int64_t uid, const std::string& env, const std::string& dataDir, const std::string&) {
    VRL_LOGI("free call manager - this: %p", static_cast<void*>(this));
    freeCallManager();

    const VRLOption emptyOption = VRLOption::optionWithAppID("");
    VRLOption option = VRLOption::optionWithAppIDAndSecret(appId, secret);
    if (!env.empty()) option.env = env;
    auto factory = std::make_shared<screen_sdwan_service_factory>();
    const auto facade = VRLSdwan::createWithEnv(emptyOption, factory, "");
    VRL_LOGI("create sdwan %p in screenrecorder %p.", static_cast<void*>(facade.get()), static_cast<void*>(this));
    // "/data/kit" becomes "/data/kit/"; an empty directory stays empty, as a slash added to it
    // would name the root.
    std::string dir = dataDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    facade->registerWithOption(option, dir);
    // Set before addDelegate, so the first invitation is already judged against this login owner.
    inviters_.setSelf(VRLProcessLogins::ownerOf(facade->loginManager.get()));

    // Lives until ready returns: a login retry stops once nobody waits.
    auto token = std::make_shared<bool>(true);
    VRL_LOGI("auto login - this: %p", static_cast<void*>(this));
    // No result comes back here: a failed login shows only in the log, and ready answers by the
    // signalling state alone.
    autoLogin(uid, facade, token);

    auto installs = std::make_shared<StackInstalls>(kStackName);
    const StackAssembly::ShareStack stack = StackAssembly::buildShare(*installs, this, facade, dir, windowTitle);
    const auto& cm = stack.callManager;
    VRL_LOGI("VRLCallManager::VRLCallManager this: %p", static_cast<void*>(cm.get()));
    // Throws bad_weak_ptr when this object is not owned by a shared pointer.
    const std::shared_ptr<VRLCallManagerDelegate> registration = shared_from_this();
    cm->addDelegate(registration);
    {
        vrl::LockGuard lk(mutex_);
        deviceManager_ = stack.devices;
        audio_ = stack.audio;
        video_ = stack.video;
        callManager_ = cm;
        // From here the share holds itself. Only freeCallManager and onCallEnd move this pointer
        // out, and one of them must run before the object can die.
        registration_ = registration;
        installs_ = installs;
    }
    // Runs after the members are set and outside the lock, so a getter called meanwhile finds the
    // stack and can take mutex_.
    StackAssembly::finishShare(*installs, stack, facade, std::make_shared<ScreenRecorderUIApplication>());

    VRL_LOGI("start check initialize - this: %p", static_cast<void*>(this));
    // A false answer leaves the stack in place: getCallManager stays non-null until the next ready
    // or shutdown.
    return waitSignalling(facade);
}

bool ScreenRecorder::waitSignalling(const std::shared_ptr<VRLSdwan>& facade) {
    const auto signals = facade->signalManager;
    // Without a signal manager the answer is false at once, with no waiting.
    if (!signals) {
        VRL_LOGW("ready fail, wait_time: %d", ScreenShareReadyWait::kLimitMs);
        return false;
    }
    // The state is passed as callables so that it can be read afresh during the wait. They borrow
    // the local signals and must not be kept beyond this call.
    if (!ScreenShareReadyWait::WaitForSignalling([&signals] { return signals->is_inited(); },
                                                 [&signals] { return signals->isConnected(); }))
        return false;
    VRL_LOGI("ready success. callmanager:%p", static_cast<void*>(getCallManager().get()));
    return true;
}

// Gives RunLogin one login attempt, which reports its code through done, and a test for whether to
// go on. The facade, the token and the share are captured weakly, so a pending retry keeps none of
// them alive.
void ScreenRecorder::autoLogin(int64_t uid, std::weak_ptr<VRLSdwan> weakFacade, std::weak_ptr<bool> token) {
    std::weak_ptr<ScreenRecorder> weakSelf = weak_from_this();
    ScreenShareReadyWait::RunLogin(
        [uid, weakFacade](std::function<void(int)> done) {
            VRL_LOGI("start auto login");
            const auto facade = weakFacade.lock();
            const auto login =
                facade ? std::dynamic_pointer_cast<ScreenRecorderLoginManager>(facade->loginManager) : nullptr;
            // Null when the facade is gone, or when its login manager is missing or of another
            // type. The locked facade stays alive until this attempt has been started.
            if (!login) {
                VRL_LOGE("screen login failed, account: %lld: no screen-share login manager",
                         static_cast<long long>(uid));
                return;
            }
            const int64_t serverMs = vrl::KitClock::serverMs();
            // std::to_string writes plain decimal digits, with a minus sign if needed, which the
            // login manager's parser reads back to the same number.
            login->login(std::to_string(uid), serverMs, static_cast<uint64_t>(vrl::KitClock::serverMs()),
                         [uid, done](int code) {
                             if (code == 0)
                                 VRL_LOGI("screen login success, account: %lld", static_cast<long long>(uid));
                             else
                                 VRL_LOGW("screen login failed, account: %lld %d", static_cast<long long>(uid), code);
                             done(code);
                         });
        },
        // Only while ready still waits and the stack lives.
        [token, weakFacade, weakSelf] { return !token.expired() && !weakFacade.expired() && !weakSelf.expired(); });
}

void ScreenRecorder::onReceiveInvite(long long sessionId, long long caller, VRLCallMediaType, std::string) {
    const auto cm = getCallManager();
    VRL_LOGI("recv ring %lld from %lld. callmanager:%p", sessionId, caller, static_cast<void*>(cm.get()));
    if (!cm) return;
    // A multiparty invitation comes from the service; the member who asked
    // for it is the one to judge.
    long long inviter = 0;
    // For a direct caller, or when the manager has no call info, inviter stays 0.
    if (caller == kServiceSender) {
        const auto info = cm->getCurrentCallInfo();
        inviter = info ? info->inviter : 0;
    }
    // The port lives on this stack frame, so it serves only for the duration of the answer.
    CallManagerInvitePort port(cm);
    AnswerScreenShareInvite(inviters_, port, sessionId, caller, inviter);
}

// Leaves callManager_ in place so that freeCallManager can still tear the stack down. The moved
// registration keeps the share alive until this method returns, even if it was the last reference.
void ScreenRecorder::onCallEnd(long long, int) {
    std::shared_ptr<VRLCallManager> cm;
    std::shared_ptr<VRLCallManagerDelegate> registration;
    {
        vrl::LockGuard lk(mutex_);
        cm = callManager_;
        registration = std::move(registration_);
    }
    if (!cm) return;
    if (registration) cm->removeDelegate(registration);
    const auto facade = cm->getSdwan();
    if (!facade) return;
    cm->close();
    const auto login = facade->loginManager;
    if (login && login->hasLogin()) {
        // Read before the logout, so the log names the account that left. The callback holds only
        // this number, not the share or the facade.
        const long long who = login->currentAccount();
        login->logout([who](int code) { VRL_LOGI("Screen Recorder uid %lld logout. %d", who, code); });
    }
}

int64_t ScreenRecorder::uid() {
    const auto cm = getCallManager();
    if (!cm) {
        VRL_LOGE("invalid call manager - this: %p", static_cast<void*>(this));
        return 0;
    }
    const auto facade = cm->getSdwan();
    if (!facade || !facade->loginManager) {
        VRL_LOGE("invalid sdkwan - this: %p", static_cast<void*>(this));
        return 0;
    }
    // The account the login manager reports now, which need not be the uid given to ready.
    return facade->loginManager->currentAccount();
}

std::shared_ptr<VRLExternalAudioFilter> ScreenRecorder::getExternalAudioFilter() { return audioEngine(); }

// Passed to the current engine and not stored here: a filter set before ready is lost, and a later
// ready does not hand it on.
void ScreenRecorder::setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter) {
    if (const auto audio = audioEngine()) audio->setExternalAudioFilter(std::move(filter));
}

void ScreenRecorder::setMute(bool mute) {
    if (const auto audio = audioEngine()) audio->setMute(mute);
}

void ScreenRecorder::setVideoMaxAvergeBitrate(unsigned kbps) {
    // Throws the text itself, a const char*, so a handler for std::exception does not catch it. If
    // the manager exists but its engine is gone, the value is dropped without a throw.
    if (!getCallManager()) throw kSetBitrateBeforeReady;
    VRL_LOGI("setVideoMaxAvergeBitrate %d kbps ", static_cast<int>(kbps));
    if (const auto video = videoEngine()) video->setVideoMaxAvergeBitrate(kbps);
}

void ScreenRecorder::stop_cast_screen() {
    VRL_LOGI("stop sreen share - this: %p", static_cast<void*>(this));
    // Ends the call only. The registration stays, so the end of the call can still reach
    // onCallEnd.
    if (const auto cm = getCallManager()) cm->hangup();
}

bool ScreenRecorder::SetScreenShareMode(ScreenShareMode mode) {
    VRL_LOGI("this: %p, mode: %d", static_cast<void*>(this), mode);
    const auto video = videoEngine();
    return video && video->SetScreenShareMode(mode);
}

ScreenRecorder::ScreenShareMode ScreenRecorder::GetScreenShareMode() {
    const auto video = videoEngine();
    // Without an engine the answer is 0, the same as document mode, so it cannot serve as a test
    // for readiness.
    return video ? video->GetScreenShareMode() : 0;
}

// The policy belongs to the share and not to the stack: it can be filled before ready, and
// freeCallManager leaves it alone.
void ScreenRecorder::setAllowedInviters(const std::vector<int64_t>& uids) { inviters_.setAllowedInviters(uids); }

bool ScreenRecorder::SetExcludeWindows(const std::vector<int64_t>& windows, const std::vector<bool>& alpha_flags) {
    std::vector<bool> flags = alpha_flags;
    // Gives each window exactly one flag: three windows with {true} become {true, false, false},
    // and flags beyond the last window are cut off.
    flags.resize(windows.size(), false);
    const auto video = videoEngine();
    return video && video->SetExcludeWindows(windows, flags);
}

bool ScreenRecorder::AddExcludeWindow(int64_t window, bool alpha_flag) {
    const auto video = videoEngine();
    return video && video->AddExcludeWindow(window, alpha_flag);
}

bool ScreenRecorder::RemoveExcludeWindow(int64_t window) {
    const auto video = videoEngine();
    return video && video->RemoveExcludeWindow(window);
}

bool ScreenRecorder::ClearExcludeWindows() {
    const auto video = videoEngine();
    return video && video->ClearExcludeWindows();
}

// Has no result, so a missing engine shows only in videoEngine's log line.
void ScreenRecorder::BeginFullScreenExclude(int64_t window) {
    if (const auto video = videoEngine()) video->BeginFullScreenExclude(window);
}

void ScreenRecorder::EndFullScreenExclude(int64_t window) {
    if (const auto video = videoEngine()) video->EndFullScreenExclude(window);
}

// The choice is not remembered here: without an engine it is lost, which false reports, and a
// later ready does not repeat it.
bool ScreenRecorder::SelectWindow(int64_t window) {
    const auto video = videoEngine();
    return video && video->SelectWindow(window);
}

// Goes straight to the engine; this class neither records the screen nor withdraws a window
// selected earlier.
bool ScreenRecorder::SelectScreen(int64_t screen) {
    const auto video = videoEngine();
    return video && video->SelectScreen(screen);
}
