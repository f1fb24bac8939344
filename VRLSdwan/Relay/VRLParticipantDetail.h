#pragma once
// The relay socket's record of one member of the call (this member's own
// record included): what the relays reported about its addresses and NAT, the
// confirmed direct path to it, its peer-relay role, the stream requests it
// sent while this member forwards for it, and the uplink window counted for it.
//
// Locking: `mutex` guards the address fields and their analysis, `p2pChannel`,
// the held message and `pendingUpReport`. The layer's lock is always taken
// before a record's lock. Flags and counters that several threads touch are
// atomics; the stream maps are guarded by the layer's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "VRLSdwan/Relay/ProbeProof.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VirtualChannel;
class VirtualUdpSocket;
class VRLMetrixDataUp;
class VRLUdpMessage;

class VRLParticipantDetail {
public:
    static constexpr uint16_t kPortDetectRounds = 20;
    static constexpr size_t kMaxRelayAddresses = 8;
    // Three ports of one symmetric NAT within this step of each other let the
    // peer guess the next ones.
    static constexpr int kPortDetectStep = 16;
    static constexpr int kUpWindowJump = 20;
    static constexpr int64_t kUpReportMinMs = 500;
    static constexpr int64_t kUpReportSlowMs = 1000;
    static constexpr int kUpReportCount = 9;
    static constexpr int kUpReportSlowCount = 3;

    // Bits of a probe nonce: exact in any peer's JSON number reader.
    static constexpr int kProbeNonceBits = 53;

    VRLParticipantDetail();
    // A fresh nonce from the system's random source.
    static uint64_t freshProbeNonce();
    virtual ~VRLParticipantDetail() = default;

    bool p2pRelayEnabled() const { return p2pRelayEnabled_.load(std::memory_order_acquire); }
    void setP2pRelayEnabled(bool on) { p2pRelayEnabled_.store(on, std::memory_order_release); }

    // Recomputes isSymmetric and canPortDetect from _outerIpFromRelay.
    void analyseOuterIpFromRelay();
    // Counts one message the member sent through this member as peer relay;
    // an uplink report when one is due.
    std::shared_ptr<VRLMetrixDataUp> metrixProcess(const VRLUdpMessage& message);

    // Stores what a relay on path index tid reported; under `mutex`.
    void storeAddresses(int tid, const std::string& outer, const std::string& inner);
    // Back to a new turn sequence: addresses from relays forgotten, path
    // unconfirmed, a held answer let go.
    void resetToSeq(int32_t seq);

    // A path held for the relays' verdict and what its answer was proven
    // under. The socket it came on is referred to weakly: a hold never keeps
    // a closed socket alive.
    struct HeldPath {
        std::shared_ptr<VirtualChannel> channel;
        std::weak_ptr<VirtualUdpSocket> socket;
        ProbeProof proof;
    };

    // What a relay's report of the member at a sequence is to the record.
    enum class Report {
        kCurrent,   // its sequence now: stored
        kRise,      // a higher one: the member's socket or NAT changed
        kLate,      // a lower one from a relay that never reported the current
                    // one: an older report delivered late, never stored
        kNewStart,  // a lower one from a relay that reported the current one,
                    // or the current one at another address while the path
                    // stands: the member's process may have started again
    };
    Report classifyReport(int tid, int32_t seq, const std::string& outer) const;
    // A report that the member may have started again, kept beside the
    // confirmed path until the member proves itself there or the path goes
    // silent. A report of another sequence replaces the one kept.
    struct NewStart {
        int32_t seq = 0;
        uint64_t nonce = 0;  // carried by the probes to the reported address
        std::unordered_map<int32_t, std::string> outer;
        std::string inner;
        // An answer proven from another port of a reported IP before the
        // relays showed the new start's NAT symmetric (their reports arrive
        // one by one), held for that verdict as a first path's is.
        std::shared_ptr<VirtualChannel> held;
        std::weak_ptr<VirtualUdpSocket> heldSocket;
        std::string heldFrom;
        ProbeProof heldProof;
    };
    // Notes relay tid's report; the probe to send there (its sequence and nonce).
    NewStart noteNewStart(int tid, int32_t seq, const std::string& outer, const std::string& inner);
    std::optional<NewStart> newStart() const;
    // Takes the new start as the member's sequence (its reports and nonce,
    // the path unconfirmed) when `proof` answers its probe from `from`, an
    // address a relay reported for it, or, without a proof, whatever start
    // is kept. False when none matches; a proven answer on k from another
    // port of a reported IP is then held for the relays' verdict.
    bool adoptNewStart(const ProbeProof* proof, const std::string& from,
                       const std::shared_ptr<VirtualChannel>& k = nullptr,
                       const std::shared_ptr<VirtualUdpSocket>& s = nullptr);
    // Takes the new start when the answer held for it is proven now (the
    // relays showed its NAT symmetric); the held path, for the taker to
    // confirm as a held first path.
    std::optional<HeldPath> adoptHeldNewStart();
    // Whether ip is one a relay reported for the new start.
    bool isNewStartIp(const std::string& ip) const;

    // Confirms the path k in one step with the check: only while the
    // member's sequence and nonce are still the ones the answer was checked
    // under (a rise or a new start on another thread lets it go).
    bool confirmPath(const std::shared_ptr<VirtualChannel>& k, int32_t peerSeq, uint64_t nonce, int64_t nowMs);
    // How many relays reported the member at its sequence so far; a
    // symmetric NAT shows only to two or more.
    size_t relayReports() const;
    // Holds the path of a proven answer that came before the relays showed
    // the member's NAT (see the layer's mayConfirm); the first one is kept.
    // An answer proven under another sequence or nonce than the member's now
    // is refused (false): a turn info read on another thread may have raised
    // the sequence after the answer was checked.
    bool holdPath(std::shared_ptr<VirtualChannel> k, const std::shared_ptr<VirtualUdpSocket>& s,
                  const ProbeProof& proof);
    // Takes the held path once two or more relays have reported the member
    // (their verdict on its NAT is in); none while none is held or the
    // verdict is still out. What it was held under is the taker's to check
    // again: it may have changed since.
    std::optional<HeldPath> takeHeldPath();
    // Whether ip is one the relays reported for the member (outer or inner).
    bool isKnownIp(const std::string& ip) const;
    // Whether `from` answers for the new start: an address a relay reported
    // for it, or any port of such an IP once the relays saw it at several.
    static bool answersFor(const NewStart& start, const std::string& from);
    // Whether "ip:port" is exactly an address the relays reported for it.
    bool isKnownAddress(const std::string& address) const;
    std::shared_ptr<VirtualChannel> channel() const;
    void setChannel(std::shared_ptr<VirtualChannel> c);
    std::string innerAddress() const;

    std::atomic<long long> uid{0};
    std::atomic<int32_t> relayRatio{0};
    std::atomic<bool> isSymmetric{false};
    std::atomic<bool> canPortDetect{false};
    std::atomic<uint16_t> portDetectBase{0};
    std::atomic<uint16_t> portDetectRounds{kPortDetectRounds};
    std::atomic<int32_t> turnSeq{0};
    std::atomic<bool> p2pSuccess{false};
    std::atomic<int32_t> probeReceived{0};
    std::atomic<int64_t> lastRecvTime{0};
    std::atomic<uint16_t> forwardSeq{0};
    std::atomic<uint16_t> relayPathSeq{0};
    // Steady ms of the last port-detect burst towards the member; 0 = none.
    std::atomic<int64_t> lastBurstMs{0};
    // Steady ms of the last probe sent back in answer to the member's probe; 0 = none.
    std::atomic<int64_t> lastCounterProbeMs{0};
    // Unpredictable value carried in every probe to the member ("n"); the
    // member echoes probes unchanged, so an acknowledgement carrying it
    // answers a probe this member really sent. Renewed with the turn sequence.
    std::atomic<uint64_t> probeNonce;
    const int64_t createTime;

    mutable vrl::Mutex mutex;
    // Guarded by `mutex`.
    std::unordered_map<int32_t, std::string> _outerIpFromRelay VRL_GUARDED_BY(mutex);
    std::string innerIp VRL_GUARDED_BY(mutex);
    std::string outerAddress VRL_GUARDED_BY(mutex);
    std::shared_ptr<VirtualChannel> p2pChannel VRL_GUARDED_BY(mutex);
    std::shared_ptr<VRLUdpMessage> heldMessage VRL_GUARDED_BY(mutex);
    int64_t heldTime VRL_GUARDED_BY(mutex) = 0;
    uint16_t heldSentTime VRL_GUARDED_BY(mutex) = 0;
    std::shared_ptr<VRLMetrixDataUp> pendingUpReport VRL_GUARDED_BY(mutex);
    std::shared_ptr<VirtualChannel> heldPath VRL_GUARDED_BY(mutex);
    std::weak_ptr<VirtualUdpSocket> heldPathSocket VRL_GUARDED_BY(mutex);
    ProbeProof heldProof VRL_GUARDED_BY(mutex);
    std::optional<NewStart> newStart_ VRL_GUARDED_BY(mutex);

    // Guarded by the layer's lock.
    std::unordered_map<long long, int32_t> mainVideoSenders;
    std::unordered_map<long long, int32_t> thumbVideoSenders;
    std::unordered_map<long long, int32_t> audioSenders;

    // Uplink window; touched by the one thread forwarding for this member.
    int16_t upMaxTseq = 0;
    uint16_t upMinTseq = 0;
    int32_t upCount = 0;
    std::atomic<uint8_t> upTid{0};  // also read by the member-removal check
    int64_t upLastReportTime;

private:
    void resetLocked(int32_t seq, uint64_t nonce) VRL_REQUIRES(mutex);
    // The new start kept becomes the member's sequence.
    void adoptLocked() VRL_REQUIRES(mutex);
    bool isNewStartIpLocked(const std::string& ip) const VRL_REQUIRES(mutex);

    std::atomic<bool> p2pRelayEnabled_{false};
};
