#pragma once
#include <memory>

#include "VRLKit/Audio/VRLAudioFrameContext.h"
#include "VRLSdwan/Utils/shared_buffer.h"

// Receiver of the capture session's encoded frames and own speaking level.
class VRLAudioSessionOutDelegate {
public:
    // Sends one frame; the transport's packet count, or -1 while not started.
    virtual int outputAudioData(shared_const_buffer payload, std::shared_ptr<VRLAudioFrameContext> context,
                                short seqid) = 0;
    virtual void reportAudioVolumeOfSelf(int level) = 0;
    virtual ~VRLAudioSessionOutDelegate() = default;
};
