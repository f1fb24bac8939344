#pragma once
// The object an application makes first and keeps while it communicates. It
// assembles one client stack (transport facade, audio, video and data
// engines, call manager), installs this library's media back-ends into it,
// registers it with the service and hands out the login, call and device
// managers.
//
// Threads. The kit owns no thread, queue or timer: each operation runs on
// the caller's thread, meant to be one thread at a time, and the parts it
// calls guard their own state. onResumeApplication is the exception: any
// number of threads and kits may call it at once. Registration holds the
// kit's one lock, so a caller that registers (or asks for the device
// manager) while another thread registers waits for that registration to
// finish. Results arrive on other threads (the uploadLog callback on an
// HTTP worker, the login callback where the login manager calls it;
// delegates of the call manager on its queue, the kit's main strand and
// socket threads), so callbacks must be thread-safe.
//
// Errors. Guarded operations (marked "guarded" below) throw the text
// kNotRegistered (a const char*) before registration; setUIApplication
// throws kNullUIApplication for an empty proxy. Nothing else throws.
//
// Ownership. The managers it hands out are shared: the kit keeps its own
// reference, and a copy the application keeps stays valid after the kit is
// gone, but the call manager has been torn down by then and its operations
// answer neutral values (0, false, empty).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OXKit/OXLivePushPort.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class KitConversionReports;
class KitDeviceCallManager;
class KitDevices;
class StackInstalls;
class SystemMonitor;
class VRLCallManager;
class VRLCallManagerProtocol;
class VRLDeviceManager;
class VRLExternalAudioFilter;
class VRLLoginManager;
class VRLSdwan;
class VRLUIApplication;
class VRLVideoEngine;

class OXKit {
public:
    static constexpr const char* kNotRegistered =
        "Please call OXKit::registerWithOption before any other member function";
    static constexpr const char* kNullUIApplication = "UIApplication to set should not be nullptr";
    // The kit's own version text (the device facts carry the SDK's).
    static constexpr const char* kVersion = "0.1.0";

    enum AudioDeviceType { AudioDeviceDefault = 0 };
    using CallManagerFactory = std::function<std::shared_ptr<VRLCallManagerProtocol>()>;
    using LoginCallback = std::function<void(int)>;

    // A new unregistered facade, engines and call manager, with the back-ends
    // (SDL audio, FFmpeg codecs and camera) installed process-wide.
    OXKit();
    // Takes over `facade` (the caller's pointer is empty afterwards); a facade
    // registered with an environment may set the fallback relays.
    explicit OXKit(std::shared_ptr<VRLSdwan>& facade);
    // Only what `factory` makes (a VRLCallManager with facade and engines);
    // installs no back-end. A factory that makes another kind of manager
    // gives a kit whose guarded operations always throw.
    explicit OXKit(const CallManagerFactory& factory);
    // Closes and tears down the call manager (hanging up a running call, its
    // media session, engines and device threads) and waits up to 90 s for the
    // teardown, so that nothing the kit started runs after it. Destroy it on
    // an application thread, never inside one of the kit's callbacks.
    virtual ~OXKit();
    OXKit(const OXKit&) = delete;
    OXKit& operator=(const OXKit&) = delete;

    // Guarded. The facade's login manager (null only when the facade has none).
    virtual std::shared_ptr<VRLLoginManager> getLoginManager() const;
    // Guarded. The call manager; before the user has logged in it is handed
    // out with a warning in the log (calls need a logged-in user).
    virtual std::shared_ptr<VRLCallManagerProtocol> getCallManager() const;
    // Guarded. The device manager made at registration, linked with the call
    // manager's engines.
    virtual std::shared_ptr<VRLDeviceManager> getDeviceManager() const;
    // Guarded. A new live-push manager on every call (getCorLiveMgr); the kit
    // keeps the last one, the caller shares it. Empty (with a warning) while
    // no live-push factory is installed.
    virtual std::shared_ptr<CorLiveRoomMgr> getLivePushMgr();
    // Shares `app` with the facade (any thread; read atomically). Throws
    // kNullUIApplication for an empty pointer; does nothing without a facade.
    virtual void setUIApplication(std::shared_ptr<VRLUIApplication> app);
    // The proxy last set, or null.
    virtual std::shared_ptr<VRLUIApplication> getUIApplication() const;
    // Does nothing (kept for the API).
    virtual void setLoginDebug(bool) {}
    virtual std::string sdkVersion() const { return kVersion; }
    // The registered application id; empty before registration.
    virtual std::string appID() const;
    // Registers the facade (the logger's and the kit's files go to `dataDir`,
    // which gets a trailing "/" when it lacks one), makes the device manager
    // and registers the call manager's signal handlers. Call it once, before
    // anything guarded, on the application's thread. It reports no failure:
    // an empty `appId` registers the demo application id, and a facade that
    // is already registered keeps its first registration (a warning). A
    // second call on the same kit is refused with a warning and changes
    // nothing (the devices and signal handlers of the first stay); made
    // while the first still runs, it returns once the first is complete.
    virtual void registerWithOption(const std::string& appId, const std::string& secret, const std::string& env,
                                    const std::string& dataDir);
    // Guarded. Logs in with registration id `rid` and the application's
    // account name. `callback` gets 0 or the login's failure code (see
    // VRLLoginManager) exactly once, on VRLDispatch's shared queue; it is
    // not called when the facade has no login manager.
    virtual void loginDirect(int64_t rid, const std::string& accountId, LoginCallback callback);
    virtual bool isUsingDemoAppID() const;
    // Writes buffered log records to the file; always true.
    virtual bool flushLog();
    // Does nothing (kept for the API): always empty.
    virtual std::string recentLogs() const { return std::string(); }
    // Closes the open log files and deletes nothing; always false.
    virtual bool clearLogs();
    // Does nothing (kept for the API): always false; see setLogStdoutLevel.
    virtual bool enableConsoleLog() { return false; }
    // Guarded. No microphone or speaker from the next call on, echo
    // cancelling and noise suppression off. There is no way back for this kit.
    virtual void disableAudio();
    // Guarded. Uploads the file at `path` as the logged-in account. `callback`
    // gets exactly once, on an HTTP worker thread, the service's status on
    // success or the HTTP layer's error code on failure (VRLHttpApi); at once
    // on the caller's thread, 400 when the file cannot be opened and -1003
    // (VRL_RESULT_NOT_REGISTERED) without a login manager or REST facade.
    // Call-data reports left by earlier calls are posted too.
    virtual void uploadLog(const std::string& path, std::function<void(int)> callback, int connectTimeoutMs,
                           int readWriteTimeoutMs, bool crash);
    // After a wake-up or a return to the foreground: any thread, any number
    // at once; one of a burst re-aligns the clocks, refreshes the token and
    // resets a background signal channel. Nothing before registration.
    virtual void onResumeApplication();
    // Console log level, process-wide (0: the configured default).
    virtual void setLogStdoutLevel(int level);

    // Guarded. The audio engine as the filter a screen-share stack feeds its
    // echo reference to; the kit owns it, the result is weak.
    std::weak_ptr<VRLExternalAudioFilter> getExternalAudioFilter() const;
    // Guarded. The engine holds `filter` weakly: the caller keeps it alive.
    void setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter);
    // Guarded. Tells the audio engine that user `uid` is sharing its screen.
    void setScreenShareOpened(bool opened, uint64_t uid);
    // Does nothing (kept for the API): the sound server picks the device type.
    void setAudioDeviceType(AudioDeviceType) {}

    // Replaces the live-push factory (tests bring a fake one); not while
    // another thread calls getLivePushMgr.
    void setLivePushFactoryForTesting(OXLivePushFactory factory) { livePushFactory_ = std::move(factory); }
    bool hasLivePushFactory() const { return static_cast<bool>(livePushFactory_); }

private:
    void checkRegisteredOrThrow() const;
    // The call manager as the production class (null from a factory that
    // made another one) and its facade.
    std::shared_ptr<VRLCallManager> manager() const;
    std::shared_ptr<VRLSdwan> facade() const;
    void build(std::shared_ptr<VRLSdwan> facade);

    std::shared_ptr<VRLCallManagerProtocol> callManager_;
    // What the assembly installed into this kit's stack; cleared once the
    // call manager is torn down.
    const std::unique_ptr<StackInstalls> installs_;
    std::shared_ptr<CorLiveRoomMgr> livePush_;
    // Held for the whole of registration.
    mutable vrl::Mutex registrationMutex_;
    std::unique_ptr<KitDevices> devices_ VRL_GUARDED_BY(registrationMutex_);
    // The recorder's conversion reports go out over this kit while it lives.
    std::unique_ptr<KitConversionReports> conversionReports_ VRL_GUARDED_BY(registrationMutex_);
    std::shared_ptr<KitDeviceCallManager> deviceCallManager_;
    std::shared_ptr<SystemMonitor> systemMonitor_;
    OXLivePushFactory livePushFactory_ = defaultLivePushFactory();
    // This kit ran its registration; a later one is refused.
    bool kitRegistered_ VRL_GUARDED_BY(registrationMutex_) = false;
};

// Stores the FFmpeg decoder, encoder and camera-capture factories into `engine`.
void setFFMpegCodecAsDefImpl(const std::shared_ptr<VRLVideoEngine>& engine);
