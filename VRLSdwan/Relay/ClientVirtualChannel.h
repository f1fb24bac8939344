#pragma once
// A channel of ClientVirtualUdpSocket: an address text, a resolved endpoint
// and its socket. The channel refers to the socket weakly: relay records and
// peer records hold channels for as long as they like, and still a closed
// socket that its owner lets go is freed with its tables. Writing through a
// channel whose socket is gone sends nothing.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Relay/VirtualChannel.h"

class ClientVirtualUdpSocket;

class ClientVirtualChannel : public VirtualChannel {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;

    ClientVirtualChannel(std::shared_ptr<const std::string> address, const Endpoint& endpoint,
                         std::weak_ptr<ClientVirtualUdpSocket> owner);

    bool isActive() const override;
    void writeAndFlush(const VRLUdpMessage& msg) override;
    void createTempSockAndWrite(const VRLUdpMessage& msg) override;
    uint16_t getLocalPort() const override;
    std::string remoteEndpoint() const override;
    bool reachesSameEndpoint(const VirtualChannel& other) const override;
    bool isOf(const VirtualUdpSocket& s) const override;

    const std::shared_ptr<const std::string>& address() const { return address_; }
    Endpoint endpoint() const;
    // Set once the relay's name resolves; senders read it concurrently.
    void setEndpoint(const Endpoint& ep);
private:
    std::shared_ptr<ClientVirtualUdpSocket> owner() const;

    const std::shared_ptr<const std::string> address_;
    mutable vrl::Mutex mutex_;
    Endpoint endpoint_ VRL_GUARDED_BY(mutex_);
    const std::weak_ptr<ClientVirtualUdpSocket> owner_;
};
