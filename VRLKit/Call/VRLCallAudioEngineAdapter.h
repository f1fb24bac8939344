#pragma once
// The call manager's audio port over the kit's audio engine; whoever
// composes a call manager with a real engine hands it one of these.

#include <memory>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"

class VRLAudioEngine;

class VRLCallAudioEngineAdapter : public VRLCallAudioPort {
public:
    explicit VRLCallAudioEngineAdapter(std::shared_ptr<VRLAudioEngine> engine);

    std::shared_ptr<VRLAudioEngine> engine() const { return engine_; }

    void setNetQuality(std::shared_ptr<VRLCallQuality> quality) override;
    void setTransportSession(std::shared_ptr<VRLTransportSession> session) override;
    void setCallMediaType(int32_t mediaType) override;
    void Start() override;
    void Stop() override;
    void setDelegate(std::shared_ptr<VRLAudioEngineDelegate> delegate) override;
    void setSpeaker(bool on) override;
    void setLastAudioTime(int64_t serverMs) override;
    int getDenoiseLevel() override;
    void setCallMode(int32_t mode) override;
    void setActiveParticipants(std::shared_ptr<const std::unordered_map<long long, int>> members) override;
    int64_t getLastAudioTime() override;
    int getAudioQuality() override;
    // 1 while the engine captures (no suppressor figure is kept), else 0.
    int getVoiceActivity() override;
    int getJitterBuffersAverageLossRate() override;
    int getJitterBuffersAddedDelayMs() override;
    bool PrepareAudioSession() override;
    void CloseAudioSession() override;
    bool hasAudioDevice() override;
    // Opens one direction of the engine's device (made by
    // PrepareAudioSession): a machine that lacks the other direction still
    // gets this one. False without a device or a device manager.
    bool createAudioDevice(bool isInput) override;
    // Starts the engine's device, if it has one, before any call: what it
    // captures reaches the engine's level meter.
    void startAudioDevice() override;

    int getAudioSampleRate() override;
    void setAudioSampleRate(int rate) override;
    void setAudioQuality(int quality) override;
    bool isSpeakerOn() override;
    void setMute(bool muted) override;
    void setSpeakerMute(bool muted) override;
    bool getisMuted() override;
    bool getisSpeakerMuted() override;
    void setDenoiseLevel(int level) override;
    int getMaxMixNum() override;
    void setMaxMixNum(int n) override;
    std::shared_ptr<OXExternalAudioStream> addExternalAudioStream(int sampleRate, int channels) override;
    void removeExternalAudioStream(int index) override;
    void setAudioPreferredMode(VRLCallAudioPreferredMode mode) override;
    OXDefAudioFilterConfig getDefaultAudioFilterConfig() override;
    void setDefaultAudioFilterConfig(const OXDefAudioFilterConfig& config) override;
    void setAudioAcceptList(std::shared_ptr<const std::unordered_set<long long>> uids) override;
    std::shared_ptr<VRLDeviceManager> deviceManager() override;

private:
    std::shared_ptr<VRLAudioEngine> engine_;
};
