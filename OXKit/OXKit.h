#pragma once
// The object an application makes first and keeps while it communicates. It
// assembles one client stack (transport facade, audio, video and data
// engines, call manager), installs this library's media back-ends into it,
// registers it with the service and hands out the login, call and device
// managers.
//
// Threads. The kit owns no thread, queue, timer or lock: each operation runs
// on the caller's thread, meant to be one thread at a time, and the parts it
// calls guard their own state. onResumeApplication is the exception: any
// number of threads and kits may call it at once. Results arrive on other
// threads (the uploadLog callback on an HTTP worker, the login callback
// where the login manager calls it; delegates of the call manager on engine
// and socket threads), so callbacks must be thread-safe.
//
// Errors. Guarded operations throw the text kNotRegistered (a const char*)
// before registration; setUIApplication throws kNullUIApplication for an
// empty proxy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OXKit/OXLivePushPort.h"

class KitDeviceCallManager;
class KitDevices;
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

    // A new unregistered facade, engines and call manager, with the back-ends.
    OXKit();
    // Takes over `facade` (the caller's pointer is empty afterwards); a facade
    // registered with an environment may set the fallback relays.
    explicit OXKit(std::shared_ptr<VRLSdwan>& facade);
    // Only what `factory` makes (a VRLCallManager with facade and engines);
    // installs no back-end.
    explicit OXKit(const CallManagerFactory& factory);
    virtual ~OXKit();
    OXKit(const OXKit&) = delete;
    OXKit& operator=(const OXKit&) = delete;

    virtual std::shared_ptr<VRLLoginManager> getLoginManager() const;
    virtual std::shared_ptr<VRLCallManagerProtocol> getCallManager() const;
    virtual std::shared_ptr<VRLDeviceManager> getDeviceManager() const;
    // A new live-push manager on every call; the kit keeps the last one.
    // Empty (with a warning) while no live-push factory is installed.
    virtual std::shared_ptr<OXLivePushManager> getLivePushMgr();
    virtual void setUIApplication(std::shared_ptr<VRLUIApplication> app);
    virtual std::shared_ptr<VRLUIApplication> getUIApplication() const;
    virtual void setLoginDebug(bool) {}
    virtual std::string sdkVersion() const { return kVersion; }
    virtual std::string appID() const;
    // `dataDir` gets a trailing "/" when it lacks one.
    virtual void registerWithOption(const std::string& appId, const std::string& secret, const std::string& env,
                                    const std::string& dataDir);
    // `rid` is the registration id; the callback is not called when the
    // facade has no login manager.
    virtual void loginDirect(int64_t rid, const std::string& accountId, LoginCallback callback);
    virtual bool isUsingDemoAppID() const;
    virtual bool flushLog();
    virtual std::string recentLogs() const { return std::string(); }
    // Closes the open log files; deletes nothing.
    virtual bool clearLogs();
    virtual bool enableConsoleLog() { return false; }
    // No microphone or speaker from the next call on, echo cancelling and
    // noise suppression off.
    virtual void disableAudio();
    // Uploads the file at `path`; `callback` gets the status exactly once, on
    // an HTTP worker thread. Reports left by earlier calls are posted too.
    virtual void uploadLog(const std::string& path, std::function<void(int)> callback, int connectTimeoutMs,
                           int readWriteTimeoutMs, bool crash);
    // After a wake-up or a return to the foreground.
    virtual void onResumeApplication();
    virtual void setLogStdoutLevel(int level);

    std::weak_ptr<VRLExternalAudioFilter> getExternalAudioFilter() const;
    void setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter);
    void setScreenShareOpened(bool opened, uint64_t uid);
    void setAudioDeviceType(AudioDeviceType) {}

    // Replaces the live-push factory (tests bring a fake one).
    void setLivePushFactory(OXLivePushFactory factory) { livePushFactory_ = std::move(factory); }
    bool hasLivePushFactory() const { return static_cast<bool>(livePushFactory_); }

private:
    void checkRegisteredOrThrow() const;
    // The call manager as the production class (null from a factory that
    // made another one) and its facade.
    std::shared_ptr<VRLCallManager> manager() const;
    std::shared_ptr<VRLSdwan> facade() const;
    void build(std::shared_ptr<VRLSdwan> facade);

    std::shared_ptr<VRLCallManagerProtocol> callManager_;
    std::shared_ptr<OXLivePushManager> livePush_;
    std::unique_ptr<KitDevices> devices_;
    std::shared_ptr<KitDeviceCallManager> deviceCallManager_;
    std::shared_ptr<SystemMonitor> systemMonitor_;
    OXLivePushFactory livePushFactory_ = defaultLivePushFactory();
};

// Stores the FFmpeg decoder, encoder and camera-capture factories into `engine`.
void setFFMpegCodecAsDefImpl(const std::shared_ptr<VRLVideoEngine>& engine);
