#pragma once
// Receiver of one member's data frames and of the queue's retransmission
// requests to that member (the media session).

#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLDataQueueInDelegate {
public:
    virtual void didReceiveData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                long long uid) = 0;
    virtual void askForDataNack(const VRLNackPacket& nack, long long uid, bool unicast) = 0;
    virtual ~VRLDataQueueInDelegate() = default;
};
