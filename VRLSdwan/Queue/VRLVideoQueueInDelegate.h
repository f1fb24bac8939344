#pragma once
// Receiver of one member's video frames and of the queue's requests to that
// member (the media session).

#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLVideoQueueInDelegate {
public:
    // One complete frame, in order; false when nobody took it.
    virtual bool didReceiveVideoData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                     long long uid) = 0;
    virtual void askForNack(const VRLNackPacket& nack, long long uid, bool isThumb) = 0;
    virtual void askForIFrameFrom(long long uid, bool isThumb) = 0;
    virtual ~VRLVideoQueueInDelegate() = default;
};
