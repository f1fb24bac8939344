/*
 * Adapts the audio engine, the video engine and the call manager to the interfaces the device
 * manager calls. Each engine call locks the weak pointer for its own duration, so the engine
 * cannot be destroyed halfway through. Once an engine is gone, queries and actions with a result
 * give false, 0 or null, and the others do nothing.
 */
#include "OXKit/assembly/KitDevicePorts.h"

#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Video/VRLVideoEngine.h"

bool KitDeviceAudioEngine::PrepareAudioSession() {
    const auto e = engine_.lock();
    // False covers both a missing engine and a failed preparation; the caller cannot tell them
    // apart.
    return e && e->PrepareAudioSession();
}
std::shared_ptr<OXAudioDevice> KitDeviceAudioEngine::getAudioDevice() {
    const auto e = engine_.lock();
    return e ? e->getAudioDevice() : nullptr;
}
int KitDeviceAudioEngine::getAudioSampleRate() {
    const auto e = engine_.lock();
    // Callers must be ready for a rate of 0, for example before dividing by it.
    return e ? e->getAudioSampleRate() : 0;
}
std::shared_ptr<VRLDeviceManager> KitDeviceAudioEngine::deviceManager() {
    const auto e = engine_.lock();
    // Two weak links are followed, the engine and then its device manager, and null comes back if
    // either has expired.
    return e ? e->deviceManager.lock() : nullptr;
}
void KitDeviceAudioEngine::setSpeakerMute(bool mute) {
    if (const auto e = engine_.lock()) e->setSpeakerMute(mute);
}
bool KitDeviceAudioEngine::getisSpeakerMuted() {
    const auto e = engine_.lock();
    // A missing engine reads as not muted, so false does not prove that sound is being played.
    return e && e->getisSpeakerMuted();
}
void KitDeviceAudioEngine::setMute(bool mute) {
    if (const auto e = engine_.lock()) e->setMute(mute);
}
bool KitDeviceAudioEngine::getisMuted() {
    const auto e = engine_.lock();
    return e && e->getisMuted();
}
void KitDeviceAudioEngine::setLevelDelegate(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) {
    // Written straight into the engine's member, replacing the delegate set before.
    if (const auto e = engine_.lock()) e->levelMeterDelegate = std::move(level);
}
void KitDeviceAudioEngine::captureGainLevelChanged() {
    if (const auto e = engine_.lock()) e->captureGainLevelChanged();
}
// The caller receives a strong reference, so keeping it for long would keep the engine alive,
// which the weak pointer here is meant to avoid.
std::shared_ptr<VRLAudioGraphDelegate> KitDeviceAudioEngine::asGraphDelegate() { return engine_.lock(); }

bool KitDeviceVideoEngine::StartPreview() {
    const auto e = engine_.lock();
    return e && e->StartPreview();
}
bool KitDeviceVideoEngine::setCameraId(const VRLDeviceId& camera) {
    const auto e = engine_.lock();
    // False also when the engine is gone, so it does not by itself mean that the engine refused
    // the camera.
    return e && e->setCameraId(camera);
}
bool KitDeviceVideoEngine::setCameraOn(bool on) {
    const auto e = engine_.lock();
    return e && e->setCameraOn(on);
}
bool KitDeviceVideoEngine::isCameraOn() {
    const auto e = engine_.lock();
    return e && e->isCameraOn();
}

// Both ports are made once, even over engines that have already expired, so the two getters below
// return the same non-null ports for this object's whole life.
KitDeviceCallManager::KitDeviceCallManager(std::weak_ptr<VRLCallManager> callManager,
                                           std::weak_ptr<VRLAudioEngine> audio, std::weak_ptr<VRLVideoEngine> video)
    : callManager_(std::move(callManager)),
      audioPort_(std::make_shared<KitDeviceAudioEngine>(std::move(audio))),
      videoPort_(std::make_shared<KitDeviceVideoEngine>(std::move(video))) {}

std::shared_ptr<VRLDeviceAudioEngine> KitDeviceCallManager::deviceAudioEngine() { return audioPort_; }
std::shared_ptr<VRLDeviceVideoEngine> KitDeviceCallManager::deviceVideoEngine() { return videoPort_; }

void KitDeviceCallManager::routeEnginesToCallManager() {
    const auto cm = callManager_.lock();
    if (!cm) return;
    // The ports are checked one by one, so a call manager with just one of them still gets that
    // one routed.
    if (const auto audio = cm->getAudioPort()) audio->setDelegate(cm);
    if (const auto video = cm->getVideoPort()) video->setDelegate(cm);
}
