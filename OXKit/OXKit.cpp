#include "OXKit/OXKit.h"

#include <chrono>
#include <utility>
#include <vector>

#include "OXKit/OXKitResume.h"
#include "OXKit/assembly/KitConversionReports.h"
#include "OXKit/assembly/KitDevicePorts.h"
#include "OXKit/assembly/KitDevices.h"
#include "OXKit/assembly/StackAssembly.h"
#include "OXKit/assembly/StackInstalls.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/DeviceUtil/SystemMonitor.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLKitResultCodes.h"

namespace {

// The name of the kit's stack in the assembly's records.
constexpr const char* kStackName = "kit";
constexpr const char* kCrashTag = "crash";
// How long the kit's destructor waits for the call manager's teardown (a
// call's clean-up and the device threads, each of which the manager waits up
// to a minute for) to end.
constexpr auto kTeardownWait = std::chrono::seconds(90);

std::shared_ptr<VRLAudioEngine> audioEngineOf(const std::shared_ptr<VRLCallManager>& cm) {
    return cm ? cm->getAudioEngine() : nullptr;
}

}  // namespace

void setFFMpegCodecAsDefImpl(const std::shared_ptr<VRLVideoEngine>& engine) {
    StackAssembly::applicationCodecs(engine);
}

OXKit::OXKit() : installs_(std::make_unique<StackInstalls>(kStackName)) {
    build(VRLSdwan::createWithEnv(VRLOption::optionWithAppID(""), ""));
}

OXKit::OXKit(std::shared_ptr<VRLSdwan>& facade) : installs_(std::make_unique<StackInstalls>(kStackName)) {
    build(std::move(facade));
    facade.reset();
    StackAssembly::holdSystemMonitor(*installs_, systemMonitor_);
}

OXKit::OXKit(const CallManagerFactory& factory)
    : callManager_(factory()), installs_(std::make_unique<StackInstalls>(kStackName)) {}

void OXKit::build(std::shared_ptr<VRLSdwan> facade) {
    const StackAssembly::KitStack stack = StackAssembly::buildKit(*installs_, facade);
    callManager_ = stack.callManager;
    deviceCallManager_ = stack.deviceCallManager;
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
    // Nothing of the stack runs any more: what its assembly installed goes
    // (the process-wide back-ends once no other stack holds them).
    installs_->clear();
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

std::shared_ptr<CorLiveRoomMgr> OXKit::getLivePushMgr() {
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
    devices_ = StackAssembly::registerKit(*installs_, cm, deviceCallManager_, dir);
    StackAssembly::holdSystemMonitor(*installs_, systemMonitor_);
    conversionReports_ = StackAssembly::reportConversions(*installs_, cm, s);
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
