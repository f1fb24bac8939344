#pragma once
// Who may send each datagram that arrives, and from where: one table for the
// relay socket and the signal channel, checked before any handler sees the
// datagram.
//
// Anyone who reaches a port of this member can send any type with any path
// index, flags and claimed sender; only the source address is not the
// sender's to choose (short of sending with a relay's address, which then
// reaches no more than that relay may send). So what a datagram claims to be
// decides who may have sent it, and its source must be that party's: the
// relay its path index names, the member it names as sender, or the member
// forwarding on the peer slot its path index names. The handlers then judge
// the content (sequence pairs, nonces, registration windows), never again
// the source.
//
// A relay is its endpoint: one relay named at two indexes is the same relay
// at both. Two members' lists need not name a relay or a peer relay by the
// same index (the callee drops relays it cannot use, a member placed before
// a peer relay leaves on one side first), and relays and peer relays forward
// with the sender's index: media and requests from a session relay, and
// media from an announced peer relay, are taken whatever index they carry
// and counted on the index this member gives their sender.
//
// What a peer path carries is its member's: media and requests on it name
// that member, and an announced peer relay's path carries the other listed
// members' media as well (never a request of theirs). Nothing on it names
// this member but a peer relay's keep-alives, which bring this member the
// uplink reports about its own media.
//
// This member's own sends through itself as peer relay are no received
// datagram and do not come here.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class UdpRelayInfo;
class VirtualChannel;
class VirtualUdpSocket;
class VRLUdpMessage;
class VRLRelayDetail;
class VRLUdpSocketP2PRelayImpl;

class DatagramAdmission {
public:
    enum class Receiver : uint8_t { kRelaySocket, kSignalChannel };

    // Who may send a datagram, and from where.
    enum class Source : uint8_t {
        // No one: refused from anywhere.
        kNobody,
        // The relay the path index names, from that relay's own endpoint.
        kNamedRelay,
        // Any relay of the session's list, from its own endpoint. On the
        // relay socket it counts on its own index: the one it carries when
        // that names a relay at the endpoint, else the first that does.
        kAnyRelay,
        // As kAnyRelay, a relay that takes plain text (no key of its own).
        kUnkeyedRelay,
        // As kAnyRelay, or above the server relays' indexes the confirmed
        // path of the member forwarding on that peer slot. Keep-alives come
        // as well from the confirmed path of any announced peer relay, and
        // count on that member's own slot.
        kPathOwner,
        // As kPathOwner without the other slot, naming the member whose path
        // it is: what a peer path carries is its own member's, and a peer
        // relay forwards no request of another member.
        kPathMember,
        // As kPathMember, and media of the other listed members (never this
        // one's) from the confirmed path of an announced peer relay, which
        // forwards them with their senders named, counted on its own slot.
        kPathMemberOrForwarded,
        // The confirmed path of the member named as sender.
        kSender,
        // That, or an address a relay reported for that member (a first
        // confirmation of its path comes from there).
        kSenderOrReported,
        // That, or any port of an IP a relay reported for that member: behind
        // a symmetric NAT its probes come from ports no relay saw. What a
        // path from such a port may carry is the probe handlers' decision.
        kSenderOrReportedIp,
    };

    // The table: who may send a datagram of `type` with `flags` to `receiver`.
    static Source whoMaySend(Receiver receiver, int type, uint16_t flags);
    static const char* describe(Source source);

    // Whether relay r awaits the answer to a registration; the relay socket
    // asks its registration state under its own lock.
    using AwaitsAnswer = std::function<bool(VRLRelayDetail& r)>;

    // The relay socket's check, with its relays and peer layer; the layer
    // outlives this object (both belong to one relay socket). Without
    // awaitsAnswer no answer from another endpoint is named.
    DatagramAdmission(long long selfUid, std::shared_ptr<UdpRelayInfo> relays, VRLUdpSocketP2PRelayImpl& peers,
                      AwaitsAnswer awaitsAnswer = nullptr);

    // Whether msg, arrived on `arrival` of s, comes from whom the table names
    // for it. A datagram taken from a relay or peer relay its index does not
    // name has the index rewritten to its sender's own, before anything
    // counts it. A refusal is counted and logged, one sampled line.
    bool admit(const std::shared_ptr<VirtualChannel>& arrival, VRLUdpMessage& msg,
               const std::shared_ptr<VirtualUdpSocket>& s);
    // Datagrams refused since this object was made.
    uint64_t refused() const { return refused_.load(); }

    static constexpr int kRefused = -1;

private:
    // Whether the relay at index tid is at arrival's endpoint.
    bool fromNamedRelay(const std::shared_ptr<VirtualChannel>& arrival, int tid) const;
    // The index a datagram from a session relay at arrival counts on: tid
    // when it names a relay there, else the first that does; kRefused when
    // arrival is no session relay's.
    int relayIndexOf(const std::shared_ptr<VirtualChannel>& arrival, int tid) const;
    // The index msg counts on when it comes from whom `source` names; kRefused otherwise.
    int takenOn(Source source, const std::shared_ptr<VirtualChannel>& arrival, const VRLUdpMessage& msg,
                const std::shared_ptr<VirtualUdpSocket>& s) const;
    // The same for a peer path (source one of the kPath kinds, the index
    // above the server relays'), from the member whose path arrival is.
    int takenOnPeerPath(Source source, const std::shared_ptr<VirtualChannel>& arrival, const VRLUdpMessage& msg,
                        const std::shared_ptr<VirtualUdpSocket>& s) const;
    // A relay's answer or media refused on its index from another endpoint
    // than the one written to: one configuration line per relay and socket
    // start, for an answer only while a registration awaits one. True when
    // it wrote the line.
    bool nameOtherEndpoint(const std::shared_ptr<VirtualChannel>& arrival, const VRLUdpMessage& msg);

    const long long selfUid_;
    const std::shared_ptr<UdpRelayInfo> relays_;
    VRLUdpSocketP2PRelayImpl& peers_;
    const AwaitsAnswer awaitsAnswer_;
    std::atomic<uint64_t> refused_{0};
};
