#pragma once
// What the data engine needs of a call's media transport session: data
// frames to every member or to one, and the session's data-delegate slot,
// which the engine fills with itself when it starts. The session (or a thin
// adapter over it) implements VRLDataTransport; the engine implements
// VRLDataTransportDelegate and is called for every complete data frame on
// the session's own threads.

#include <memory>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLDataTransport;

class VRLDataTransportDelegate {
public:
    virtual void didReceiveData(std::shared_ptr<VRLDataTransport> session, shared_const_buffer data,
                                shared_const_buffer context, short seq, long long from) = 0;
    virtual ~VRLDataTransportDelegate() = default;
};

class VRLDataTransport {
public:
    // One data frame and its 3-byte context under `seq`, for every member.
    virtual void sendData(shared_const_buffer data, shared_const_buffer context, short seq) = 0;
    // The same for the member `to`.
    virtual void sendData(shared_const_buffer data, shared_const_buffer context, short seq, long long to) = 0;
    // The session keeps the delegate (a shared reference) until it closes.
    virtual void setDataDelegate(std::shared_ptr<VRLDataTransportDelegate> delegate) = 0;
    virtual ~VRLDataTransport() = default;
};
