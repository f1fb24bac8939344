#pragma once
// The screen-share participant. It owns a complete second stack: a transport
// facade made through the screen-share service factory (its login manager
// logs the dedicated user in by uid), a device manager, the screen-share
// audio and video engines and a call manager. It accepts invitations from
// the process's own users and the application's allowed inviters as video
// calls, and logs its user out when the call ends: each call needs a new
// ready.
//
// Threads: the application calls it from one thread; ready blocks that
// thread for up to 30 s. Invitations and call ends arrive on the call
// manager's queue. A torn-down stack ends on a thread of its own, so that
// hanging up and closing its facade never block the caller.
//
// Lifetime: while registered with its call manager the share holds itself
// (the manager's delegates are weak). The application's handle from init
// ends that: when its last copy goes, the share hangs up, leaves its call
// manager and waits for the stack's teardown (capture, encoders, sockets,
// facade) before the release returns, so an application that lets go of the
// share can exit at once. Release it from the application's thread, not
// from a call manager callback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ShareClient/ScreenRecorderProtocol.h"
#include "OXKit/ShareClient/ScreenShareInviterPolicy.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class ScreenRecorderAudioEngine;
class ScreenRecorderVideoEngine;
class StackInstalls;
class VRLDeviceManagerImpl;
class VRLSdwan;

class ScreenRecorder : public ScreenRecorderProtocol,
                       public VRLCallManagerDelegate,
                       public std::enable_shared_from_this<ScreenRecorder> {
public:
    // The sender of the service's own signals (a multiparty invitation).
    static constexpr long long kServiceSender = kScreenShareServiceSender;
    // How long a teardown waits for the call manager's deferred release, and
    // how long the application's release waits for the teardown.
    static constexpr int kTeardownWaitMs = 10000;
    static constexpr int kShutdownWaitMs = 15000;

    ScreenRecorder();
    ~ScreenRecorder() override;
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // ---- ScreenRecorderProtocol ----------------------------------------------------
    bool SetExcludeWindows(const std::vector<int64_t>& windows, const std::vector<bool>& alpha_flags) override;
    bool AddExcludeWindow(int64_t window, bool alpha_flag) override;
    bool RemoveExcludeWindow(int64_t window) override;
    bool ClearExcludeWindows() override;
    void BeginFullScreenExclude(int64_t window) override;
    void EndFullScreenExclude(int64_t window) override;
    bool SelectWindow(int64_t window) override;
    bool SelectScreen(int64_t screen) override;
    int64_t uid() override;
    std::shared_ptr<VRLCallManager> getCallManager() override;
    std::shared_ptr<VRLExternalAudioFilter> getExternalAudioFilter() override;
    void setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter) override;
    void setMute(bool mute) override;
    bool ready(const std::string& windowTitle, const std::string& appId, const std::string& secret, int64_t uid,
               const std::string& env, const std::string& dataDir, const std::string& extra) override;
    void setVideoMaxAvergeBitrate(unsigned kbps) override;
    void start_cast_screen(void*) override {}
    void stop_cast_screen() override;
    void start_record(void*) override {}
    void pause_record() override {}
    void stop_record() override {}
    void verifyToken(int64_t, const std::string&) {}
    bool SetScreenShareMode(ScreenShareMode mode) override;
    ScreenShareMode GetScreenShareMode() override;
    void setAllowedInviters(const std::vector<int64_t>& uids) override;

    // ---- VRLCallManagerDelegate ----------------------------------------------------
    void onReceiveInvite(long long sessionId, long long caller, VRLCallMediaType media, std::string title) override;
    using VRLCallManagerDelegate::onCallEnd;
    void onCallEnd(long long sessionId, int code) override;

    // Ends the stack and waits for its teardown (bounded); the handle from
    // init calls it when the application lets go. Owner's thread only.
    void shutdown();

    std::shared_ptr<ScreenRecorderVideoEngine> videoEngine();
    std::shared_ptr<ScreenRecorderAudioEngine> audioEngine();
    const ScreenShareInviterPolicy& inviterPolicy() const { return inviters_; }

private:
    void freeCallManager();
    void autoLogin(int64_t uid, std::weak_ptr<VRLSdwan> facade, std::weak_ptr<bool> token);
    bool waitSignalling(const std::shared_ptr<VRLSdwan>& facade);

    mutable vrl::Mutex mutex_;
    std::shared_ptr<VRLCallManager> callManager_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLCallManagerDelegate> registration_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLDeviceManagerImpl> deviceManager_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<ScreenRecorderAudioEngine> audio_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<ScreenRecorderVideoEngine> video_ VRL_GUARDED_BY(mutex_);
    // What the assembly installed into this stack; cleared by the teardown
    // once the call manager is destroyed.
    std::shared_ptr<StackInstalls> installs_ VRL_GUARDED_BY(mutex_);
    ScreenShareInviterPolicy inviters_;
    // Owner's thread only (ready and the destructor).
    VRLThread teardownThread_;
};
