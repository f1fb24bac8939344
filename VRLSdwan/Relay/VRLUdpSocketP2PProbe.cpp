// Probes towards another member: over its confirmed channel, to its outer
// address (unless its NAT is symmetric) and to its inner address when both
// members seem to share one network.
#include <nlohmann/json.hpp>

#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/PeerAddress.h"
#include "VRLSdwan/Relay/TurnInfoEntry.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {
// Outer IPs sharing this many leading characters count as one network.
constexpr size_t kSameNetworkPrefix = 6;

// Addresses come from turn info (a relay's, or anyone's with its address):
// a line carries only what reads as an address.
std::string shown(const std::string& address) { return peeraddr::forLog(address); }

// Compares text, not a netmask. Six characters hold two whole octets when these have three digits
// and one, but only part of the second when both have three. The size tests keep shorter strings
// from matching on a common start.
bool sameNetwork(const std::string& a, const std::string& b) {
    return a == b || (a.size() >= kSameNetworkPrefix && b.size() >= kSameNetworkPrefix &&
                      a.compare(0, kSameNetworkPrefix, b, 0, kSameNetworkPrefix) == 0);
}
}  // namespace

// True means the packet was handed to the socket, not that it arrived.
bool VRLUdpSocketP2PRelayImpl::send_to_address(const VRLUdpMessage& msg, const std::string& host,
                                               const std::string& port, const std::shared_ptr<VirtualUdpSocket>& s) {
    // Only turn probes pass through the limit. It is asked for every packet, so a burst can lose
    // some of its ports here while its loop goes on.
    if (msg.type == VRLUdpMessageTypeTurnProbe && !probeAllowed()) return false;
    const auto ep = peeraddr::numericEndpoint(host, port);
    if (!ep) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: refuse peer address %s:%s (numeric IPv4 and port 1-65535 only)",
                        shown(host).c_str(), shown(port).c_str());
        return false;
    }
    // The cast gives null for a null socket as well as for another socket type, so both end in the
    // error below.
    const auto c = std::dynamic_pointer_cast<ClientVirtualUdpSocket>(s);
    if (!c) {
        VRL_LOG_SAMPLED(VRL_LOGE,
                        "Virtual udp socket is NOT ClientVirtualUdpSocket. Cannot send tmp udp pkt %d to %s:%s",
                        static_cast<int>(msg.type), shown(host).c_str(), shown(port).c_str());
        return false;
    }
    c->writeAndFlush(msg, *ep);
    return true;
}

void VRLUdpSocketP2PRelayImpl::send_probe(const std::string& pair, const ParticipantPtr& peer,
                                          const TurnInfoEntry& peerEntry, const TurnInfoEntry& myEntry,
                                          const std::shared_ptr<VirtualUdpSocket>& s) {
    // This path does not go through send_to_address, so it has to ask probeAllowed itself. The
    // channel is tested first, and a member without one does not ask the limit here.
    if (const auto c = peer->channel(); c && probeAllowed())
        c->writeAndFlush(makeNegotiation(VRLUdpMessageTypeTurnProbe, pair));
    probeAddresses(pair, peer->uid, peer->isSymmetric, peerEntry, myEntry, s);
}

// Tries the outer address and then, independently of that result, the inner one, both with the
// same probe message. Missing or malformed addresses end the attempt early.
void VRLUdpSocketP2PRelayImpl::probeAddresses(const std::string& pair, long long uid, bool symmetric,
                                              const TurnInfoEntry& peerEntry, const TurnInfoEntry& myEntry,
                                              const std::shared_ptr<VirtualUdpSocket>& s) {
    const VRLUdpMessage probe = makeNegotiation(VRLUdpMessageTypeTurnProbe, pair);
    std::vector<std::string> peerParts;
    split(peerEntry.Udp, ':', std::back_inserter(peerParts));
    // Exactly one colon is expected. A bad outer address also rules out the inner probe, because
    // its IP is needed for the network comparison below.
    if (peerParts.size() != 2) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: incorrect turnInfo addr:%s for %lld", shown(peerEntry.Udp).c_str(), uid);
        return;
    }
    const std::string& peerIp = peerParts[0];
    const auto me = myself();
    // The outer port known for a symmetric peer belongs to its flow to the relay, and its NAT
    // would use another one towards this member. Such a peer is left to the port detect bursts,
    // but still gets the inner probe below.
    if (!symmetric) {
        send_to_address(probe, peerIp, peerParts[1], s);
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: >>> send probe to uid:%lld with ip:%s and seqPair:%s", uid,
                        shown(peerEntry.Udp).c_str(), pair.c_str());
    } else if (!me || !me->isSymmetric) {
        VRL_LOG_SAMPLED(
            VRL_LOGI,
            "p2p: no probe for uid:%lld with ip:%s and seqPair:%s because peer symmetricNat, waiting for probe "
            "after sync from relay",
            uid, shown(peerIp).c_str(), pair.c_str());
    } else {
        VRL_LOG_SAMPLED(
            VRL_LOGI,
            "p2p: no probe for uid:%lld with ip:%s and seqPair:%s because both symmetricNat, waiting for probe "
            "after sync from relay",
            uid, shown(peerIp).c_str(), pair.c_str());
    }
    // The own outer address serves only the network comparison, so it is checked after the outer
    // probe has been sent, and a bad one costs just the inner probe.
    std::vector<std::string> myParts;
    split(myEntry.Udp, ':', std::back_inserter(myParts));
    if (myParts.size() != 2) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: incorrect turnInfo addr:%s for self:%lld", shown(myEntry.Udp).c_str(), selfUid);
        return;
    }
    // Members behind one NAT can often reach each other directly by inner address, even where the
    // NAT does not loop traffic back to its own outer address.
    if (!sameNetwork(myParts[0], peerIp)) return;
    if (peerEntry.InnerIp.empty() || myEntry.InnerIp.empty()) return;
    std::vector<std::string> inner;
    split(peerEntry.InnerIp, ':', std::back_inserter(inner));
    if (inner.size() != 2) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: incorrect inner address %s for %lld", shown(peerEntry.InnerIp).c_str(), uid);
        return;
    }
    send_to_address(probe, inner[0], inner[1], s);
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: >>> send inner probe to uid:%lld with innerIp:%s and seqPair:%s", uid,
                    shown(peerEntry.InnerIp).c_str(), pair.c_str());
}

// Takes a copy, so callers can split and log the addresses without holding a lock. Both strings
// are read under the member's mutex and so come from one moment. handleTurnSync calls this with
// the relay mutex held, so that mutex must not be taken while a member's is.
TurnInfoEntry VRLUdpSocketP2PRelayImpl::entryOf(const ParticipantPtr& r) const {
    TurnInfoEntry e;
    e.Id = r->uid;
    e.Seq = r->turnSeq;
    vrl::LockGuard lk(r->mutex);
    e.Udp = r->outerAddress;
    e.InnerIp = r->innerIp;
    return e;
}
