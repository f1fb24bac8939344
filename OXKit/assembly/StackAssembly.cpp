#include "OXKit/assembly/StackAssembly.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/LiveBroadcast/LiveSystemAudioCapturer.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerUtility.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "OXKit/ScreenShare/ScreenRecordAudioDevice.h"
#include "OXKit/ScreenShare/ScreenRecorderAudioEngine.h"
#include "OXKit/ScreenShare/ScreenRecorderVideoEngine.h"
#include "OXKit/assembly/InstallMark.h"
#include "OXKit/assembly/KitConversionReports.h"
#include "OXKit/assembly/KitDevicePorts.h"
#include "OXKit/assembly/KitDevices.h"
#include "OXKit/assembly/KitVideoPlatform.h"
#include "OXKit/assembly/LiveCallCamera.h"
#include "OXKit/assembly/LiveScreenCapture.h"
#include "OXKit/assembly/OXKitFallbackRelays.h"
#include "OXKit/assembly/OXKitLiveRoomPort.h"
#include "OXKit/assembly/RecorderCallAudio.h"
#include "OXKit/assembly/RecorderKitPorts.h"
#include "OXKit/assembly/SdlAudioStart.h"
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
#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLKit/DeviceUtil/SystemMonitor.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Decoded and captured frames are delivered as planar YUV 4:2:0.
constexpr int kOutputPixelFormat = 0;

// The debug switch that sends a push to a file of the kit's instead of a room.
constexpr const char* kLiveLocalUrlKey = "live_local_url";
constexpr const char* kLocalFilePrefix = "live";
constexpr const char* kLocalFileSuffix = ".flv";

bool sizeOf(const DesktopRect& rect, int& width, int& height) {
    if (rect.is_empty()) return false;
    width = rect.width();
    height = rect.height();
    return true;
}

// The push's own file in the facade's data directory, named by the wall
// clock; empty unless the debug switch asks for it. Without a data
// directory nothing is written (never into the working directory).
std::string localFileFor(const std::shared_ptr<VRLSdwan>& facade) {
    if (!DebugConfig::Instance().GetBool(kLiveLocalUrlKey)) return {};
    const std::string dir = facade ? facade->appDataPath : std::string();
    if (dir.empty()) {
        VRL_LOGW("%s is set but the kit has no data directory: pushing to the room", kLiveLocalUrlKey);
        return {};
    }
    return dir + kLocalFilePrefix + std::to_string(vrl::KitClock::wallMs()) + kLocalFileSuffix;
}

// Each install is one call that sets the slot and records it, so that an
// install cannot go without its record or a record without its install.

// `set` fills a slot of `target`, `holds` tells whether it still holds what
// was set, `clear` empties it; the record holds `target` weakly.
template <typename T, typename Set, typename Holds, typename Clear>
void installInto(StackInstalls& installs, const char* port, const std::shared_ptr<T>& target, Set set, Holds holds,
                 Clear clear) {
    set(*target);
    const std::weak_ptr<T> weak = target;
    installs.record(
        port,
        [weak, holds] {
            const auto t = weak.lock();
            return t && holds(*t);
        },
        [weak, clear] {
            if (const auto t = weak.lock()) clear(*t);
        });
}

// A plain field (a factory, a table) of `target` set to `value`.
template <typename T, typename Field, typename Value>
void installField(StackInstalls& installs, const char* port, const std::shared_ptr<T>& target, Field T::*field,
                  Value value) {
    installInto(
        installs, port, target, [field, value](T& t) { t.*field = value; },
        [field, value](T& t) { return t.*field == value; }, [field](T& t) { t.*field = Field{}; });
}

// A weak link (std::weak_ptr field) of `target` to `to`.
template <typename T, typename Link, typename To>
void installLink(StackInstalls& installs, const char* port, const std::shared_ptr<T>& target, Link T::*field,
                 const std::shared_ptr<To>& to) {
    const std::weak_ptr<To> weakTo = to;
    installInto(
        installs, port, target, [field, &to](T& t) { t.*field = to; },
        [field, weakTo](T& t) {
            const auto linked = weakTo.lock();
            return linked && (t.*field).lock() == linked;
        },
        [field](T& t) { (t.*field).reset(); });
}

// The call manager over the engines' call ports; the video engine's lip sync
// over the audio engine itself (the call port does not give its sequences).
std::shared_ptr<VRLCallManager> callManagerOver(StackInstalls& installs, const std::shared_ptr<VRLSdwan>& facade,
                                                const std::shared_ptr<VRLAudioEngine>& audio,
                                                const std::shared_ptr<VRLVideoEngine>& video,
                                                const std::shared_ptr<VRLDataEngine>& data) {
    const auto audioPort = std::make_shared<VRLCallAudioEngineAdapter>(audio);
    const auto videoPort = std::make_shared<VRLCallVideoEngineAdapter>(video);
    const auto cm = VRLCallManager::createWithSdwan(facade, audioPort, videoPort, data);
    const std::weak_ptr<VRLCallManager> weakCm = cm;
    const std::weak_ptr<VRLCallAudioEngineAdapter> weakAudioPort = audioPort;
    const std::weak_ptr<VRLCallVideoEngineAdapter> weakVideoPort = videoPort;
    // Given to the call manager as it is made; it keeps them for its life.
    installs.record("VRLCallManager::audioEngine", [weakCm, weakAudioPort] {
        const auto m = weakCm.lock();
        const auto port = weakAudioPort.lock();
        return m && port && m->getAudioPort() == port;
    });
    installs.record("VRLCallManager::videoEngine", [weakCm, weakVideoPort] {
        const auto m = weakCm.lock();
        const auto port = weakVideoPort.lock();
        return m && port && m->getVideoPort() == port;
    });
    installInto(
        installs, "VRLVideoEngine::audioPort", video, [&audio](VRLVideoEngine& v) { v.setAudioEngine(audio); },
        [](VRLVideoEngine& v) { return v.audioPort() != nullptr; },
        [](VRLVideoEngine& v) { v.setAudioPort(nullptr); });
    installs.setKey(cm.get());
    return cm;
}

// Back-end installation step 1: the SDL audio device as the process-wide
// back-end (every engine without its own table opens it), SDL's audio started
// over the sound server as it is.
void installAudioBackEnd(StackInstalls& installs) {
    const OXAudioDeviceCImpl before = *getInstalledOXAudioDeviceCImpl();
    installs.recordProcessWide(
        "OXAudioDeviceCImpl::installed",
        [] {
            SdlAudioStart::run(*PulseAudioPort::shared());
            const OXAudioDeviceCImpl sdl = getSDLOXAudioDeviceCImpl();
            setOXAudioDeviceCImpl(&sdl);
        },
        [] { return getInstalledOXAudioDeviceCImpl()->Create == getSDLOXAudioDeviceCImpl().Create; },
        // The table as it was (all empty before any install, which
        // setOXAudioDeviceCImpl would refuse).
        [before] { *getInstalledOXAudioDeviceCImpl() = before; });
}

// Back-end installation step 3.
void installExternalAudio(StackInstalls& installs, const std::shared_ptr<VRLAudioEngine>& audio) {
    installField(installs, "VRLAudioEngine::externalStreamFactory", audio, &VRLAudioEngine::externalStreamFactory,
                 FFMpegExternalAudioStreamImplFactory);
}

// Back-end installation steps 4 and 5: the frame format of decoded and of
// captured images.
void installFrameFormats(StackInstalls& installs) {
    const std::vector<int> decoderBefore = vrl::decoder::forcedOutputFormats();
    const int captureBefore = FFmpegVideoCaptureForceOutputPixelFormat();
    installs.recordProcessWide(
        "FFmpegVideoDecoderImpl::forcedOutputFormats",
        [] {
            const int formats[] = {kOutputPixelFormat};
            setForceOutputPixelFormat(formats, 1);
        },
        [] { return vrl::decoder::forcedOutputFormats() == std::vector<int>{kOutputPixelFormat}; },
        [decoderBefore] {
            setForceOutputPixelFormat(decoderBefore.data(), static_cast<int>(decoderBefore.size()));
        });
    installs.recordProcessWide(
        "FFmpegVideoCaptureNativeImpl::forcedOutputFormat",
        [] { FFmpegVideoCaptureSetForceOutputPixelFormat(kOutputPixelFormat); },
        [] { return FFmpegVideoCaptureForceOutputPixelFormat() == kOutputPixelFormat; },
        [captureBefore] { FFmpegVideoCaptureSetForceOutputPixelFormat(captureBefore); });
}

// Back-end installation step 6. No virtual-background library is part of
// the build: the engine uses its do-nothing manager.
void installVirtualBackground(StackInstalls& installs, const std::shared_ptr<VRLVideoEngine>& video) {
    installField(installs, "VRLVideoEngine::m_virtualBackgroundFactory", video,
                 &VRLVideoEngine::m_virtualBackgroundFactory, VRLVideoEngine::VirtualBackgroundFactory{nullptr});
}

// The video engine's platform hooks: the display kept awake while its video
// runs, the power settings, the camera check. Each hook is told apart from
// one put there by someone else by its own mark.
void installVideoPlatform(StackInstalls& installs, const std::shared_ptr<VRLVideoEngine>& video) {
    VRLVideoEnginePlatform hooks = KitVideoPlatform::hooksFor(video);
    const auto installHook = [&installs, &video](const char* port, auto VRLVideoEnginePlatform::*hook, auto fn) {
        const auto mark = std::make_shared<InstallMark>();
        installInto(
            installs, port, video, [&](VRLVideoEngine& v) { v.platform.*hook = mark->wrap(std::move(fn)); },
            [mark, hook](VRLVideoEngine& v) { return v.platform.*hook && mark->held(); },
            [hook](VRLVideoEngine& v) { v.platform.*hook = nullptr; });
    };
    installHook("VRLVideoEngine::platform.keepScreenOn", &VRLVideoEnginePlatform::keepScreenOn,
                std::move(hooks.keepScreenOn));
    installHook("VRLVideoEngine::platform.highPerformance", &VRLVideoEnginePlatform::highPerformance,
                std::move(hooks.highPerformance));
    installHook("VRLVideoEngine::platform.allowScreenSaver", &VRLVideoEnginePlatform::allowScreenSaver,
                std::move(hooks.allowScreenSaver));
    installHook("VRLVideoEngine::platform.hasFreeCamera", &VRLVideoEnginePlatform::hasFreeCamera,
                std::move(hooks.hasFreeCamera));
}

// Back-end installation step 7: a facade registered with "prod" or a relay
// host's name brings its fallback relays (process-wide; a later kit's
// replace them).
void installFallbackRelays(StackInstalls& installs, const VRLSdwan& facade) {
    const std::string env = facade.registeredOption().env;
    const auto relays = OXKitFallbackRelays::forEnvironment(env);
    if (!relays) return;
    VRL_LOGI("fallback relays from environment %s: %zu", env.c_str(), relays->size());
    const std::vector<std::string> before = VRLSdwan::fallbackUdpRelays();
    const std::vector<std::string> mine = *relays;
    installs.recordProcessWide(
        "VRLSdwan::fallbackUdpRelays", [mine] { VRLSdwan::setFallbackUdpRelays(mine); },
        [mine] { return VRLSdwan::fallbackUdpRelays() == mine; },
        [before, mine] {
            // A list set since by someone else stays.
            if (VRLSdwan::fallbackUdpRelays() == mine) VRLSdwan::setFallbackUdpRelays(before);
        });
}

// Without the engine's answer the screen capture assumes software encoding
// and halves its frame rate once more.
void installHardwareEncodeAnswer(StackInstalls& installs) {
    static InstallMark mark;
    installs.recordProcessWide(
        "ScreenCaptureImpl::hardwareEncodeQuery",
        [] {
            ScreenCaptureImpl::SetHardwareEncodeQuery(mark.wrap([](int category) {
                return VRLVideoEngine::IsSupportHWEncode(static_cast<VideoCodecCategory>(category));
            }));
        },
        // The screen capture has no answer before a stack gives one.
        [] { return mark.held(); }, [] { ScreenCaptureImpl::SetHardwareEncodeQuery(nullptr); });
}

void installFFmpegLog(StackInstalls& installs) {
    const bool before = ffmpeg_log_handle_installed();
    installs.recordProcessWide(
        "FFmpegLogBridge::callback", [] { set_ffmpeg_log_handle(); }, [] { return ffmpeg_log_handle_installed(); },
        [before] {
            if (!before) reset_ffmpeg_log_handle();
        });
}

}  // namespace

void StackAssembly::applicationCodecs(const std::shared_ptr<VRLVideoEngine>& engine) {
    if (!engine) return;
    engine->m_decoderImplFactory = FFmpegVideoDecoderImplFactory;
    engine->m_encoderImplFactory = FFmpegVideoEncoderImplFactory;
    engine->m_captureImplFactory = FFmpegVideoCaptureImplFactory;
}

void StackAssembly::videoCodecs(StackInstalls& installs, const std::shared_ptr<VRLVideoEngine>& engine, bool camera) {
    if (!engine) return;
    installField(installs, "VRLVideoEngine::m_decoderImplFactory", engine, &VRLVideoEngine::m_decoderImplFactory,
                 FFmpegVideoDecoderImplFactory);
    installField(installs, "VRLVideoEngine::m_encoderImplFactory", engine, &VRLVideoEngine::m_encoderImplFactory,
                 FFmpegVideoEncoderImplFactory);
    if (camera) {
        installField(installs, "VRLVideoEngine::m_captureImplFactory", engine, &VRLVideoEngine::m_captureImplFactory,
                     FFmpegVideoCaptureImplFactory);
    } else {
        installs.leaveOut("VRLVideoEngine::m_captureImplFactory", "the screen is this engine's video");
    }
}

StackAssembly::KitStack StackAssembly::buildKit(StackInstalls& installs, const std::shared_ptr<VRLSdwan>& facade) {
    KitStack stack;
    stack.audio = VRLAudioEngine::init();
    stack.video = VRLVideoEngine::init();
    const auto data = VRLDataEngine::init();
    stack.callManager = callManagerOver(installs, facade, stack.audio, stack.video, data);
    stack.deviceCallManager = std::make_shared<KitDeviceCallManager>(stack.callManager, stack.audio, stack.video);
    installFFmpegLog(installs);
    installAudioBackEnd(installs);
    videoCodecs(installs, stack.video, true);
    installExternalAudio(installs, stack.audio);
    installFrameFormats(installs);
    installVirtualBackground(installs, stack.video);
    installVideoPlatform(installs, stack.video);
    installFallbackRelays(installs, *facade);
    installHardwareEncodeAnswer(installs);
    // The kit's engine opens the process-wide back-end.
    installs.leaveOut("VRLAudioEngine::deviceTable", "the kit's engine opens the process-wide audio back-end");
    // The facade's registration installs its service factory's proxy.
    installs.leaveOut("VRLSdwan::uiApp", "the facade's registration installs its service factory's proxy");
    return stack;
}

std::unique_ptr<KitDevices> StackAssembly::registerKit(StackInstalls& installs,
                                                       const std::shared_ptr<VRLCallManager>& callManager,
                                                       std::shared_ptr<KitDeviceCallManager>& deviceCallManager,
                                                       const std::string& dataDir) {
    const auto audio = callManager->getAudioEngine();
    const auto video = callManager->getVideoEngine();
    if (!deviceCallManager) deviceCallManager = std::make_shared<KitDeviceCallManager>(callManager, audio, video);
    installs.setKey(callManager.get());

    auto devices = std::make_unique<KitDevices>(dataDir);
    const std::shared_ptr<FFmpegCameraCatalog> catalog = devices->cameraCatalog();
    const std::weak_ptr<FFmpegCameraCatalog> weakCatalog = catalog;
    installs.record(
        "FFmpegVideoCaptureNativeImpl::cameraCatalog",
        [weakCatalog] {
            const auto c = weakCatalog.lock();
            return c && FFmpegVideoCaptureCameraCatalog() == c;
        },
        [weakCatalog] {
            if (const auto c = weakCatalog.lock()) FFmpegVideoCaptureClearCameraCatalog(c.get());
        });

    const std::shared_ptr<VRLDeviceManagerImpl>& manager = devices->manager();
    const std::weak_ptr<KitDeviceCallManager> weakPort = deviceCallManager;
    installInto(
        installs, "VRLDeviceManagerImpl::callManager", manager,
        [&deviceCallManager](VRLDeviceManagerImpl& m) { m.setCallManager(deviceCallManager); },
        [weakPort](VRLDeviceManagerImpl& m) {
            const auto p = weakPort.lock();
            return p && m.callManagerPort() == p;
        },
        [](VRLDeviceManagerImpl& m) { m.setCallManager(nullptr); });
    if (audio) {
        installLink(installs, "VRLAudioEngine::deviceManager", audio, &VRLAudioEngine::deviceManager, manager);
        installLink(installs, "VRLAudioEngine::micVolumePort", audio, &VRLAudioEngine::micVolumePort,
                    manager->micVolumePort());
    }
    if (video) installLink(installs, "VRLVideoEngine::m_deviceManager", video, &VRLVideoEngine::m_deviceManager, manager);

    callManager->registerSignalHandler();
    // Kit settings the service asked to keep apply to every later session.
    callManager->initSDKCustomSignalConfig();
    return devices;
}

void StackAssembly::holdSystemMonitor(StackInstalls& installs, std::shared_ptr<SystemMonitor>& field) {
    field = SystemMonitor::getInstance();
    std::shared_ptr<SystemMonitor>* const slot = &field;
    // The field is the kit's, which clears its installs before its fields go.
    installs.record("SystemMonitor::instance", [slot] { return *slot && *slot == SystemMonitor::getInstance(); });
}

std::unique_ptr<KitConversionReports> StackAssembly::reportConversions(StackInstalls& installs,
                                                                       const std::shared_ptr<VRLCallManager>& callManager,
                                                                       const std::shared_ptr<VRLSdwan>& facade) {
    auto reports = std::make_unique<KitConversionReports>(std::make_shared<OXKitLiveRoomPort>(callManager, facade));
    const void* const owner = reports.get();
    // The object is the kit's, which clears its installs before its fields
    // go; its own destructor takes the reporter out.
    installs.record("RecorderManagerUtility::reporter",
                    [owner] { return RecorderManagerUtility::reporterOwner() == owner; });
    return reports;
}

StackAssembly::ShareStack StackAssembly::buildShare(StackInstalls& installs, const void* share,
                                                    const std::shared_ptr<VRLSdwan>& facade, const std::string& dataDir,
                                                    const std::string& windowTitle) {
    ShareStack stack;
    VRL_LOGI("initialize audio engine - this: %p", share);
    stack.devices = VRLDeviceManagerImpl::create(dataDir);
    stack.audio = ScreenRecorderAudioEngine::init();
    const std::shared_ptr<VRLAudioEngine> audio = stack.audio;
    installLink(installs, "VRLAudioEngine::deviceManager", audio, &VRLAudioEngine::deviceManager, stack.devices);
    installField(installs, "VRLAudioEngine::deviceTable", audio, &VRLAudioEngine::deviceTable,
                 getScreenRecordAudioDeviceCImpl());
    stack.audio->setMute(true);

    VRL_LOGI("initialize video engine - this: %p", share);
    stack.video = ScreenRecorderVideoEngine::init();
    const std::shared_ptr<VRLVideoEngine> video = stack.video;
    installLink(installs, "VRLVideoEngine::m_deviceManager", video, &VRLVideoEngine::m_deviceManager, stack.devices);
    stack.video->setWindowTitle(windowTitle);
    installVideoPlatform(installs, video);

    stack.callManager = callManagerOver(installs, facade, stack.audio, stack.video, nullptr);
    installs.leaveOut("VRLAudioEngine::externalStreamFactory", "the share's sound is the machine's, not a stream");
    installs.leaveOut("VRLAudioEngine::micVolumePort", "the share has no microphone to level");
    installs.leaveOut("VRLVideoEngine::m_virtualBackgroundFactory", "the share sends the screen as it is");
    installs.leaveOut("VRLDeviceManagerImpl::callManager", "the share's devices switch nothing in its call");
    installs.leaveOut("SystemMonitor::instance", "the kit object holds the monitor");
    installs.leaveOut("RecorderManagerUtility::reporter", "the kit object reports conversions");
    installs.leaveOut("FFmpegVideoCaptureNativeImpl::cameraCatalog", "the kit's device manager lists the cameras");
    for (const char* port : {"LivePushPorts::room", "LivePushPorts::makeCapture", "LivePushPorts::audio",
                             "LivePushPorts::camera", "LivePushPorts::makeSystemAudio", "LivePushPorts::lowEndDevice",
                             "LivePushPorts::screenSize", "LivePushPorts::windowSize", "LivePushPorts::hardwareH264",
                             "LivePushPorts::liveDelay"})
        installs.leaveOut(port, "a live push is made over the kit object's stack");
    for (const char* port : {"RecorderPorts::makeCapture", "RecorderPorts::audio", "RecorderPorts::hardwareH264",
                             "RecorderPorts::lowEndDevice"})
        installs.leaveOut(port, "a recorder is made over the kit object's call manager");
    return stack;
}

void StackAssembly::finishShare(StackInstalls& installs, const ShareStack& stack,
                                const std::shared_ptr<VRLSdwan>& facade, std::shared_ptr<VRLUIApplication> proxy) {
    std::atomic_store(&facade->uiApp, proxy);
    const std::weak_ptr<VRLSdwan> weakFacade = facade;
    const std::weak_ptr<VRLUIApplication> weakProxy = proxy;
    installs.record("VRLSdwan::uiApp", [weakFacade, weakProxy] {
        const auto f = weakFacade.lock();
        const auto p = weakProxy.lock();
        return f && p && std::atomic_load(&f->uiApp) == p;
    });
    stack.callManager->registerSignalHandler();
    videoCodecs(installs, stack.video, false);
}

std::shared_ptr<LiveMuexer> StackAssembly::livePush(const std::shared_ptr<VRLCallManagerProtocol>& calls,
                                                    const std::shared_ptr<VRLDeviceManager>& devices) {
    const auto manager = std::dynamic_pointer_cast<VRLCallManager>(calls);
    const auto facade = manager ? manager->getSdwan() : VRLSdwan::sharedInstance();
    // One mark per function port, so that each is told apart on its own.
    const auto captureMark = std::make_shared<InstallMark>();
    const auto systemAudioMark = std::make_shared<InstallMark>();
    const auto lowEndMark = std::make_shared<InstallMark>();
    const auto screenSizeMark = std::make_shared<InstallMark>();
    const auto windowSizeMark = std::make_shared<InstallMark>();
    const auto hardwareMark = std::make_shared<InstallMark>();
    const auto liveDelayMark = std::make_shared<InstallMark>();
    LivePushPorts ports;
    ports.room = std::make_shared<OXKitLiveRoomPort>(calls, facade);
    ports.makeCapture =
        captureMark->wrap([]() -> std::shared_ptr<RecorderCapturePort> { return LiveScreenCapture::make(); });
    // The call's audio (types 3 and 4) and camera (video type 1) from the
    // call manager's own engines and the kit's device manager.
    if (auto engine = RecorderKitPorts::audioEngineOf(calls)) ports.audio = std::make_shared<RecorderCallAudio>(std::move(engine));
    ports.camera = std::make_shared<LiveCallCamera>(calls, devices);
    // The machine's sound (push audio types 0, 1, 2 and 4) from the sound
    // server.
    ports.makeSystemAudio = systemAudioMark->wrap([] { return LiveSystemAudioCapturer::makeSource(); });
    ports.lowEndDevice = lowEndMark->wrap([] { return VRLDeviceInfo::sharedInst().isLowEndDevice(); });
    // The selected source sizes the push (SetVideoPreset): a screen's pixel
    // rectangle, a window's bounds.
    ports.screenSize = screenSizeMark->wrap([](long id, int& width, int& height) {
        long screen = id;
        return sizeOf(GetScreenRect(screen), width, height);
    });
    ports.windowSize = windowSizeMark->wrap([](long id, int& width, int& height) {
        if (id <= 0 || id > static_cast<long>(std::numeric_limits<uint32_t>::max())) return false;
        return sizeOf(GetWindowBounds(static_cast<uint32_t>(id)), width, height);
    });
    ports.hardwareH264 = hardwareMark->wrap([] { return VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H264); });
    ports.localFile = localFileFor(facade);
    // How far the push lags weighs on the call's network quality.
    const std::weak_ptr<VRLCallManager> weakManager = manager;
    ports.liveDelay = liveDelayMark->wrap([weakManager](int delay) {
        if (const auto m = weakManager.lock()) m->setLiveDelayTime(delay);
    });
    const auto push = LiveMuexer::create(std::move(ports));

    // Each port is checked in the push's own copy while the push lives.
    const std::weak_ptr<LiveMuexer> weakPush = push;
    const auto recordPort = [&](const char* port, std::function<bool(const LivePushPorts&)> ours) {
        StackInstalls::recordFor(calls.get(), port, [weakPush, ours = std::move(ours)] {
            const auto p = weakPush.lock();
            return p && ours(p->ports());
        });
    };
    recordPort("LivePushPorts::room", [](const LivePushPorts& p) {
        return std::dynamic_pointer_cast<OXKitLiveRoomPort>(p.room) != nullptr;
    });
    recordPort("LivePushPorts::audio", [](const LivePushPorts& p) {
        return std::dynamic_pointer_cast<RecorderCallAudio>(p.audio) != nullptr;
    });
    recordPort("LivePushPorts::camera", [](const LivePushPorts& p) {
        return std::dynamic_pointer_cast<LiveCallCamera>(p.camera) != nullptr;
    });
    recordPort("LivePushPorts::makeCapture",
               [captureMark](const LivePushPorts& p) { return p.makeCapture && captureMark->held(); });
    recordPort("LivePushPorts::makeSystemAudio",
               [systemAudioMark](const LivePushPorts& p) { return p.makeSystemAudio && systemAudioMark->held(); });
    recordPort("LivePushPorts::lowEndDevice",
               [lowEndMark](const LivePushPorts& p) { return p.lowEndDevice && lowEndMark->held(); });
    recordPort("LivePushPorts::screenSize",
               [screenSizeMark](const LivePushPorts& p) { return p.screenSize && screenSizeMark->held(); });
    recordPort("LivePushPorts::windowSize",
               [windowSizeMark](const LivePushPorts& p) { return p.windowSize && windowSizeMark->held(); });
    recordPort("LivePushPorts::hardwareH264",
               [hardwareMark](const LivePushPorts& p) { return p.hardwareH264 && hardwareMark->held(); });
    recordPort("LivePushPorts::liveDelay",
               [liveDelayMark](const LivePushPorts& p) { return p.liveDelay && liveDelayMark->held(); });
    return push;
}
