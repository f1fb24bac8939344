#pragma once
// What a media session needs of its relay socket: sending a message, hearing
// of received ones, stopping, the active members, and the figures the
// session passes on. The relay socket serves it through
// VRLUdpSocketSessionSocket; tests join sessions through fakes.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class UdpRelayInfo;
class VRLUdpMessage;
class VRLUdpSocketDelegate;

class VRLSessionSocket {
public:
    using ParticipantMap = std::unordered_map<long long, int>;
    using RelayChange = std::unordered_map<int, std::pair<std::string, std::string>>;

    virtual ~VRLSessionSocket() = default;

    // Any thread; stamps, encrypts and sends one message of the session.
    virtual void sendUmsg(VRLUdpMessage& msg) = 0;
    // The receiver of every accepted message (null clears it).
    virtual void setDelegate(std::shared_ptr<VRLUdpSocketDelegate> d) = 0;
    virtual void stopUdpSocket() = 0;
    virtual void setActiveParticipants(std::shared_ptr<const ParticipantMap> members) = 0;
    virtual bool networkReachable() = 0;

    // Pass-through figures and commands.
    virtual long long totalBytesIn() const = 0;
    virtual long long totalBytesOut() const = 0;
    virtual void statisticsTrafficOutBytes(long long& avg, long long& max, long long& total) const = 0;
    virtual void statisticsTrafficInBytes(long long& avg, long long& max, long long& total) const = 0;
    virtual long long totalTrafficP2pInBytes() const = 0;
    virtual long long totalTrafficP2pForwardOutBytes() const = 0;
    virtual bool p2pRelayEnabled() = 0;
    virtual bool canp2p(long long uid) const = 0;
    virtual std::shared_ptr<UdpRelayInfo> relays() const = 0;
    virtual void changeRelay(const RelayChange& change) = 0;
    virtual void notifyRelayPubChange(const std::string& address, const std::string& pub) = 0;
    virtual bool encryptionWish() const = 0;
    virtual void setEncryptionWish(bool on) = 0;
    virtual void reregisterWhenNeedEntryptChange() = 0;
};
