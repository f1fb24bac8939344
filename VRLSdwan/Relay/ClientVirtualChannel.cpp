/*
 * Forwards a channel's sends and queries to the socket that owns it, for as long as that socket
 * exists. Calls that need the socket lock the weak owner first and fall back to doing nothing,
 * false or port 0 when that fails. The endpoint may change while others read it, so after
 * construction it is read and set under mutex_.
 */
#include "VRLSdwan/Relay/ClientVirtualChannel.h"

#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"

ClientVirtualChannel::ClientVirtualChannel(std::shared_ptr<const std::string> address, const Endpoint& endpoint,
                                           std::weak_ptr<ClientVirtualUdpSocket> owner)
    : address_(std::move(address)), endpoint_(endpoint), owner_(std::move(owner)) {}

std::shared_ptr<ClientVirtualUdpSocket> ClientVirtualChannel::owner() const { return owner_.lock(); }

bool ClientVirtualChannel::isOf(const VirtualUdpSocket& s) const {
    const auto o = owner();
    return o && static_cast<const VirtualUdpSocket*>(o.get()) == &s;
}

bool ClientVirtualChannel::isActive() const {
    const auto s = owner();
    return s && s->isOpen();
}

void ClientVirtualChannel::writeAndFlush(const VRLUdpMessage& msg) {
    if (const auto s = owner()) s->writeAndFlush(msg, endpoint());
}

void ClientVirtualChannel::createTempSockAndWrite(const VRLUdpMessage& msg) {
    if (const auto s = owner()) s->createTempSockAndWrite(msg, endpoint());
}

uint16_t ClientVirtualChannel::getLocalPort() const {
    const auto s = owner();
    return s ? s->localEndPoint().port() : 0;
}

std::string ClientVirtualChannel::remoteEndpoint() const {
    // One copy serves both the check and the text, so a concurrent setEndpoint() cannot change it
    // between them.
    const Endpoint ep = endpoint();
    return ep.port() == 0 ? std::string() : getAddressAndPortHelper(ep);
}

bool ClientVirtualChannel::reachesSameEndpoint(const VirtualChannel& other) const {
    if (this == &other) return true;
    const auto* o = dynamic_cast<const ClientVirtualChannel*>(&other);
    if (!o) return false;
    // An unresolved channel (port 0) reaches nothing yet.
    const Endpoint mine = endpoint();
    // The two channels' mutexes are locked one after the other, never together, so two opposite
    // comparisons cannot deadlock.
    return mine.port() != 0 && mine == o->endpoint();
}

ClientVirtualChannel::Endpoint ClientVirtualChannel::endpoint() const {
    vrl::LockGuard lk(mutex_);
    return endpoint_;
}

void ClientVirtualChannel::setEndpoint(const Endpoint& ep) {
    vrl::LockGuard lk(mutex_);
    endpoint_ = ep;
}
