#include "VRLSdwan/Relay/DatagramAdmission.h"

#include <array>

#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

using Receiver = DatagramAdmission::Receiver;
using Source = DatagramAdmission::Source;

// What a datagram claims to be, as far as it decides who may send it.
enum class Kind : uint8_t {
    kRelayAnswer,    // 2: a relay's registration answer
    kRelayNotice,    // 4, 10: the relay forgot this member, its registration changed
    kTurnInfo,       // 5, 11, 12: turn info, its additions, turn sync
    kProbe,          // 6, 7, 8: probes between members and their answers
    kAnnouncement,   // 9: a member announces its peer-relay share
    kHeartbeat,      // 14: a member keeps its direct path open
    kStream,         // media and data
    kStreamRequest,  // 40: the streams a member wants
    kRepairRequest,  // 32, 33, 52, 53, 61, 63: retransmission and key-frame requests
    kSignalAnswer,   // 201: a session relay's registration answer
    kSignalNotice,   // 204: the session relay does not know this user
    kSignal,         // 202: a signal
    kOther,          // every other type, known or not
};

Kind kindOf(Receiver receiver, int type) {
    if (receiver == Receiver::kSignalChannel) {
        switch (type) {
            case VRLUdpMessageTypeUserRegReceived: return Kind::kSignalAnswer;
            case VRLUdpMessageTypeUserRegNoExist: return Kind::kSignalNotice;
            case VRLUdpMessageTypeSignal: return Kind::kSignal;
            default: return Kind::kOther;
        }
    }
    if (isStreamMessageType(type)) return Kind::kStream;
    switch (type) {
        case VRLUdpMessageTypeTurnRegReceived: return Kind::kRelayAnswer;
        case VRLUdpMessageTypeTurnRegNoExist:
        case VRLUdpMessageTypeTurnRegChange: return Kind::kRelayNotice;
        case VRLUdpMessageTypeTurnInfo:
        case VRLUdpMessageTypeTurnInfoAddition:
        case VRLUdpMessageTypeTurnSync: return Kind::kTurnInfo;
        case VRLUdpMessageTypeTurnProbe:
        case VRLUdpMessageTypeTurnProbeAck:
        case VRLUdpMessageTypeTurnProbe2: return Kind::kProbe;
        case VRLUdpMessageTypeTurnP2pRelayEnable: return Kind::kAnnouncement;
        case VRLUdpMessageTypeP2pHeartbeat: return Kind::kHeartbeat;
        case VRLUdpMessageTypeStreamRequest: return Kind::kStreamRequest;
        case VRLUdpMessageTypeVideoNack:
        case VRLUdpMessageTypeVideoIFrameRequest:
        case VRLUdpMessageTypeThumbNack:
        case VRLUdpMessageTypeThumbIFrameRequest:
        case VRLUdpMessageTypeNonUniDataNack:
        case VRLUdpMessageTypeUniDataNack: return Kind::kRepairRequest;
        default: return Kind::kOther;
    }
}

struct Row {
    Receiver receiver;
    Kind kind;
    // No flag that changes admission.
    Source plain;
    // Flag 0x8: sent through this member as peer relay. Members send only
    // media and stream requests that way, and never encipher: with an
    // enciphered flag as well nobody sent it.
    Source viaPeerRelay;
    // Enciphered with a relay's key: only relays encipher what they send.
    Source enciphered;
};

// Relays answer and notify from their own endpoint, on their own index;
// members probe, announce and keep paths open themselves, from their own
// endpoint; media and requests come from a session relay, from the path
// their index names when they name its member (media of the others too when
// that member forwards for them), or through this member as peer relay from
// the member that sent them. Members send retransmission and key-frame
// requests to the session relays and a peer relay forwards none: on a peer
// path they can only be its member's own. Nothing a member sends names this
// member as sender but a peer relay's keep-alives.
constexpr std::array<Row, 14> kTable{{
    // receiver                kind                 plain                        via peer relay      enciphered
    {Receiver::kRelaySocket, Kind::kRelayAnswer, Source::kNamedRelay, Source::kNobody, Source::kNamedRelay},
    {Receiver::kRelaySocket, Kind::kRelayNotice, Source::kNamedRelay, Source::kNobody, Source::kNamedRelay},
    {Receiver::kRelaySocket, Kind::kTurnInfo, Source::kNamedRelay, Source::kNobody, Source::kNamedRelay},
    {Receiver::kRelaySocket, Kind::kProbe, Source::kSenderOrReportedIp, Source::kNobody, Source::kNobody},
    {Receiver::kRelaySocket, Kind::kAnnouncement, Source::kSenderOrReported, Source::kNobody, Source::kNobody},
    {Receiver::kRelaySocket, Kind::kHeartbeat, Source::kSender, Source::kNobody, Source::kNobody},
    {Receiver::kRelaySocket, Kind::kStream, Source::kPathMemberOrForwarded, Source::kSender, Source::kAnyRelay},
    {Receiver::kRelaySocket, Kind::kStreamRequest, Source::kPathMember, Source::kSender, Source::kAnyRelay},
    {Receiver::kRelaySocket, Kind::kRepairRequest, Source::kPathMember, Source::kNobody, Source::kAnyRelay},
    {Receiver::kRelaySocket, Kind::kOther, Source::kPathOwner, Source::kNobody, Source::kAnyRelay},
    // The signal channel has no peers: session relays only, and a relay that
    // enciphers sends no plain signal.
    {Receiver::kSignalChannel, Kind::kSignalAnswer, Source::kNamedRelay, Source::kNobody, Source::kNamedRelay},
    {Receiver::kSignalChannel, Kind::kSignalNotice, Source::kAnyRelay, Source::kNobody, Source::kAnyRelay},
    {Receiver::kSignalChannel, Kind::kSignal, Source::kUnkeyedRelay, Source::kNobody, Source::kAnyRelay},
    {Receiver::kSignalChannel, Kind::kOther, Source::kNobody, Source::kNobody, Source::kNobody},
}};

constexpr uint16_t kEncipheredFlags = VRLUdpMessageFlagEncCKeyOdd | VRLUdpMessageFlagEncCKeyEven;

}  // namespace

DatagramAdmission::Source DatagramAdmission::whoMaySend(Receiver receiver, int type, uint16_t flags) {
    const Kind kind = kindOf(receiver, type);
    const bool via = (flags & VRLUdpMessageFlagViaP2pRelay) != 0;
    const bool enciphered = (flags & kEncipheredFlags) != 0;
    for (const auto& row : kTable) {
        if (row.receiver != receiver || row.kind != kind) continue;
        if (via) return enciphered ? Source::kNobody : row.viaPeerRelay;
        return enciphered ? row.enciphered : row.plain;
    }
    return Source::kNobody;
}

const char* DatagramAdmission::describe(Source source) {
    switch (source) {
        case Source::kNobody: return "no one sends it";
        case Source::kNamedRelay: return "only the relay its path index names sends it, from that relay's address";
        case Source::kAnyRelay: return "only a relay of the session sends it, from that relay's address";
        case Source::kUnkeyedRelay: return "only a relay without a key sends it plain, from that relay's address";
        case Source::kPathOwner:
            return "only a relay of the session or the peer relay its path index names sends it, from its path";
        case Source::kPathMember:
            return "only a relay of the session sends it, or the member it names from that member's path";
        case Source::kPathMemberOrForwarded:
            return "only a relay of the session sends it, or the member it names from that member's path, or "
                   "an announced peer relay naming another member, never this one";
        case Source::kSender: return "only the member it names sends it, from its confirmed path";
        case Source::kSenderOrReported:
            return "only the member it names sends it, from its confirmed path or a reported address";
        case Source::kSenderOrReportedIp:
            return "only the member it names sends it, from its confirmed path or a reported IP";
    }
    return "no one sends it";
}

DatagramAdmission::DatagramAdmission(long long selfUid, std::shared_ptr<UdpRelayInfo> relays,
                                     VRLUdpSocketP2PRelayImpl& peers, AwaitsAnswer awaitsAnswer)
    : selfUid_(selfUid), relays_(std::move(relays)), peers_(peers), awaitsAnswer_(std::move(awaitsAnswer)) {}

bool DatagramAdmission::admit(const std::shared_ptr<VirtualChannel>& arrival, VRLUdpMessage& msg,
                              const std::shared_ptr<VirtualUdpSocket>& s) {
    const int type = static_cast<int>(msg.type);
    const Source source = whoMaySend(Receiver::kRelaySocket, type, msg.flags);
    const int index = takenOn(source, arrival, msg, s);
    if (index != kRefused) {
        // Counted, and deciphered, as the datagram of the path it came on.
        msg.tid = static_cast<uint8_t>(index);
        return true;
    }
    const uint64_t n = ++refused_;
    // The configuration line, when this refusal writes it, is its one line.
    if (nameOtherEndpoint(arrival, msg)) return false;
    // Anyone can send what gets here: one sampled line, with no payload.
    const auto origin = s && arrival ? s->getOriginAddr(arrival) : nullptr;
    VRL_LOG_SAMPLED(VRL_LOGW, "refuse type %d flags 0x%x on tid %d claiming from:%lld from %s: %s (%llu refused)",
                    type, static_cast<unsigned>(msg.flags), static_cast<int>(msg.tid),
                    static_cast<long long>(msg.from), origin ? origin->c_str() : "nowhere", describe(source),
                    static_cast<unsigned long long>(n));
    return false;
}

bool DatagramAdmission::nameOtherEndpoint(const std::shared_ptr<VirtualChannel>& arrival, const VRLUdpMessage& msg) {
    const int type = static_cast<int>(msg.type);
    const bool answer = type == VRLUdpMessageTypeTurnRegReceived;
    if (!arrival || msg.hasFlag(VRLUdpMessageFlagViaP2pRelay) || (!answer && !isStreamMessageType(type)) ||
        msg.tid >= relays_->serverRelayCount())
        return false;
    const auto r = relays_->detail(msg.tid);
    if (!r || r->isP2pRelay || !r->channel || fromNamedRelay(arrival, msg.tid)) return false;
    // The relay socket counts its starts in the peer layer's turn sequence.
    const int32_t start = peers_.currentTurnSeq.load();
    if (r->otherEndpointNamedInStart.load() == start) return false;
    // An answer nobody awaits says nothing about the relay's configuration.
    if (answer && !(awaitsAnswer_ && awaitsAnswer_(*r))) return false;
    if (r->otherEndpointNamedInStart.exchange(start) == start) return false;
    const std::string from = arrival->remoteEndpoint();
    const std::string to = r->channel->remoteEndpoint();
    if (answer)
        VRL_LOGW("answers on relay %d's index come from %s, not from the address written to, %s: a relay that "
                 "answers from another address, or someone else; refused",
                 static_cast<int>(msg.tid), from.c_str(), to.c_str());
    else
        VRL_LOGW("media on relay %d's index come from %s, not from the address written to, %s: a relay that "
                 "forwards from another address, or someone else; refused",
                 static_cast<int>(msg.tid), from.c_str(), to.c_str());
    return true;
}

bool DatagramAdmission::fromNamedRelay(const std::shared_ptr<VirtualChannel>& arrival, int tid) const {
    // Relays answer from the endpoint the member writes to: anything claiming
    // a relay's path from elsewhere is someone else's.
    if (!arrival || tid >= relays_->serverRelayCount()) return false;
    const auto r = relays_->detail(tid);
    return r && !r->isP2pRelay && r->channel && (r->channel == arrival || r->channel->reachesSameEndpoint(*arrival));
}

int DatagramAdmission::relayIndexOf(const std::shared_ptr<VirtualChannel>& arrival, int tid) const {
    if (fromNamedRelay(arrival, tid)) return tid;
    const int servers = relays_->serverRelayCount();
    for (int i = 0; i < servers; ++i)
        if (i != tid && fromNamedRelay(arrival, i)) return i;
    return kRefused;
}

int DatagramAdmission::takenOn(Source source, const std::shared_ptr<VirtualChannel>& arrival,
                               const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s) const {
    using From = VRLUdpSocketP2PRelayImpl::MemberSource;
    const int tid = msg.tid;
    // What a member sends never names this member: its own sends through
    // itself as peer relay are no received datagram.
    const bool fromOther = msg.from != selfUid_;
    auto taken = [tid](bool ok) { return ok ? tid : kRefused; };
    switch (source) {
        case Source::kNamedRelay: return taken(fromNamedRelay(arrival, tid));
        case Source::kAnyRelay: return relayIndexOf(arrival, tid);
        case Source::kPathOwner:
        case Source::kPathMember:
        case Source::kPathMemberOrForwarded: {
            const int relay = relayIndexOf(arrival, tid);
            if (relay != kRefused || tid < relays_->serverRelayCount()) return relay;
            return takenOnPeerPath(source, arrival, msg, s);
        }
        case Source::kSender: return taken(fromOther && peers_.fromMember(msg.from, From::kConfirmedPath, arrival, s));
        case Source::kSenderOrReported:
            return taken(fromOther && peers_.fromMember(msg.from, From::kReportedAddress, arrival, s));
        case Source::kSenderOrReportedIp:
            return taken(fromOther && peers_.fromMember(msg.from, From::kReportedIp, arrival, s));
        case Source::kNobody:
        case Source::kUnkeyedRelay:
            // The relay socket has no session relays of the signal channel.
            return kRefused;
    }
    return kRefused;
}

int DatagramAdmission::takenOnPeerPath(Source source, const std::shared_ptr<VirtualChannel>& arrival,
                                       const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s) const {
    // A peer relay forwards media, and the uplink reports it sends back as
    // keep-alives, with its own slot on its list.
    const bool forwarded = source == Source::kPathMemberOrForwarded ||
                           (source == Source::kPathOwner && msg.type == VRLUdpMessageTypeKeepAlive);
    VRLUdpSocketP2PRelayImpl::ParticipantPtr member;
    const int slot = peers_.slotOfSender(arrival, msg.tid, forwarded, s, &member);
    if (slot == kRefused || source == Source::kPathOwner) return slot;
    // The sender a datagram names owns the streams it makes: on a peer path
    // that is the path's member, or for an announced peer relay's media a
    // listed member it forwards for. This member's own streams never come
    // back to it.
    const long long named = msg.from;
    const bool own = named == member->uid.load();
    const bool forwardedForAnother = source == Source::kPathMemberOrForwarded && member->p2pRelayEnabled() &&
                                     peers_.listed(named);
    if (named != selfUid_ && (own || forwardedForAnother)) return slot;
    peers_.offPathDrops.fetch_add(1);
    return kRefused;
}
