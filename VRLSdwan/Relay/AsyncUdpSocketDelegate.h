#pragma once
// Receiver of a virtual UDP socket's decoded datagrams. A socket calls it on
// one of its run threads, one datagram at a time, in arrival order.

#include <memory>

class VirtualChannel;
class VRLUdpMessage;

class AsyncUdpSocketDelegate {
public:
    virtual void receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) = 0;
    virtual ~AsyncUdpSocketDelegate() = default;
};
