#pragma once
// The peer-to-peer layer of a relay socket. For now it holds what the relay
// socket keeps in it (the turn sequence, the ratios, the active members) and
// the entry points through which the socket hands peer traffic on; members
// reaching each other directly or through a forwarding member come later, so
// every peer entry point refuses or ignores what it is given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class UdpRelayInfo;
class VirtualChannel;
class VirtualUdpSocket;
class VRLParticipantDetail;
class VRLRelayDetail;
class VRLUdpMessage;
class VRLUdpSocket;

class VRLUdpSocketP2PRelayImpl {
public:
    using ParticipantMap = std::unordered_map<long long, int>;
    static constexpr int kMaxPeerSlots = 8;
    static constexpr int kInitialBandwidthMarginRatio = 35;

    explicit VRLUdpSocketP2PRelayImpl(int32_t ratio) : p2pRatio(ratio) {}

    // Number of peer-relay slots in use: the active members, at most 8; none
    // while peer paths are off.
    int maxP2pRelayNum() const;
    void setActiveParticipants(std::shared_ptr<const ParticipantMap> members, const std::shared_ptr<UdpRelayInfo>& info);
    std::shared_ptr<VRLParticipantDetail> correspondParticipantOfTid(int tid, const std::shared_ptr<UdpRelayInfo>& info);

    // A message a member forwarded (flag 0x8): true to go on with it. Without
    // a peer layer nothing forwarded is accepted.
    bool p2pRelayHandleMessage(const std::shared_ptr<VRLUdpMessage>& msg, const std::shared_ptr<VirtualUdpSocket>& s);
    // Negotiation types 5-9, 11, 12: consumed here.
    void receiveP2pRelayNegotiateMsg(const std::shared_ptr<VirtualChannel>& channel,
                                     const std::shared_ptr<VRLUdpMessage>& msg, VRLUdpSocket& owner,
                                     const std::shared_ptr<VirtualUdpSocket>& s);
    // Sends on a peer path; false when it could not.
    bool send(const std::shared_ptr<VRLRelayDetail>& relay, const VRLUdpMessage& msg, VRLUdpSocket& owner,
              const std::shared_ptr<VirtualUdpSocket>& s);
    // A heartbeat (type 14) of a directly connected member; false when the
    // sender is not a member with a confirmed path.
    bool heartbeatFrom(long long uid, const std::shared_ptr<VirtualChannel>& channel);
    void set_all_turnParticipant_false(bool keepConfirmed);
    void onSocketStart(VRLUdpSocket& owner);
    // Whether this member's traffic goes through a peer relay; null without
    // an own record.
    bool myselfRelayMarked() const { return false; }
    bool canp2p(long long uid) const;

    std::atomic<int32_t> currentTurnSeq{0};
    std::atomic<int32_t> p2pRatio;
    std::atomic<int32_t> bandwidthMarginRatio{kInitialBandwidthMarginRatio};

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ParticipantMap> activeParticipants_;
};
