#pragma once
// All paths of one role (the relays and peers of a call, the signal relays,
// the relays under test) on one local IPv4 UDP socket with its own event loop
// and run threads. Each remote address is a channel; every received datagram
// is unscrambled, decoded and handed with its channel to one delegate.

#include <memory>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"

class AsyncUdpSocketDelegate;
class VirtualChannel;
class VRLRelayDetail;

class VirtualUdpSocket : public std::enable_shared_from_this<VirtualUdpSocket> {
public:
    // Makes (server relays) or maps (peer-relay slots) the channels of path records.
    virtual void addRelays(const std::vector<std::shared_ptr<VRLRelayDetail>>& relays) = 0;
    virtual bool isOpen() const = 0;
    virtual void startForUdp(long long sessionId, std::shared_ptr<AsyncUdpSocketDelegate> delegate) = 0;
    virtual void startForSignal(long long uid, std::shared_ptr<AsyncUdpSocketDelegate> delegate) = 0;
    virtual void close() = 0;
    // The channel of a relay record's address object (identity, not text); null when none.
    virtual std::shared_ptr<VirtualChannel> getRelayChannel(std::shared_ptr<const std::string> address) const = 0;
    virtual std::shared_ptr<const std::string> getOriginAddr(const std::shared_ptr<VirtualChannel>& channel) const = 0;
    // A new timer whose handlers run on the socket's threads.
    virtual std::shared_ptr<vrl::SteadyTimer> getTimer() = 0;
    virtual std::string getLocalAddress() const = 0;
    virtual void addP2pRelay(std::shared_ptr<VirtualChannel> channel) = 0;
    virtual void removeP2pRelay(std::shared_ptr<VirtualChannel> channel) = 0;
    virtual ~VirtualUdpSocket() = default;
};
