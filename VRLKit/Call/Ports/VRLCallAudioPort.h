#pragma once
// What call control asks of the audio engine. The composition root hands
// the call manager an implementation over the kit's audio engine; tests
// hand it a scripted one.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLKit/Audio/VRLCallAudioPreferredMode.h"

class OXExternalAudioStream;
class VRLAudioEngineDelegate;
class VRLCallQuality;
class VRLDeviceManager;
class VRLTransportSession;

class VRLCallAudioPort {
public:
    virtual ~VRLCallAudioPort() = default;

    virtual void setNetQuality(std::shared_ptr<VRLCallQuality> quality) = 0;
    virtual void setTransportSession(std::shared_ptr<VRLTransportSession> session) = 0;
    virtual void setCallMediaType(int32_t mediaType) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void setDelegate(std::shared_ptr<VRLAudioEngineDelegate> delegate) = 0;
    virtual void setSpeaker(bool on) = 0;
    // Server-aligned ms at which audio last arrived; the peer check measures from it.
    virtual void setLastAudioTime(int64_t serverMs) = 0;
    virtual int getDenoiseLevel() = 0;
    // The call mode (1 one-to-one, 2 multiparty) of the call being set up.
    virtual void setCallMode(int32_t mode) = 0;
    // Members in the session with their index (may be empty).
    virtual void setActiveParticipants(std::shared_ptr<const std::unordered_map<long long, int>> members) = 0;
    // Server-aligned ms at which audio from any member last arrived.
    virtual int64_t getLastAudioTime() = 0;
    // Figures of the once-a-second call status.
    virtual int getAudioQuality() = 0;
    virtual int getVoiceActivity() = 0;
    virtual int getJitterBuffersAverageLossRate() = 0;
    // How far empty-queue repeats put the playout behind the senders (ms).
    virtual int getJitterBuffersAddedDelayMs() { return 0; }

    // ---- device preparation -------------------------------------------------
    virtual bool PrepareAudioSession() = 0;
    virtual void CloseAudioSession() = 0;
    virtual bool hasAudioDevice() = 0;
    // Opens the engine's device for input (true) or output with the default
    // device, the engine's rate and its device manager; false when it cannot.
    virtual bool createAudioDevice(bool isInput) = 0;
    virtual void startAudioDevice() = 0;

    // ---- the application's settings, passed through unchanged ----------------
    // A port without the engine behind it answers the neutral value and
    // ignores the setting, so a port written before these existed still works.
    virtual int getAudioSampleRate() { return 0; }
    virtual void setAudioSampleRate(int) {}
    virtual void setAudioQuality(int) {}
    virtual bool isSpeakerOn() { return false; }
    virtual void setMute(bool) {}
    virtual void setSpeakerMute(bool) {}
    virtual bool getisMuted() { return false; }
    virtual bool getisSpeakerMuted() { return false; }
    virtual void setDenoiseLevel(int) {}
    virtual int getMaxMixNum() { return 0; }
    virtual void setMaxMixNum(int) {}
    virtual std::shared_ptr<OXExternalAudioStream> addExternalAudioStream(int, int) { return nullptr; }
    virtual void removeExternalAudioStream(int) {}
    virtual void setAudioPreferredMode(VRLCallAudioPreferredMode) {}
    virtual OXDefAudioFilterConfig getDefaultAudioFilterConfig() { return OXDefAudioFilterConfig(); }
    virtual void setDefaultAudioFilterConfig(const OXDefAudioFilterConfig&) {}
    // Empty: every member is heard; an empty set: nobody is.
    virtual void setAudioAcceptList(std::shared_ptr<const std::unordered_set<long long>>) {}
    // The device manager the engine was given (weakly held; empty when gone).
    virtual std::shared_ptr<VRLDeviceManager> deviceManager() { return nullptr; }
};
