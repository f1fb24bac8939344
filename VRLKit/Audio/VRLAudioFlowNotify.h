#pragma once
// Observers of an audio engine's record or playout flow, and what they get.

#include "VRLSdwan/Utils/shared_buffer.h"

enum VRLAudioFlowType : int {
    VRLAudioFlowTypeRecord = 0,
    VRLAudioFlowTypePlayout = 1,
};

struct VRLAudioFlowSample {
    shared_const_buffer pcm;
    long long timestampMs = 0;  // wall-clock ms
};

// Held as a plain pointer by the dispatcher: remove an observer before it is
// destroyed. Callbacks run on the flow's own thread.
class VRLAudioFlowNotify {
public:
    virtual void onReceiveAudioSample(shared_const_buffer pcm, long long timestampMs) = 0;

protected:
    ~VRLAudioFlowNotify() = default;
};
