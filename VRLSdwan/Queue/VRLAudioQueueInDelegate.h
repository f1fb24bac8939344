#pragma once
// Receiver of one member's audio frames (the media session).

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLAudioQueueInDelegate {
public:
    // One frame, its rebuilt frame context (1 or 3 bytes), its audio sequence
    // number and the sender's user id.
    virtual void didReceiveAudioData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                     long long uid) = 0;
    virtual ~VRLAudioQueueInDelegate() = default;
};
