#include "OXKit/assembly/RecorderKitPorts.h"

#include <utility>

#include "OXKit/assembly/RecorderCallAudio.h"
#include "OXKit/assembly/RecorderScreenCapture.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

RecorderPorts RecorderKitPorts::forCallManager(const std::shared_ptr<VRLCallManagerProtocol>& call_manager) {
    const auto manager = std::dynamic_pointer_cast<VRLCallManager>(call_manager);
    const auto adapter =
        manager ? std::dynamic_pointer_cast<VRLCallAudioEngineAdapter>(manager->getAudioEngine()) : nullptr;
    if (!adapter) VRL_LOGE("the call manager %p has no audio engine to record", static_cast<void*>(call_manager.get()));
    return forAudioEngine(adapter ? adapter->engine() : nullptr);
}

RecorderPorts RecorderKitPorts::forAudioEngine(std::shared_ptr<VRLAudioEngine> engine) {
    RecorderPorts ports;
    ports.makeCapture = []() -> std::shared_ptr<RecorderCapturePort> { return RecorderScreenCapture::forRecording(); };
    if (engine) ports.audio = std::make_shared<RecorderCallAudio>(std::move(engine));
    ports.hardwareH264 = [] { return VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H264); };
    ports.lowEndDevice = [] { return VRLDeviceInfo::sharedInst().isLowEndDevice(); };
    return ports;
}
