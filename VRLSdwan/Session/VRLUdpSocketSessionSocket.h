/*
 * Adapts a VRLUdpSocket to the VRLSessionSocket interface, so that session code can work with the
 * relay socket through that interface. The constructor takes the socket and the network state as
 * shared pointers and keeps both in const members, which ties one adapter to the same pair for its
 * whole life. Moving a session to another socket therefore takes a new adapter.
 */
#pragma once
// The relay socket as a session's VRLSessionSocket.

#include <memory>

#include "VRLSdwan/Session/VRLSessionSocket.h"

class VRLNetworkState;
class VRLUdpSocket;

class VRLUdpSocketSessionSocket : public VRLSessionSocket {
public:
    VRLUdpSocketSessionSocket(std::shared_ptr<VRLUdpSocket> socket, std::shared_ptr<VRLNetworkState> networkState);

    void sendUmsg(VRLUdpMessage& msg) override;
    void setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d) override;
    void stopUdpSocket() override;
    void setActiveParticipants(std::shared_ptr<const ParticipantMap> members) override;
    bool networkReachable() override;
    long long totalBytesIn() const override;
    long long totalBytesOut() const override;
    void statisticsTrafficOutBytes(long long& avg, long long& max, long long& total) const override;
    void statisticsTrafficInBytes(long long& avg, long long& max, long long& total) const override;
    long long totalTrafficP2pInBytes() const override;
    long long totalTrafficP2pForwardOutBytes() const override;
    bool p2pRelayEnabled() override;
    bool canp2p(long long uid) const override;
    std::shared_ptr<UdpRelayInfo> relays() const override;
    void changeRelay(const RelayChange& change) override;
    void notifyRelayPubChange(const std::string& address, const std::string& pub) override;
    bool encryptionWish() const override;
    void setEncryptionWish(bool on) override;
    void reregisterWhenNeedEntryptChange() override;
    // What the relay socket told the relays: the gateway pinger's target
    // comes from these.
    std::string localAddress() const override;
    std::string gatewayAddress() const override;

    // Hands out a reference to the member: copy the shared pointer when the socket has to outlive
    // this adapter.
    const std::shared_ptr<VRLUdpSocket>& socket() const { return socket_; }

private:
    // Being const, these two members also rule out assigning one adapter to another.
    const std::shared_ptr<VRLUdpSocket> socket_;
    const std::shared_ptr<VRLNetworkState> networkState_;
};
