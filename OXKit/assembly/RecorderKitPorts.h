#pragma once
// What the kit gives a recorder: screen captures of client type 2, the
// audio engine of the application's call manager and the machine's facts.
// RecorderManagerProtocol::init(cm) and setCallManager(cm) take them from
// forCallManager(cm).

#include <memory>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"

class VRLAudioEngine;
class VRLCallManagerProtocol;

class RecorderKitPorts {
public:
    // Empty audio when the call manager has no audio engine of the kit:
    // the recorder then refuses to start. Recorded in the assembled stack
    // of that call manager, when it has one.
    static RecorderPorts forCallManager(const std::shared_ptr<VRLCallManagerProtocol>& call_manager);
    static RecorderPorts forAudioEngine(std::shared_ptr<VRLAudioEngine> engine);
    // The kit's audio engine behind the call manager's audio port; null
    // for another kind of call manager.
    static std::shared_ptr<VRLAudioEngine> audioEngineOf(const std::shared_ptr<VRLCallManagerProtocol>& call_manager);
};
