#pragma once

// Receiver of a receive session's level reports (the engine).
class VRLAudioSessionInDelegate {
public:
    virtual void reportAudioVolume(int level, long long uid) = 0;
    virtual ~VRLAudioSessionInDelegate() = default;
};
