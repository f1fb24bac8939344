#pragma once

// Receiver of the engine's level reports (the call manager), on the main strand.
class VRLAudioEngineDelegate {
public:
    virtual ~VRLAudioEngineDelegate() = default;
    virtual void onAudioVolume(int level, long long uid) = 0;
    virtual void onAudioVolumeOfSelf(int level) = 0;
};
