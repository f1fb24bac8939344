#include "OXKit/OXLivePushPort.h"

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/LiveBroadcast/LiveSystemAudioCapturer.h"
#include "OXKit/assembly/LiveCallCamera.h"
#include "OXKit/assembly/LiveScreenCapture.h"
#include "OXKit/OXKit.h"
#include "OXKit/assembly/OXKitLiveRoomPort.h"
#include "OXKit/OXLiveMuexerPush.h"
#include "OXKit/assembly/RecorderKitPorts.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"

OXLivePushFactory defaultLivePushFactory() {
    return [](OXKit& kit) -> std::shared_ptr<OXLivePushManager> {
        const auto calls = kit.getCallManager();
        const auto devices = kit.getDeviceManager();
        const auto manager = std::dynamic_pointer_cast<VRLCallManager>(calls);
        const auto facade = manager ? manager->getSdwan() : VRLSdwan::sharedInstance();
        LivePushPorts ports;
        ports.room = std::make_shared<OXKitLiveRoomPort>(calls, facade);
        ports.makeCapture = []() -> std::shared_ptr<RecorderCapturePort> { return LiveScreenCapture::make(); };
        // The call's audio (types 3 and 4) and camera (video type 1) from the
        // call manager's own engines and the kit's device manager.
        ports.audio = RecorderKitPorts::forCallManager(calls).audio;
        ports.camera = std::make_shared<LiveCallCamera>(calls, devices);
        // The machine's sound (push audio types 0, 1, 2 and 4) from the
        // sound server.
        ports.makeSystemAudio = [] { return LiveSystemAudioCapturer::makeSource(); };
        ports.lowEndDevice = [] { return VRLDeviceInfo::sharedInst().isLowEndDevice(); };
        return std::make_shared<OXLiveMuexerPush>(LiveMuexer::create(std::move(ports)));
    };
}

std::shared_ptr<LiveMuexer> getCorLiveMgr(OXKit* kit) {
    if (kit == nullptr) return nullptr;
    const auto push = std::dynamic_pointer_cast<OXLiveMuexerPush>(defaultLivePushFactory()(*kit));
    return push ? push->muexer() : nullptr;
}
