#pragma once
// The typed command handlers that plug a command type into the data engine:
// the engine hands a frame's raw bytes to the handler registered for its
// type; a handler can also send a typed command. None has a virtual
// destructor: each is owned through a shared pointer of its concrete type.

#include <memory>

#include "VRLSdwan/Utils/shared_buffer.h"

template <class T>
class OXDataHandlerRecvDelegate;

class OXDataRawRecvHandler {
public:
    virtual void onReceiveRawData(shared_const_buffer data, long long from) = 0;

protected:
    ~OXDataRawRecvHandler() = default;
};

template <class T>
class OXDataSendRecvHandler : public OXDataRawRecvHandler {
public:
    // Sends to the member `to`, or to every member when `to` is 0.
    virtual bool sendData(const T& command, long long to) = 0;
    // Replaces the receiver of deserialised commands (held weakly).
    virtual void setRecvDelegate(std::weak_ptr<OXDataHandlerRecvDelegate<T>> receiver) = 0;

protected:
    ~OXDataSendRecvHandler() = default;
};

template <class T>
class OXDataHandlerRecvDelegate {
public:
    virtual void onReceiveData(const T& command, long long from) = 0;

protected:
    ~OXDataHandlerRecvDelegate() = default;
};
