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
// This member's own sends through itself as peer relay are no received
// datagram and do not come here.

#include <atomic>
#include <cstdint>
#include <memory>

class UdpRelayInfo;
class VirtualChannel;
class VirtualUdpSocket;
class VRLUdpMessage;
class VRLUdpSocketP2PRelayImpl;

class DatagramAdmission {
public:
    enum class Receiver : uint8_t { kRelaySocket, kSignalChannel };

    // Who may send a datagram, and from where.
    enum class Source : uint8_t {
        // No one: refused from anywhere.
        kNobody,
        // The relay the path index names, from that relay's own channel.
        kNamedRelay,
        // Any relay of the session's list, from its own channel.
        kAnyRelay,
        // As kAnyRelay, a relay that takes plain text (no key of its own).
        kUnkeyedRelay,
        // Whoever the path index names: below the server relays' indexes that
        // relay from its own channel, above them the confirmed path of the
        // member forwarding on that peer slot.
        kPathOwner,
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

    // The relay socket's check, with its relays and peer layer; the layer
    // outlives this object (both belong to one relay socket).
    DatagramAdmission(long long selfUid, std::shared_ptr<UdpRelayInfo> relays, VRLUdpSocketP2PRelayImpl& peers);

    // Whether msg, arrived on `arrival` of s, comes from whom the table names
    // for it. A refusal is counted and logged, one sampled line.
    bool admit(const std::shared_ptr<VirtualChannel>& arrival, const VRLUdpMessage& msg,
               const std::shared_ptr<VirtualUdpSocket>& s);
    // Datagrams refused since this object was made.
    uint64_t refused() const { return refused_.load(); }

private:
    bool fromNamedRelay(const std::shared_ptr<VirtualChannel>& arrival, int tid) const;
    bool fromSource(Source source, const std::shared_ptr<VirtualChannel>& arrival, const VRLUdpMessage& msg,
                    const std::shared_ptr<VirtualUdpSocket>& s) const;

    const long long selfUid_;
    const std::shared_ptr<UdpRelayInfo> relays_;
    VRLUdpSocketP2PRelayImpl& peers_;
    std::atomic<uint64_t> refused_{0};
};
