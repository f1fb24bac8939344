/*
 * Passes the calls of the call manager's audio port on to one audio engine, and keeps no call
 * state of its own. The engine pointer is used without a check in nearly every method, so the
 * adapter must be built with a real engine, which it then keeps alive. The device, the capture
 * session and the device manager are different: they may be absent, so they are fetched anew on
 * each call and tested before use or handed on as null.
 */
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"

#include <string>
#include <utility>

#include "VRLKit/Audio/VRLAudioEngine.h"

VRLCallAudioEngineAdapter::VRLCallAudioEngineAdapter(std::shared_ptr<VRLAudioEngine> engine)
    : engine_(std::move(engine)) {}

void VRLCallAudioEngineAdapter::setNetQuality(std::shared_ptr<VRLCallQuality> quality) {
    engine_->setNetQuality(std::move(quality));
}
void VRLCallAudioEngineAdapter::setTransportSession(std::shared_ptr<VRLTransportSession> session) {
    engine_->setTransportSession(std::move(session));
}
// Written straight into the engine's field; unlike setCallMode, no engine method runs here.
void VRLCallAudioEngineAdapter::setCallMediaType(int32_t mediaType) { engine_->mediaType = mediaType; }
void VRLCallAudioEngineAdapter::Start() { engine_->Start(); }
void VRLCallAudioEngineAdapter::Stop() { engine_->Stop(); }
void VRLCallAudioEngineAdapter::setDelegate(std::shared_ptr<VRLAudioEngineDelegate> delegate) {
    // The delegate pointer is replaced atomically because another thread may be reading it; such a
    // reader must use std::atomic_load on the same pointer for this to hold.
    std::atomic_store(&engine_->delegate, std::move(delegate));
}
void VRLCallAudioEngineAdapter::setSpeaker(bool on) { engine_->setSpeaker(on); }
void VRLCallAudioEngineAdapter::setLastAudioTime(int64_t serverMs) { engine_->lastAudioReceiveTime = serverMs; }
int VRLCallAudioEngineAdapter::getDenoiseLevel() { return engine_->getDenoiseLevel(); }
void VRLCallAudioEngineAdapter::setCallMode(int32_t mode) { engine_->setMode(mode); }
void VRLCallAudioEngineAdapter::setActiveParticipants(
    std::shared_ptr<const std::unordered_map<long long, int>> members) {
    engine_->setActiveParticipants(std::move(members));
}
// Gives back the value last stored in the engine's field, whether by setLastAudioTime or by the
// engine itself.
int64_t VRLCallAudioEngineAdapter::getLastAudioTime() { return engine_->lastAudioReceiveTime.load(); }
int VRLCallAudioEngineAdapter::getAudioQuality() { return engine_->getAudioQuality(); }
// The send session's own figure, truncated: 1 only at full activity.
int VRLCallAudioEngineAdapter::getVoiceActivity() {
    // The local pointer keeps the session alive while its figure is read, even if the engine drops
    // it meanwhile. Without a session the result is 0, which a caller cannot tell from a low
    // figure.
    const auto out = engine_->captureSession();
    return out ? static_cast<int>(out->voiceActivity()) : 0;
}
int VRLCallAudioEngineAdapter::getJitterBuffersAverageLossRate() {
    return engine_->getJitterBuffersAverageLossRateIns();
}
int VRLCallAudioEngineAdapter::getJitterBuffersAddedDelayMs() { return engine_->getJitterBuffersAddedDelayMs(); }
// On false the call manager asks hasAudioDevice next: without a device it reports neither
// microphone nor speaker, with one it tries each direction through createAudioDevice.
bool VRLCallAudioEngineAdapter::PrepareAudioSession() { return engine_->PrepareAudioSession(); }
void VRLCallAudioEngineAdapter::CloseAudioSession() { engine_->CloseAudioSession(); }
bool VRLCallAudioEngineAdapter::hasAudioDevice() { return engine_->hasAudioDevice(); }
bool VRLCallAudioEngineAdapter::createAudioDevice(bool isInput) {
    // Held locally so that the device outlives the Create call. The && stops at a missing device,
    // so the sample rate and the manager are then not even asked for.
    const auto device = engine_->getAudioDevice();
    return device && device->Create(isInput, std::string(), engine_->getAudioSampleRate(),
                                    engine_->deviceManager.lock());
}
void VRLCallAudioEngineAdapter::startAudioDevice() {
    // Without a device this does nothing and the caller is not told.
    if (const auto device = engine_->getAudioDevice()) device->Start();
}

int VRLCallAudioEngineAdapter::getAudioSampleRate() { return engine_->getAudioSampleRate(); }
void VRLCallAudioEngineAdapter::setAudioSampleRate(int rate) { engine_->setAudioSampleRate(rate); }
void VRLCallAudioEngineAdapter::setAudioQuality(int quality) { engine_->setAudioQuality(quality); }
bool VRLCallAudioEngineAdapter::isSpeakerOn() { return engine_->isSpeakerOn(); }
void VRLCallAudioEngineAdapter::setMute(bool muted) { engine_->setMute(muted); }
void VRLCallAudioEngineAdapter::setSpeakerMute(bool muted) { engine_->setSpeakerMute(muted); }
bool VRLCallAudioEngineAdapter::getisMuted() { return engine_->getisMuted(); }
bool VRLCallAudioEngineAdapter::getisSpeakerMuted() { return engine_->getisSpeakerMuted(); }
void VRLCallAudioEngineAdapter::setDenoiseLevel(int level) { engine_->setDenoiseLevel(level); }
int VRLCallAudioEngineAdapter::getMaxMixNum() { return engine_->getMaxMixNum(); }
void VRLCallAudioEngineAdapter::setMaxMixNum(int n) { engine_->setMaxMixNum(n); }
std::shared_ptr<OXExternalAudioStream> VRLCallAudioEngineAdapter::addExternalAudioStream(int sampleRate,
                                                                                         int channels) {
    return engine_->addExternalAudioStream(sampleRate, channels);
}
void VRLCallAudioEngineAdapter::removeExternalAudioStream(int index) { engine_->removeExternalAudioStream(index); }
void VRLCallAudioEngineAdapter::setAudioPreferredMode(VRLCallAudioPreferredMode mode) {
    engine_->setAudioPreferredMode(mode);
}
OXDefAudioFilterConfig VRLCallAudioEngineAdapter::getDefaultAudioFilterConfig() {
    return engine_->getDefaultAudioFilterConfig();
}
void VRLCallAudioEngineAdapter::setDefaultAudioFilterConfig(const OXDefAudioFilterConfig& config) {
    engine_->setDefaultAudioFilterConfig(config);
}
void VRLCallAudioEngineAdapter::setAudioAcceptList(std::shared_ptr<const std::unordered_set<long long>> uids) {
    engine_->setAudioAcceptList(std::move(uids));
}
// The returned pointer keeps the manager alive for as long as the caller holds it; it is null when
// the manager no longer exists.
std::shared_ptr<VRLDeviceManager> VRLCallAudioEngineAdapter::deviceManager() { return engine_->deviceManager.lock(); }
