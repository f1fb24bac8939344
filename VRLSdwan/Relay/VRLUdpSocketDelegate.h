#pragma once
// The media session as owner of its relay socket: it receives every accepted
// message, synchronously on a socket receive thread, and hears of handled
// reachability changes.

class VRLUdpMessage;

class VRLUdpSocketDelegate {
public:
    virtual void receivedUmsg(const VRLUdpMessage& msg) = 0;
    virtual void reachabilityChanged() = 0;
    virtual ~VRLUdpSocketDelegate() = default;
};
