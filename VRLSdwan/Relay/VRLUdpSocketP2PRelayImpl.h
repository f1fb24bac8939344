#pragma once
// The peer-to-peer layer of a relay socket. It keeps a record for every member
// the relays described in turn info, negotiates and confirms direct paths
// (probes, acknowledgements, peer-relay announcements), knows which member
// stands behind each peer-relay path index, and carries media over those
// paths.
//
// Peers are checked: relayed media, heartbeats and announcements count only
// from a member's confirmed endpoint, a first path needs a source address the
// relays reported for that member (any port of its IP only behind a
// symmetric NAT, and then never for the peer-relay role), and peer addresses
// are used only as numeric IPv4 literals.
//
// Locking: `mutex` (recursive) guards turnParticipants and
// ordered_participants and is taken before any record's own lock. Scalars
// read by other threads are atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>
#include <nlohmann/json_fwd.hpp>

#include "VRLSdwan/Relay/ProbeProof.h"
#include "VRLSdwan/Relay/TurnInfoGate.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class NatPortMapper;
class OXNetworkWithP2pRelayMetrix;
class UdpRelayInfo;
class VirtualChannel;
class VirtualUdpSocket;
class VRLParticipantDetail;
class VRLRelayDetail;
class VRLUdpMessage;
class VRLUdpSocket;
struct TurnInfoAddEntry;
struct TurnInfoEntry;
namespace turninfo {
struct SeqPair;
}

// Whether two channels of s reach one remote endpoint.
bool sameEndpoint(const std::shared_ptr<VirtualUdpSocket>& s, const std::shared_ptr<VirtualChannel>& a,
                  const std::shared_ptr<VirtualChannel>& b);

// VRLUdpSocketP2PRelayImpl is defined in VRLUdpSocketP2PRelayImpl.cpp, VRLUdpSocketP2PKeepAlive.cpp,
// VRLUdpSocketP2PNegotiate.cpp, VRLUdpSocketP2PPortDetect.cpp, VRLUdpSocketP2PProbe.cpp, VRLUdpSocketP2PRelayRole.cpp
// and VRLUdpSocketP2PSend.cpp.
class VRLUdpSocketP2PRelayImpl {
public:
    using ParticipantMap = std::unordered_map<long long, int>;
    using ParticipantPtr = std::shared_ptr<VRLParticipantDetail>;
    static constexpr int kMaxPeerSlots = 8;
    static constexpr int kInitialBandwidthMarginRatio = 35;
    static constexpr int kWireOverhead = 28;
    // At most one port-detect burst per member in this time: bursts go to
    // addresses relays name, so they must not become a traffic amplifier.
    static constexpr int64_t kBurstIntervalMs = 1000;
    static constexpr int64_t kIdlePathMs = 30000;
    static constexpr int kHeartbeatPositions = 12;
    static constexpr int kKeepAliveEveryTicks = 10;
    // A confirmed path over which heartbeats run and nothing came for two of
    // their periods (ticks of a second) is dead: a member reported as started
    // again is then taken at its new start without answering first.
    static constexpr int64_t kSilentPathMs = 2 * kKeepAliveEveryTicks * 1000;
    static constexpr unsigned long long kPortMappingDelayMs = 5000;
    static constexpr int64_t kPairHoldMs = 10000;
    static constexpr int64_t kMemberGraceMs = 5000;
    static constexpr int kAnnounceRepeats = 3;
    // Turn info (from a relay, or anyone sending with its address) may list
    // any number of members, and each turn sync probes every one not yet
    // confirmed: records, probing passes and probes have fixed caps so one
    // small datagram cannot become a flood towards addresses it names.
    static constexpr size_t kMaxTurnRecords = 32;
    // Elements of one turn info read besides the change item and this
    // member's own entry: well above the records kept, while a compressed
    // datagram of a few hundred bytes can list 125,000 elements.
    static constexpr size_t kMaxTurnElements = 8 * kMaxTurnRecords;
    static constexpr int64_t kTurnSyncIntervalMs = 1000;
    // Largest turn info text, inflated or plain: kMaxTurnElements entries of
    // about 80 bytes fit, while a few hundred compressed bytes can no longer
    // become the general inflate cap's 256 KiB of text to parse.
    static constexpr size_t kMaxTurnInfoBytes = 32 * 1024;
    // Turn info of one relay read per second, counted in the bytes of text it
    // comes to (a datagram that does not inflate counts its own size): this
    // many at the cap fit, more than a relay sends when members join
    // together, while tiny junk buys only its own bytes. The newest readable
    // one over the budget waits for the next traffic tick (TurnInfoGate).
    static constexpr uint32_t kFullTurnInfosPerRelayPerSecond = 4;
    static constexpr uint32_t kTurnInfoBytesPerRelayPerSecond =
        kFullTurnInfosPerRelayPerSecond * static_cast<uint32_t>(kMaxTurnInfoBytes);
    // A turn info over the budget is examined (inflated and parsed, to be
    // held if it is one) within an allowance of text paid before inflating:
    // a compressed datagram is charged, and inflated no further than, this
    // many times its size, about twice what the entries of members behind one
    // address compress to, and a plain one its own size.
    static constexpr size_t kExaminedTextPerDatagramByte = 16;
    // Text per relay a second read or examined beyond that ratio (members'
    // entries that compress better), paid before inflating too.
    static constexpr uint32_t kTextBeyondTheRatioPerRelayPerSecond = kTurnInfoBytesPerRelayPerSecond;
    // The session's allowance, shared evenly by its relays. Parsing costs
    // about 10 ms of CPU per MiB, so every relay's address spoofed at once
    // costs the member under about 100 ms a second, while with the most
    // relays a session has one relay's share still takes a sender about
    // 64 KiB a second of 16:1 datagrams to spend.
    static constexpr uint32_t kExaminedTurnInfoBytesPerSessionPerSecond = 8u << 20;
    // Datagrams refused over a relay's share kept for the tick, where they
    // are examined newest first when nothing newer was held: a bound on that
    // work per relay and tick.
    static constexpr size_t kRefusedTurnInfosKept = 4;
    static constexpr uint32_t kMaxProbesPerSecond = 200;
    // Probes are answered only for members the relays listed, from an IP
    // they reported for that member, and at most this often per source IP.
    static constexpr uint32_t kProbeAnswersPerIpPerSecond = 8;
    static constexpr size_t kMaxAnswerSources = 64;
    static constexpr int64_t kBudgetWindowMs = 1000;

    VRLUdpSocketP2PRelayImpl(int32_t ratio, long long uid, std::shared_ptr<UdpRelayInfo> relayInfo,
                             long long sessionId = 0);
    ~VRLUdpSocketP2PRelayImpl();

    // ---- layer state -------------------------------------------------------
    int maxP2pRelayNum() const { return maxP2pRelayNum_.load(); }
    void setActiveParticipants(std::shared_ptr<const ParticipantMap> members, const std::shared_ptr<UdpRelayInfo>& info);
    ParticipantPtr correspondParticipantOfTid(int tid, const std::shared_ptr<UdpRelayInfo>& info);
    void set_all_turnParticipant_false(bool resetProbeCount);
    bool canp2p(long long uid) const;
    void printlog();
    void onSocketStart(VRLUdpSocket& owner);
    bool myselfRelayMarked() const;
    void setTrafficMetrix(std::shared_ptr<OXNetworkWithP2pRelayMetrix> m);

    ParticipantPtr participant(long long uid) const;
    ParticipantPtr myself() const;
    struct StreamRequests {
        std::unordered_map<long long, int32_t> main, thumb, audio;
    };
    // Copies of what the member asked this peer relay for (empty without a record).
    StreamRequests streamRequestsOfForTesting(long long uid) const;
    std::shared_ptr<const std::vector<long long>> orderedParticipants() const;

    // ---- peer-relay role ----------------------------------------------------
    // Re-decides whether (and with which ratio) this member forwards for the
    // others and announces it: reason 0 all paths ready, 2 a member left,
    // 3 bandwidth check.
    void checkIfCanBeP2pRelay(int reason);
    // Follows the uplink left over, from this member's uplink in kbit/s.
    void updateBandwidthMarginRatio(int bandwidthUp);
    // Drops records of members gone for 5 s, then re-decides the role.
    void checkTurnParticipants(const std::shared_ptr<VirtualUdpSocket>& s);
    // Device facts the role depends on; the relay socket fills them, tests inject.
    std::function<int()> coreCount;
    std::function<int()> reachabilityStatus;
    std::atomic<int32_t> relayEnableRepeat{0};

    // ---- keep-alive --------------------------------------------------------
    // Heartbeats over idle direct paths; true when a peer-relay path went
    // silent and the socket should register again with its relays.
    bool keepNATAlive();
    // The one-second tick: the turn info held back, the peer log, members
    // reported as started again whose paths fell silent (with the socket s),
    // and keepNATAlive every tenth tick.
    bool onTrafficTick(const std::shared_ptr<VirtualUdpSocket>& s = nullptr);
    // One port-mapping request for the relay socket's local port; at most one
    // per layer, kept until the layer goes. False when none was started.
    bool tryUpnp();

    // ---- negotiation ---------------------------------------------------------
    void receiveP2pRelayNegotiateMsg(const std::shared_ptr<VirtualChannel>& channel,
                                     const std::shared_ptr<VRLUdpMessage>& msg, VRLUdpSocket& owner,
                                     const std::shared_ptr<VirtualUdpSocket>& s);
    // The same without the relay socket (tests drive the layer directly).
    void negotiate(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& msg,
                   const std::shared_ptr<VirtualUdpSocket>& s);
    // Runs between the check of an answer and its confirmation (tests widen
    // that window); none by default.
    void setConfirmSeamForTesting(std::function<void(long long uid)> seam);
    // A heartbeat (type 14): refreshes the member only from its confirmed endpoint.
    bool heartbeatFrom(long long uid, const std::shared_ptr<VirtualChannel>& channel,
                       const std::shared_ptr<VirtualUdpSocket>& s);

    // ---- peer paths ----------------------------------------------------------
    // Sends msg on the peer-relay path `relay`; false when it was dropped.
    bool send(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s);
    // A message that came via a peer relay (flag 0x8) on `arrival` (null: sent
    // by this member through itself). True to deliver it locally as well.
    bool p2pRelayHandleMessage(VRLUdpMessage& msg, const std::shared_ptr<VirtualChannel>& arrival,
                               const std::shared_ptr<VirtualUdpSocket>& s);
    void send_to_address(VRLUdpMessage& msg, const std::shared_ptr<VirtualChannel>& channel, bool forwarded);
    // The peer slot a datagram on slot `tid` from `arrival` counts on: tid
    // when arrival is the confirmed endpoint of the member behind that slot.
    // With orAnnouncedRelay, else the slot this member gives the announced
    // peer relay whose confirmed endpoint arrival is: while two members'
    // lists disagree (a member placed before it left), a peer relay names
    // itself by another slot than this member gives it. -1, counted as a
    // drop, otherwise (the caller logs it). With `member`, also the record
    // of the member whose path it is.
    int slotOfSender(const std::shared_ptr<VirtualChannel>& arrival, int tid, bool orAnnouncedRelay,
                     const std::shared_ptr<VirtualUdpSocket>& s, ParticipantPtr* member = nullptr);
    // Whether uid is on the call's participant list (setActiveParticipants).
    bool listed(long long uid) const;
    // Where a datagram a listed member sends directly may come from: its
    // confirmed endpoint, or also an address (or any port of an IP) the
    // relays reported for it (an IP also where a relay reported its new start).
    enum class MemberSource { kConfirmedPath, kReportedAddress, kReportedIp };
    // Whether `arrival` is such a source of member uid; counts a drop
    // otherwise (the caller logs it).
    bool fromMember(long long uid, MemberSource how, const std::shared_ptr<VirtualChannel>& arrival,
                    const std::shared_ptr<VirtualUdpSocket>& s);
    // Writes from the shared socket to a numeric IPv4 host and port; false when
    // the address is refused or the socket cannot send to addresses.
    bool send_to_address(const VRLUdpMessage& msg, const std::string& host, const std::string& port,
                         const std::shared_ptr<VirtualUdpSocket>& s);
    // One batch of probes towards a member (its channel, outer and inner addresses).
    void send_probe(const std::string& pair, const ParticipantPtr& peer, const TurnInfoEntry& peerEntry,
                    const TurnInfoEntry& myEntry, const std::shared_ptr<VirtualUdpSocket>& s);

    const long long selfUid;
    std::atomic<int32_t> currentTurnSeq{0};
    std::atomic<int32_t> p2pRatio;
    std::atomic<int32_t> bandwidthMarginRatio{kInitialBandwidthMarginRatio};
    // Peer messages dropped because they did not come from the claimed
    // member's confirmed endpoint.
    std::atomic<uint64_t> offPathDrops{0};
    // Probes left unanswered: unknown member, an IP the relays did not
    // report for it, or its source IP over its answer budget.
    std::atomic<uint64_t> unansweredProbes{0};
    // Probes not sent because the layer's probe budget was spent.
    std::atomic<uint64_t> probesOverBudget{0};
    // Acknowledgements refused as a first confirmation: no nonce, or not the
    // one last sent to that member.
    std::atomic<uint64_t> unprovenAcks{0};
    // Turn info elements that were no entry, and elements past
    // kMaxTurnElements that were not read.
    std::atomic<uint64_t> turnElementsRefused{0};
    std::atomic<uint64_t> turnElementsNotRead{0};
    // Probes sent back on the path of a second probe that came from a port no
    // relay reported, so that the acknowledgement of one proves that path.
    std::atomic<uint64_t> probe2ProofProbes{0};
    // Turn info datagrams over their relay's byte budget, not read at once
    // (the newest readable one of each relay is read at the next traffic
    // tick).
    std::atomic<uint64_t> turnInfosOverBudget{0};
    // Of those, the ones refused uninflated: the relay's share of the
    // examination allowance spent.
    std::atomic<uint64_t> turnInfosNotExamined{0};
    // Bytes of turn info text inflated or taken to be parsed, read or
    // examined (an inflation that failed counts the room it was given).
    std::atomic<uint64_t> turnInfoTextBytes{0};
    // Answers and announcements refused as a member's first path: not from
    // an address the relays reported for it, where its NAT allows no other.
    std::atomic<uint64_t> refusedPaths{0};
    // Peer-relay announcements refused on a confirmed path at a port no relay
    // reported for the member (see handleRelayEnable).
    std::atomic<uint64_t> peerRelayRefusals{0};
    // Negotiation messages that arrived on a socket already replaced.
    std::atomic<uint64_t> oldSocketDrops{0};
    // Confirmations refused because a sequence or nonce changed between
    // the check and the confirming step.
    std::atomic<uint64_t> staleConfirmations{0};
    // Members taken at a reported new start: they answered there, or their
    // path fell silent.
    std::atomic<uint64_t> newStartsTaken{0};

private:
    // The entries read from one turn info, in their order, and what was not.
    struct TurnElements;
    void handleTurnInfo(const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s);
    // Applies one turn info of relay path tid: at once when the gate admitted
    // it, at the next tick when it was held.
    void readTurnInfo(const ReadableTurnInfo& t, int tid, const std::shared_ptr<VirtualUdpSocket>& s);
    // Reads the turn infos the gate held back (traffic tick).
    void readHeldTurnInfo();
    // Inflates (within `room`) and parses a turn info over the budget.
    TurnInfoGate::TurnInfo examineTurnInfo(const VRLUdpMessage& msg, size_t room);
    TurnElements readTurnElements(const nlohmann::json& arr, size_t changeIdx) const;
    // Counts the elements refused or not read, with one sampled line.
    void noteRefusedTurnElements(const TurnElements& elements, int tid);
    void turnInfoForSelf(const TurnElements& elements, size_t changeIdx, const TurnInfoEntry& c, int tid,
                         const std::shared_ptr<VirtualUdpSocket>& s);
    void turnInfoForOther(const TurnElements& elements, size_t changeIdx, const TurnInfoEntry& c, int tid,
                          const std::shared_ptr<VirtualUdpSocket>& s);
    void handleTurnSync(const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s);
    void handleTurnInfoAddition(const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s);
    void bothSymmetricBurst(const TurnInfoAddEntry& p, int tid, const ParticipantPtr& me,
                            const std::shared_ptr<VirtualUdpSocket>& s);
    void coneSideBurst(const TurnInfoAddEntry& a, const std::shared_ptr<const std::vector<long long>>& ordered,
                       const ParticipantPtr& me, const std::shared_ptr<VirtualUdpSocket>& s);
    bool burstAllowed(const ParticipantPtr& r, const std::string& ip);
    void handleProbe(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                     const std::shared_ptr<VirtualUdpSocket>& s);
    void handleProbeAck(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                        const std::shared_ptr<VirtualUdpSocket>& s);
    void handleProbe2(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                      const std::shared_ptr<VirtualUdpSocket>& s);
    void handleRelayEnable(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                           const std::shared_ptr<VirtualUdpSocket>& s);
    // Whether a first confirmation of r's path may come from k. A proven
    // answer (an acknowledgement carrying r's probe nonce; `proof` is what it
    // echoed, null for anything else) counts only while its sequence pair is
    // both records' current one and its nonce r's. For a member behind a
    // symmetric NAT it may come from any port of a reported IP; anything
    // else only from an exact reported address. Counts and thinly logs
    // refusals. A proven answer from another port that comes before two
    // relays have reported r at its sequence is held for their verdict (r's
    // NAT is not known yet), not dropped.
    bool mayConfirm(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k,
                    const std::shared_ptr<VirtualUdpSocket>& s, const ProbeProof* proof);
    // After relay reports of r read on socket s: once they show r's NAT
    // symmetric, confirms the path held by mayConfirm if it would be
    // confirmed arriving now (its socket s, still open, and what mayConfirm
    // admits); lets it go otherwise.
    void confirmHeldPath(const ParticipantPtr& r, const std::shared_ptr<VirtualUdpSocket>& s);
    // Confirms a held path if it would be confirmed arriving now.
    void confirmHeld(const ParticipantPtr& r, const VRLParticipantDetail::HeldPath& held,
                     const std::shared_ptr<VirtualUdpSocket>& s);
    // After r was taken at a reported new start: its roles go, its NAT is judged anew.
    void tookNewStart(const ParticipantPtr& r);
    // The sequence pair of a probe towards r, with r's nonce.
    std::string probePayload(const ParticipantPtr& r) const;
    std::string probePayload(int32_t peerSeq, uint64_t nonce) const;
    // A relay reported r at a sequence or address that may be a new start of
    // its process: noted and probed there, or taken at once when r's path
    // fell silent.
    void reportNewStart(const ParticipantPtr& r, int tid, const TurnInfoEntry& e, const TurnInfoEntry& mine,
                        const std::shared_ptr<VirtualUdpSocket>& s);
    // When r's confirmed path fell silent where heartbeats run, takes the new
    // start noted for r and probes it there; false otherwise.
    bool letSilentPathGo(const ParticipantPtr& r, const std::shared_ptr<VirtualUdpSocket>& s);
    // Whether heartbeats run between this member and `id` (one of the two
    // among the first kHeartbeatPositions, neither a peer relay).
    bool heartbeatsRunWith(const ParticipantPtr& r) const;
    // The new start of r that a probe with this pair from `from` comes from.
    std::optional<VRLParticipantDetail::NewStart> newStartProbedBy(const ParticipantPtr& r, const ParticipantPtr& me,
                                                                   const turninfo::SeqPair& pair,
                                                                   const std::string& from) const;
    // One probe back on k, at most once per burst interval per member.
    void counterProbe(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k, const std::string& payload);
    // Both sequences and r's nonce as they stand, for a confirmation that
    // carries no proof of its own.
    ProbeProof checkedNow(const ParticipantPtr& r) const;
    // Whether a probe (or probe2) from k claiming r is answered; counts and
    // thinly logs the refusals.
    bool mayAnswer(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k,
                   const std::shared_ptr<VirtualUdpSocket>& s, const char* what);
    // Takes one probe from the layer's budget.
    bool probeAllowed();
    // Confirms r's path k in one step with `checked`, what the answer was
    // checked under; false (and nothing changed) when it no longer stands.
    bool tunnelSuccess(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k, int type,
                       const std::shared_ptr<VirtualUdpSocket>& s, const ProbeProof& checked);
    // Probes to the addresses of a member's turn entry: its outer one (not
    // behind a symmetric NAT) and its inner one when both seem to share a network.
    void probeAddresses(const std::string& pair, long long uid, bool symmetric, const TurnInfoEntry& peerEntry,
                        const TurnInfoEntry& myEntry, const std::shared_ptr<VirtualUdpSocket>& s);
    // A turn entry of what the relays reported for r.
    TurnInfoEntry entryOf(const ParticipantPtr& r) const;
    ParticipantPtr createRecord(const TurnInfoEntry& e, int tid);
    void clearAllRelayEnabled();
    VRLUdpMessage makeNegotiation(int type, const std::string& payload) const;
    std::shared_ptr<OXNetworkWithP2pRelayMetrix> trafficMetrix() const;
    bool p2pRelayForwardMessage(const VRLUdpMessage& msg, const ParticipantPtr& sender,
                                const std::shared_ptr<VirtualUdpSocket>& s);
    void readMediaControl(const VRLUdpMessage& msg, const ParticipantPtr& sender);

    const std::shared_ptr<UdpRelayInfo> relayInfo_;
    const long long sessionId_;
    mutable vrl::RecursiveMutex mutex;
    std::unordered_map<long long, ParticipantPtr> turnParticipants VRL_GUARDED_BY(mutex);
    ParticipantPtr myself_ VRL_GUARDED_BY(mutex);
    std::shared_ptr<const std::vector<long long>> ordered_participants VRL_GUARDED_BY(mutex);
    std::shared_ptr<const ParticipantMap> activeMap_ VRL_GUARDED_BY(mutex);
    std::atomic<int32_t> maxP2pRelayNum_{0};
    std::atomic<int32_t> keepAliveTick{0};
    vrl::Mutex portMapperMutex_;
    std::unique_ptr<NatPortMapper> portMapper_ VRL_GUARDED_BY(portMapperMutex_);
    std::shared_ptr<OXNetworkWithP2pRelayMetrix> p2pRelayMetrix_ VRL_GUARDED_BY(mutex);
    std::atomic<int64_t> lastTurnSyncProbeMs_{0};
    VRLRateWindow probeBudget_{kMaxProbesPerSecond, kBudgetWindowMs};
    TurnInfoGate turnInfoGate_{{kTurnInfoBytesPerRelayPerSecond, kExaminedTurnInfoBytesPerSessionPerSecond,
                                kTextBeyondTheRatioPerRelayPerSecond, kExaminedTextPerDatagramByte, kMaxTurnInfoBytes, kRefusedTurnInfosKept,
                                kBudgetWindowMs}};
    vrl::Mutex answerMutex_;
    // Per source IP; under answerMutex_.
    std::unordered_map<std::string, std::unique_ptr<VRLRateWindow>> answerBudgets_ VRL_GUARDED_BY(answerMutex_);
    // One log line per second for each kind of refusal an outsider can cause.
    VRLRateWindow probeRefusalLog_{1, kBudgetWindowMs};
    VRLRateWindow recordRefusalLog_{1, kBudgetWindowMs};
    VRLRateWindow budgetLog_{1, kBudgetWindowMs};
    vrl::Mutex seamMutex_;
    std::function<void(long long)> confirmSeam_ VRL_GUARDED_BY(seamMutex_);
};
