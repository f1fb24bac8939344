#include "OXKit/OXKit.h"

#include <chrono>
#include <utility>
#include <vector>

#include "OXKit/assembly/KitDevicePorts.h"
#include "OXKit/assembly/KitDevices.h"
#include "OXKit/assembly/OXKitFallbackRelays.h"
#include "OXKit/OXKitResume.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/base/FFmpegLogBridge.h"
#include "OXKit/ffmpeg_native/FFMpegExternalAudioStream.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/Ports/VRLCallVideoEngineAdapter.h"
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLKit/DeviceUtil/SystemMonitor.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLKitResultCodes.h"

namespace {

// Decoded and captured frames are delivered as planar YUV 4:2:0.
constexpr int kOutputPixelFormat = 0;
constexpr const char* kCrashTag = "crash";
// How long the kit's destructor waits for the call manager's teardown (a
// call's clean-up and the device threads, each of which the manager waits up
// to a minute for) to end.
constexpr auto kTeardownWait = std::chrono::seconds(90);

std::shared_ptr<VRLAudioEngine> audioEngineOf(const std::shared_ptr<VRLCallManager>& cm) {
    const auto adapter = cm ? std::dynamic_pointer_cast<VRLCallAudioEngineAdapter>(cm->getAudioEngine()) : nullptr;
    return adapter ? adapter->engine() : nullptr;
}

std::shared_ptr<VRLVideoEngine> videoEngineOf(const std::shared_ptr<VRLCallManager>& cm) {
    const auto adapter = cm ? std::dynamic_pointer_cast<VRLCallVideoEngineAdapter>(cm->getVideoEngine()) : nullptr;
    return adapter ? adapter->engine() : nullptr;
}

// The back-end installation: process-wide audio back-end, codec and camera
// factories, frame formats, and the fallback relays the facade's
// environment names.
void afterCallMgrCtor(const std::shared_ptr<VRLSdwan>& facade, const std::shared_ptr<VRLAudioEngine>& audio,
                      const std::shared_ptr<VRLVideoEngine>& video) {
    SDLAudioInit();
    const OXAudioDeviceCImpl sdl = getSDLOXAudioDeviceCImpl();
    setOXAudioDeviceCImpl(&sdl);
    setFFMpegCodecAsDefImpl(video);
    audio->externalStreamFactory = FFMpegExternalAudioStreamImplFactory;
    const int formats[] = {kOutputPixelFormat};
    setForceOutputPixelFormat(formats, 1);
    FFmpegVideoCaptureSetForceOutputPixelFormat(kOutputPixelFormat);
    // No virtual-background library is part of the build: the engine uses
    // its do-nothing manager.
    video->m_virtualBackgroundFactory = nullptr;
    const std::string env = facade->registeredOption().env;
    if (auto relays = OXKitFallbackRelays::forEnvironment(env)) {
        VRL_LOGI("fallback relays from environment %s: %zu", env.c_str(), relays->size());
        VRLSdwan::setFallbackUdpRelays(*relays);
    }
}

}  // namespace

void setFFMpegCodecAsDefImpl(const std::shared_ptr<VRLVideoEngine>& engine) {
    if (!engine) return;
    engine->m_decoderImplFactory = FFmpegVideoDecoderImplFactory;
    engine->m_encoderImplFactory = FFmpegVideoEncoderImplFactory;
    engine->m_captureImplFactory = FFmpegVideoCaptureImplFactory;
}

OXKit::OXKit() { build(VRLSdwan::createWithEnv(VRLOption::optionWithAppID(""), "")); }

OXKit::OXKit(std::shared_ptr<VRLSdwan>& facade) {
    build(std::move(facade));
    facade.reset();
    systemMonitor_ = SystemMonitor::getInstance();
}

OXKit::OXKit(const CallManagerFactory& factory) : callManager_(factory()) {}

void OXKit::build(std::shared_ptr<VRLSdwan> facade) {
    const auto audio = VRLAudioEngine::init();
    const auto video = VRLVideoEngine::init();
    const auto data = VRLDataEngine::init();
    const auto cm = VRLCallManager::createWithSdwan(facade, std::make_shared<VRLCallAudioEngineAdapter>(audio),
                                                    std::make_shared<VRLCallVideoEngineAdapter>(video), data);
    // Lip sync reads the audio engine's sequences; the call manager's audio
    // port does not give them, so the engine itself is linked.
    video->setAudioEngine(audio);
    callManager_ = cm;
    deviceCallManager_ = std::make_shared<KitDeviceCallManager>(cm, audio, video);
    set_ffmpeg_log_handle();
    afterCallMgrCtor(facade, audio, video);
    // Without the engine's answer the screen capture assumes software
    // encoding and halves its frame rate once more.
    ScreenCaptureImpl::SetHardwareEncodeQuery(
        [](int category) { return VRLVideoEngine::IsSupportHWEncode(static_cast<VideoCodecCategory>(category)); });
}

OXKit::~OXKit() {
    VRL_LOGI("OXKit dtor starting for %p", static_cast<const void*>(this));
    if (const auto cm = manager()) {
        // A facade that never registered has no login or signal manager to
        // close; its workers end with it.
        const auto s = cm->getSdwan();
        if (s && !s->appID().empty()) cm->close();
        cm->destory();
        // With a call's clean-up still queued, the teardown goes on on the
        // manager's queue: the kit waits for it, or the process could exit
        // while that clean-up closes the media session and its relay socket
        // and the device threads still run.
        if (!cm->waitUntilDestroyed(kTeardownWait)) VRL_LOGW("call manager teardown still running as the kit closes");
    }
    VRL_LOGI("OXKit dtor finished for %p", static_cast<const void*>(this));
}

std::shared_ptr<VRLCallManager> OXKit::manager() const { return std::dynamic_pointer_cast<VRLCallManager>(callManager_); }

std::shared_ptr<VRLSdwan> OXKit::facade() const {
    const auto cm = manager();
    return cm ? cm->getSdwan() : nullptr;
}

void OXKit::checkRegisteredOrThrow() const {
    const auto s = facade();
    if (!s || s->appID().empty()) throw kNotRegistered;
}

std::shared_ptr<VRLLoginManager> OXKit::getLoginManager() const {
    checkRegisteredOrThrow();
    return facade()->loginManager;
}

std::shared_ptr<VRLCallManagerProtocol> OXKit::getCallManager() const {
    checkRegisteredOrThrow();
    const auto signals = facade()->signalManager;
    if (!signals || !signals->is_inited()) VRL_LOGW("User hasn't login. Please login first");
    return callManager_;
}

std::shared_ptr<VRLDeviceManager> OXKit::getDeviceManager() const {
    checkRegisteredOrThrow();
    vrl::LockGuard lk(registrationMutex_);
    return devices_ ? std::shared_ptr<VRLDeviceManager>(devices_->manager()) : nullptr;
}

std::shared_ptr<OXLivePushManager> OXKit::getLivePushMgr() {
    // The factory reads both managers; without one the guard still applies.
    getCallManager();
    getDeviceManager();
    if (!livePushFactory_) {
        VRL_LOGW("no live-push manager in this build");
        return nullptr;
    }
    livePush_ = livePushFactory_(*this);
    return livePush_;
}

void OXKit::setUIApplication(std::shared_ptr<VRLUIApplication> app) {
    if (!app) {
        VRL_LOGE("Cannot set uiApplication to nullptr");
        throw kNullUIApplication;
    }
    if (const auto s = facade()) std::atomic_store(&s->uiApp, std::move(app));
}

std::shared_ptr<VRLUIApplication> OXKit::getUIApplication() const {
    const auto s = facade();
    return s ? std::atomic_load(&s->uiApp) : nullptr;
}

std::string OXKit::appID() const {
    const auto s = facade();
    return s ? s->appID() : std::string();
}

bool OXKit::isUsingDemoAppID() const {
    const auto s = facade();
    return s && s->isUsingDemoAppID();
}

void OXKit::registerWithOption(const std::string& appId, const std::string& secret, const std::string& env,
                               const std::string& dataDir) {
    VRLOption option = VRLOption::optionWithAppIDAndSecret(appId, secret);
    if (!env.empty()) option.env = env;
    // Components join "dir + name": the directory must end in "/".
    std::string dir = dataDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    const auto cm = manager();
    if (!cm) return;
    const auto s = cm->getSdwan();
    if (!s) return;
    // One registration at a time: a second caller returns only once the
    // first is complete, and is then refused. A second registration would
    // build a second device manager and register the call manager's signal
    // handlers again.
    vrl::LockGuard lk(registrationMutex_);
    if (kitRegistered_) {
        VRL_LOGW("OXKit has already registered, cannot register again!");
        return;
    }
    kitRegistered_ = true;
    s->registerWithOption(option, dir);
    const auto audio = audioEngineOf(cm);
    const auto video = videoEngineOf(cm);
    if (!deviceCallManager_) deviceCallManager_ = std::make_shared<KitDeviceCallManager>(cm, audio, video);

    auto devices = std::make_unique<KitDevices>(dir);
    devices->manager()->setCallManager(deviceCallManager_);
    if (audio) devices->attachAudioEngine(*audio);
    if (video) video->m_deviceManager = devices->manager();
    devices_ = std::move(devices);

    cm->registerSignalHandler();
    // Kit settings the service asked to keep apply to every later session.
    cm->initSDKCustomSignalConfig();
    systemMonitor_ = SystemMonitor::getInstance();
    VRL_LOGI("VRLCallManager::VRLCallManager this: %p", static_cast<const void*>(cm.get()));
}

void OXKit::loginDirect(int64_t rid, const std::string& accountId, LoginCallback callback) {
    if (!getLoginManager()) return;
    getLoginManager()->loginDirect(rid, accountId, std::move(callback));
}

bool OXKit::flushLog() {
    flush_fn_log();
    return true;
}

bool OXKit::clearLogs() {
    close_fn_log_file();
    return false;
}

void OXKit::disableAudio() {
    checkRegisteredOrThrow();
    const auto engine = audioEngineOf(manager());
    if (!engine) return;
    engine->deviceTable = getNoopImpl();
    OXDefAudioFilterConfig config = engine->getDefaultAudioFilterConfig();
    config.aec = false;
    config.denoiseLevel = -1;
    engine->setDefaultAudioFilterConfig(config);
}

void OXKit::uploadLog(const std::string& path, std::function<void(int)> callback, int connectTimeoutMs,
                      int readWriteTimeoutMs, bool crash) {
    checkRegisteredOrThrow();
    std::vector<std::string> tags;
    if (crash) tags.emplace_back(kCrashTag);
    const auto login = getLoginManager();
    const auto s = facade();
    if (!login || !s->httpApi) {
        if (callback) callback(VRL_RESULT_NOT_REGISTERED);
        return;
    }
    s->httpApi->apiUploadFile(
        login->activeAccount(), path, tags,
        [callback = std::move(callback)](std::shared_ptr<nlohmann::json>, int status, HttpResult, int) {
            if (callback) callback(status);
        },
        connectTimeoutMs, readWriteTimeoutMs);
    manager()->reportHistoryCallDataToServer();
}

void OXKit::onResumeApplication() {
    const auto s = facade();
    if (!s || s->appID().empty()) return;
    const int64_t steady = vrl::KitClock::steadyMs();
    if (!OXKitResume::claim(steady)) return;
    const int64_t kitNow = vrl::KitClock::wallMs();
    const int64_t measured = vrl::KitClock::measureSteadyMinusWallMs();
    OXKitResume::recalibrate(measured, steady, steady - measured, kitNow);
    VRL_LOGI("refreshToken by power resume");
    if (s->loginManager) s->loginManager->refreshToken();
    s->resetUdpSignalChannelIfBackground();
}

void OXKit::setLogStdoutLevel(int level) { setStdoutLevel(level); }

std::weak_ptr<VRLExternalAudioFilter> OXKit::getExternalAudioFilter() const {
    checkRegisteredOrThrow();
    return audioEngineOf(manager());
}

void OXKit::setExternalAudioFilter(std::weak_ptr<VRLExternalAudioFilter> filter) {
    checkRegisteredOrThrow();
    if (const auto engine = audioEngineOf(manager())) engine->setExternalAudioFilter(std::move(filter));
}

void OXKit::setScreenShareOpened(bool opened, uint64_t uid) {
    checkRegisteredOrThrow();
    if (const auto engine = audioEngineOf(manager())) engine->setScreenShareOpened(opened, uid);
}
