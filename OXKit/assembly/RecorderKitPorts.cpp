/*
 * Fills the set of ports a recorder runs on and ties it to a call manager. forAudioEngine builds
 * the plain ports; forCallManager finds the engine, wraps the function ports in marks and records
 * a check for each port under the call manager's address. The two RecorderManagerProtocol methods
 * at the end go through forCallManager, so their ports are recorded too.
 */
#include "OXKit/assembly/RecorderKitPorts.h"

#include <utility>

#include "OXKit/assembly/InstallMark.h"
#include "OXKit/assembly/RecorderCallAudio.h"
#include "OXKit/assembly/RecorderScreenCapture.h"
#include "OXKit/assembly/StackInstalls.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<VRLAudioEngine> RecorderKitPorts::audioEngineOf(
    const std::shared_ptr<VRLCallManagerProtocol>& call_manager) {
    // A null call manager or one of another class casts to null, and the answer is then a null
    // engine.
    const auto manager = std::dynamic_pointer_cast<VRLCallManager>(call_manager);
    return manager ? manager->getAudioEngine() : nullptr;
}

RecorderPorts RecorderKitPorts::forCallManager(const std::shared_ptr<VRLCallManagerProtocol>& call_manager) {
    auto engine = audioEngineOf(call_manager);
    // Logged but not fatal: the ports are still built, with audio left empty.
    if (!engine) VRL_LOGE("the call manager %p has no audio engine to record", static_cast<void*>(call_manager.get()));
    RecorderPorts ports = forAudioEngine(std::move(engine));
    // Recorded in the stack of that call manager: each port holds a marked
    // function or the adapter, so a port a test put over it reads as not ours.
    const void* const key = call_manager.get();
    // One mark per port, so that replacing one function does not change the answer for the others.
    const auto capture = std::make_shared<InstallMark>();
    const auto hardware = std::make_shared<InstallMark>();
    const auto lowEnd = std::make_shared<InstallMark>();
    ports.makeCapture = capture->wrap(std::move(ports.makeCapture));
    ports.hardwareH264 = hardware->wrap(std::move(ports.hardwareH264));
    ports.lowEndDevice = lowEnd->wrap(std::move(ports.lowEndDevice));
    // The check shares ownership of the mark, so it can still be asked after this function has
    // returned and the ports have moved on.
    StackInstalls::recordFor(key, "RecorderPorts::makeCapture", [capture] { return capture->held(); });
    StackInstalls::recordFor(key, "RecorderPorts::hardwareH264", [hardware] { return hardware->held(); });
    StackInstalls::recordFor(key, "RecorderPorts::lowEndDevice", [lowEnd] { return lowEnd->held(); });
    // Held weakly, because a strong pointer in the record would keep the adapter, and through it
    // the audio engine, alive. The check turns false once the last owner lets the adapter go.
    const std::weak_ptr<RecorderAudioPort> audio = ports.audio;
    StackInstalls::recordFor(key, "RecorderPorts::audio", [audio] { return !audio.expired(); });
    return ports;
}

RecorderPorts RecorderKitPorts::forAudioEngine(std::shared_ptr<VRLAudioEngine> engine) {
    RecorderPorts ports;
    // Each call makes a new capture, so two recordings do not share one through this port.
    ports.makeCapture = []() -> std::shared_ptr<RecorderCapturePort> { return RecorderScreenCapture::forRecording(); };
    if (engine) ports.audio = std::make_shared<RecorderCallAudio>(std::move(engine));
    // The encoder and device questions are asked when the port is called, not while the ports are
    // being built.
    ports.hardwareH264 = [] { return VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H264); };
    ports.lowEndDevice = [] { return VRLDeviceInfo::sharedInst().isLowEndDevice(); };
    return ports;
}

// The recorder's protocol declares these two beside its factory over plain
// ports; only the assembly can fill the ports from a call manager.
std::shared_ptr<RecorderManagerProtocol> RecorderManagerProtocol::init(
    std::shared_ptr<VRLCallManagerProtocol> call_manager) {
    return init(RecorderKitPorts::forCallManager(call_manager));
}

void RecorderManagerProtocol::setCallManager(std::shared_ptr<VRLCallManagerProtocol> call_manager) {
    // Builds and records a whole new set of ports under the new call manager's address, rather
    // than changing the audio port alone.
    usePortsFromNextStart(RecorderKitPorts::forCallManager(call_manager));
}
