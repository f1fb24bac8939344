/*
 * Adapts a VRLUdpSocket to the socket calls a session makes, passing nearly all of them straight
 * on. It keeps no state beyond its two shared pointers, so ordering and threading rules are those
 * of the wrapped socket. Reachability is the exception: it comes from the network state object
 * instead of the socket.
 */
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"

#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/Relay/VRLUdpSocketDelegate.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"

// The socket must not be null, as the methods dereference it unchecked. The network state may be
// null.
VRLUdpSocketSessionSocket::VRLUdpSocketSessionSocket(std::shared_ptr<VRLUdpSocket> socket,
                                                     std::shared_ptr<VRLNetworkState> networkState)
    : socket_(std::move(socket)), networkState_(std::move(networkState)) {}

// The caller's own message is handed on by reference, so whatever the socket writes into it is
// visible to the caller.
void VRLUdpSocketSessionSocket::sendUmsg(VRLUdpMessage& msg) { socket_->sendUmsg(msg); }
void VRLUdpSocketSessionSocket::setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d) { socket_->setDelegate(std::move(d)); }
void VRLUdpSocketSessionSocket::stopUdpSocket() { socket_->stopUdpSocket(); }
void VRLUdpSocketSessionSocket::setActiveParticipants(std::shared_ptr<const ParticipantMap> members) {
    socket_->setActiveParticipants(std::move(members));
}
// Without a network state object the network is reported as unreachable.
bool VRLUdpSocketSessionSocket::networkReachable() { return networkState_ && networkState_->isReachable(); }
// The socket reports average, maximum and total in one call through reference arguments; only the
// total is kept here, and it stays 0 if the socket leaves it unwritten.
long long VRLUdpSocketSessionSocket::totalBytesIn() const {
    long long avg = 0, max = 0, total = 0;
    socket_->statisticsTrafficInBytes(avg, max, total);
    return total;
}
long long VRLUdpSocketSessionSocket::totalBytesOut() const {
    long long avg = 0, max = 0, total = 0;
    socket_->statisticsTrafficOutBytes(avg, max, total);
    return total;
}
void VRLUdpSocketSessionSocket::statisticsTrafficOutBytes(long long& avg, long long& max, long long& total) const {
    socket_->statisticsTrafficOutBytes(avg, max, total);
}
void VRLUdpSocketSessionSocket::statisticsTrafficInBytes(long long& avg, long long& max, long long& total) const {
    socket_->statisticsTrafficInBytes(avg, max, total);
}
long long VRLUdpSocketSessionSocket::totalTrafficP2pInBytes() const { return socket_->totalTrafficP2pInBytes(); }
long long VRLUdpSocketSessionSocket::totalTrafficP2pForwardOutBytes() const {
    return socket_->totalTrafficP2pForwardOutBytes();
}
// Any nonzero value from the socket counts as enabled.
bool VRLUdpSocketSessionSocket::p2pRelayEnabled() { return socket_->p2pRelayEnabled() != 0; }
bool VRLUdpSocketSessionSocket::canp2p(long long uid) const { return socket_->canp2p(uid); }
std::string VRLUdpSocketSessionSocket::localAddress() const { return socket_->localAddress(); }
std::string VRLUdpSocketSessionSocket::gatewayAddress() const { return socket_->gatewayAddress(); }
std::shared_ptr<UdpRelayInfo> VRLUdpSocketSessionSocket::relays() const { return socket_->relays(); }
void VRLUdpSocketSessionSocket::changeRelay(const RelayChange& change) { socket_->changeRelay(change); }
void VRLUdpSocketSessionSocket::notifyRelayPubChange(const std::string& address, const std::string& pub) {
    socket_->notifyRelayPubChange(address, pub);
}
bool VRLUdpSocketSessionSocket::encryptionWish() const { return socket_->encryptPayload.load(); }
// Only stores the flag. It does not register again; that is the separate call below, which the
// caller has to make itself.
void VRLUdpSocketSessionSocket::setEncryptionWish(bool on) { socket_->encryptPayload = on; }
void VRLUdpSocketSessionSocket::reregisterWhenNeedEntryptChange() { socket_->reregisterWhenNeedEntryptChange(); }
