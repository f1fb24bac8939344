#pragma once
// One remote address of a virtual UDP socket: a relay, a peer, or a sender
// that is in no table. Writing through a channel sends to its address.

#include <cstdint>
#include <memory>
#include <string>

class VRLUdpMessage;
class VirtualUdpSocket;

class VirtualChannel : public std::enable_shared_from_this<VirtualChannel> {
public:
    virtual bool isActive() const = 0;
    virtual void writeAndFlush(const VRLUdpMessage& msg) = 0;
    // Sends from a fresh local port, so a relay sees a new outer port of the NAT.
    virtual void createTempSockAndWrite(const VRLUdpMessage& msg) = 0;
    // The socket's bound port; 0 until known.
    virtual uint16_t getLocalPort() const = 0;
    // "ip:port" of the endpoint writes go to; empty until a relay's name resolves.
    virtual std::string remoteEndpoint() const = 0;
    // Whether this channel and other reach one resolved endpoint: two relay
    // records that name one relay, or a relay and the channel its datagrams
    // arrive on, are different channels of one endpoint.
    virtual bool reachesSameEndpoint(const VirtualChannel& other) const = 0;
    // Whether this channel is one of socket s (a restart's new socket has
    // channels of its own).
    virtual bool isOf(const VirtualUdpSocket& s) const = 0;
    virtual ~VirtualChannel() = default;
};
