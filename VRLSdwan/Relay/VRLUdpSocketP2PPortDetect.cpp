// Port detection for members behind symmetric NATs: the turn sync (probe again,
// report to the relay from a fresh local port) and the probe bursts towards
// the ports the relay's additions predict.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Relay/TurnInfoEntry.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

using json = nlohmann::json;
using Lock = vrl::RecursiveLockGuard;

namespace {

// The both-symmetric burst tries this many ports upwards from its base: 41 guesses reach base+40
// at step 1 and base+80 at step 2.
constexpr int kBothSymmetricOffsets = 41;
// Each cone-side burst covers two windows of this width, one below the base and one from it
// upwards, so up to 80 probes leave per round.
constexpr int kConeSideWidth = 40;
constexpr int kConeSideRounds = 20;
constexpr int kMaxProbesReceived = 3;
constexpr int kFirstNine = 9;
constexpr int kFirstEight = 8;
constexpr int kMaxPort = 65535;
// Bytes of relay text one log line carries.
constexpr size_t kLoggedBytes = 256;

// Index of id in the list, or -1.
int positionOf(const std::shared_ptr<const std::vector<long long>>& list, long long id) {
    // A null list gives the same -1 as an absent id, so callers must test for >= 0 before
    // comparing with an upper limit.
    if (!list) return -1;
    const auto it = std::find(list->begin(), list->end(), id);
    return it == list->end() ? -1 : static_cast<int>(it - list->begin());
}

}  // namespace

// Does two independent jobs: it probes the unconnected members again, rate limited, and then, only
// for a symmetric member that can port detect, tells the relay which peers are still wanted.
void VRLUdpSocketP2PRelayImpl::handleTurnSync(const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s) {
    const int tid = msg.tid;
    // Turn syncs and additions come unenciphered from the relays: anyone
    // sending with a relay's address can repeat them at will, so every line
    // they write is sampled, and relay text is escaped and cut.
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: receive turn sync from tid:%d", tid);
    const auto me = myself();
    if (!me || me->p2pRelayEnabled()) return;
    const TurnInfoEntry self = entryOf(me);
    // Every relay may send turn syncs, and anyone with a relay's address can:
    // the members are probed again at most once per interval. The report
    // below goes to the relay itself and is sent every time.
    const int64_t now = vrl::KitClock::steadyMs();
    int64_t last = lastTurnSyncProbeMs_.load();
    // Zero means no sync has probed yet. The exchange runs only once the time test has passed, so
    // a refused sync does not push the interval forward, and when two threads read the same last
    // value only one of them wins and probes.
    const bool probeAgain = (last == 0 || now - last >= kTurnSyncIntervalMs || now < last) &&
                            lastTurnSyncProbeMs_.compare_exchange_strong(last, now);
    if (probeAgain) {
        // The mutex stays held while probing because the loop walks turnParticipants. entryOf
        // takes the member's own mutex inside it, so the lock order is this mutex first, then the
        // member's.
        Lock lk(mutex);
        for (const auto& [id, r] : turnParticipants) {
            if (id == selfUid || r->p2pSuccess) continue;
            send_probe(probePayload(r), r, entryOf(r), self, s);
        }
    }
    if (!me->isSymmetric) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: no report for me is not symmetric");
        return;
    }
    if (!me->canPortDetect) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: no report for me is symmetric but can not port detect");
        return;
    }
    const auto ordered = orderedParticipants();
    if (!ordered) return;
    const int pos = positionOf(ordered, selfUid);
    // A member missing from the list has pos -1 and is treated like one behind the ninth place.
    const bool first9 = pos >= 0 && pos < kFirstNine;
    // Both start as arrays so that an empty one is written as [] and not as null.
    json sym = json::array(), cone = json::array();
    {
        Lock lk(mutex);
        // Sorts a wanted peer by NAT kind. A symmetric peer that can not port detect lands in
        // neither list, since guessing its port has no chance; self and connected peers are
        // dropped too.
        auto consider = [&](const ParticipantPtr& r) {
            if (r->uid == selfUid || r->p2pSuccess) return;
            if (!r->isSymmetric)
                cone.push_back(r->uid.load());
            else if (r->canPortDetect)
                sym.push_back(r->uid.load());
        };
        // Bounds the pairs in large groups. With 30 members, the one at position 3 may name all 29
        // others, while the one at position 20 names at most the eight at positions 0 to 7.
        if (first9) {
            for (const auto& [id, r] : turnParticipants) {
                (void)id;
                consider(r);
            }
        } else {
            for (size_t i = 0; i < ordered->size() && i < static_cast<size_t>(kFirstEight); ++i) {
                // The ordered list can hold ids that have no entry in turnParticipants; those are
                // skipped.
                const auto it = turnParticipants.find((*ordered)[i]);
                if (it != turnParticipants.end()) consider(it->second);
            }
        }
    }
    const std::string report = json{{"Sym", sym}, {"Cone", cone}}.dump();
    const auto relay = relayInfo_ ? relayInfo_->detail(tid) : nullptr;
    // The relay test comes first: a null relayInfo_ leaves relay null, so serverRelayCount() is
    // not reached through a null pointer.
    if (!relay || !relay->channel || tid >= relayInfo_->serverRelayCount()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: no relay for tid:%d when report to turn sync", tid);
        return;
    }
    VRLUdpMessage m(VRLUdpMessageTypeTurnSyncReport, selfUid, sessionId_, 0, shared_const_buffer(report),
                    shared_const_buffer());
    m.tid = relay->index;
    VRL_LOG_SAMPLED(VRL_LOGI,
                    "p2p: report to relay:%d for turn sync with wantPeers:%s, expect relay to know my newest out "
                    "ip/port and match peers to port detect",
                    tid, VRLLogText::escape(report, kLoggedBytes).c_str());
    // A symmetric NAT maps each new flow to a new outer port. Writing from a temporary socket
    // shows the relay the most recent mapping, from which the next port can be guessed; an already
    // open socket would show an old one.
    relay->channel->createTempSockAndWrite(m);
}

// Returning true uses up the member's interval, so callers ask this last, after every check that
// could still cancel the burst. An unknown address is refused before the time is stamped and costs
// nothing. Both kinds of burst share the one timestamp per member.
bool VRLUdpSocketP2PRelayImpl::burstAllowed(const ParticipantPtr& r, const std::string& ip) {
    if (!r->isKnownIp(ip)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: no port detect burst to %s: not an address the relays reported for uid:%lld",
                        VRLLogText::escape(ip, kLoggedBytes).c_str(), r->uid.load());
        return false;
    }
    const int64_t now = vrl::KitClock::steadyMs();
    int64_t last = r->lastBurstMs.load();
    if (last != 0 && now - last < kBurstIntervalMs) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: port detect burst to uid:%lld skipped: the last one was %lld ms ago",
                        r->uid.load(), static_cast<long long>(now - last));
        return false;
    }
    // If another thread stamped the member since the load above, the exchange fails and this
    // caller sends nothing.
    return r->lastBurstMs.compare_exchange_strong(last, now);
}

void VRLUdpSocketP2PRelayImpl::handleTurnInfoAddition(const VRLUdpMessage& msg,
                                                      const std::shared_ptr<VirtualUdpSocket>& s) {
    const int tid = msg.tid;
    if (msg.payload.empty()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: incorrect turn info addition from tid:%d without payload", tid);
        return;
    }
    const auto ordered = orderedParticipants();
    const auto me = myself();
    if (!ordered || !me) return;
    const std::string text = msg.payload.toString();
    json j;
    std::string why;
    const std::string shown = VRLLogText::escape(text, kLoggedBytes);
    if (!VRLJsonGuard::parse(text, j, &why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn info addition:%s %s", why.c_str(), shown.c_str());
        return;
    }
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: receive turn info addtions from tid:%d with: %s", tid, shown.c_str());
    // Counts as a JSON size, before the type is checked: null is 0, a number or string is 1. An
    // object with one key therefore passes here and is refused by the array test below.
    const size_t count = j.is_null() ? 0 : (j.is_array() || j.is_object()) ? j.size() : 1;
    if (count != 1 && count != 2) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: error turn info additions for count = %d", static_cast<int>(count));
        return;
    }
    std::vector<TurnInfoAddEntry> adds;
    // All entries are converted before any burst starts, so a malformed second entry also stops
    // the first from being acted on.
    try {
        if (!j.is_array()) throw std::invalid_argument("turn info addition is not an array");
        for (const auto& e : j) adds.push_back(e.get<TurnInfoAddEntry>());
    } catch (const std::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse entry of turn info add:%s . %s", shown.c_str(), e.what());
        return;
    }
    // Two entries describe a pair of symmetric members, and the one that is not self is the
    // target. A single entry describes one symmetric member that the cone members should probe.
    if (adds.size() == 2)
        bothSymmetricBurst(adds[adds[0].Id == selfUid ? 1 : 0], tid, me, s);
    else
        coneSideBurst(adds[0], ordered, me, s);
}

void VRLUdpSocketP2PRelayImpl::bothSymmetricBurst(const TurnInfoAddEntry& p, int tid, const ParticipantPtr& me,
                                                  const std::shared_ptr<VirtualUdpSocket>& s) {
    const auto r = participant(p.Id);
    if (!r) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: no participant for uid:%lld", static_cast<long long>(p.Id));
        return;
    }
    if (!me->isSymmetric || !me->canPortDetect) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p: me %lld isSymmetric:%d canPortDetect:%d, perhaps incorrect in turn info addtions",
                        selfUid, me->isSymmetric ? 1 : 0, me->canPortDetect ? 1 : 0);
        return;
    }
    if (!r->isSymmetric || !r->canPortDetect) {
        VRL_LOG_SAMPLED(
            VRL_LOGW, "p2p: participant %lld isSymmetric:%d canPortDetect:%d, perhaps incorrect in turn info addtions",
            static_cast<long long>(p.Id), r->isSymmetric ? 1 : 0, r->canPortDetect ? 1 : 0);
        return;
    }
    if (r->p2pSuccess) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: no probe for uid:%lld because p2pSuccess", static_cast<long long>(p.Id));
        return;
    }
    // This many probes from the peer have already arrived, so further port guessing is not needed.
    if (r->probeReceived >= kMaxProbesReceived) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: no probe for uid:%lld because probe has received:%d",
                        static_cast<long long>(p.Id), r->probeReceived.load());
        return;
    }
    if (!burstAllowed(r, p.Ip)) return;
    const std::string pair = probePayload(r);
    const VRLUdpMessage probe = makeNegotiation(VRLUdpMessageTypeTurnProbe, pair);
    // The guess starts one above the port the relay reported. The cast keeps it in 16 bits: 65535
    // gives base 0.
    const int base = static_cast<uint16_t>(p.Port + 1);
    // The two members of a pair walk different tables when their additions
    // come on path indexes of the same parity, so their guesses interleave.
    const bool consecutive = (selfUid > p.Id) == (tid % 2 == 1);
    const int step = consecutive ? 1 : 2;
    int ports[4] = {0, 0, 0, 0};
    for (int i = 0; i < kBothSymmetricOffsets; ++i) {
        const int port = base + i * step;
        // Recorded before the range check, so the log line shows the computed ports, which near
        // the top of the range may include some that were not sent.
        if (i < 4) ports[i] = port;
        if (port > kMaxPort) continue;
        send_to_address(probe, p.Ip, std::to_string(port), s);
    }
    // At most one burst per member and interval (burstAllowed): one line each.
    VRL_LOGI(
        "p2p: >>>>> send port detect probe to uid:%lld with ip:%s and seqPair:%s port:[%d, %d, %d, %d...] for "
        "both symmetric NAT",
        static_cast<long long>(p.Id), VRLLogText::escape(p.Ip, kLoggedBytes).c_str(), pair.c_str(), ports[0], ports[1],
        ports[2], ports[3]);
}

void VRLUdpSocketP2PRelayImpl::coneSideBurst(const TurnInfoAddEntry& a,
                                             const std::shared_ptr<const std::vector<long long>>& ordered,
                                             const ParticipantPtr& me, const std::shared_ptr<VirtualUdpSocket>& s) {
    // An addition about self asks nothing of this member, as the others do the probing; only a
    // mismatch with its own NAT state is logged.
    if (a.Id == selfUid) {
        if (!me->isSymmetric || !me->canPortDetect)
            VRL_LOG_SAMPLED(VRL_LOGW,
                            "p2p: me %lld isSymmetric:%d canPortDetect:%d, perhaps incorrect in turn info addtions",
                            selfUid, me->isSymmetric ? 1 : 0, me->canPortDetect ? 1 : 0);
        return;
    }
    const auto r = participant(a.Id);
    if (!r) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: no participant for uid:%lld", static_cast<long long>(a.Id));
        return;
    }
    if (r->p2pSuccess || me->isSymmetric) return;
    if (!r->isSymmetric || !r->canPortDetect) {
        VRL_LOG_SAMPLED(
            VRL_LOGW, "p2p: participant %lld isSymmetric:%d canPortDetect:%d, perhaps incorrect in turn info additions",
            static_cast<long long>(a.Id), r->isSymmetric ? 1 : 0, r->canPortDetect ? 1 : 0);
        return;
    }
    const int mine = positionOf(ordered, selfUid);
    const int theirs = positionOf(ordered, a.Id);
    // One of the two must stand in the first nine places: positions 12 and 4 pass, 12 and 15 do
    // not. An absent member counts as -1 and does not qualify.
    if (!((mine >= 0 && mine < kFirstNine) || (theirs >= 0 && theirs < kFirstNine))) return;
    // Counts the rounds still left for this member. At 0 its windows are used up, and returning
    // before burstAllowed leaves the interval untouched.
    const int n = r->portDetectRounds;
    if (n == 0) return;
    if (!burstAllowed(r, a.Ip)) return;
    const std::string pair = probePayload(r);
    const VRLUdpMessage probe = makeNegotiation(VRLUdpMessageTypeTurnProbe, pair);
    // The base is fixed by the first burst. Later additions with another port do not move it, so
    // the windows of successive rounds join without gaps.
    if (r->portDetectBase == 0) r->portDetectBase = static_cast<uint16_t>(a.Port + 1);
    const int base = r->portDetectBase;
    // The windows move outwards as n falls. With base 40001, n=20 gives lo 39961 and hi 40001,
    // n=19 gives 39921 and 40041, and n=1 gives 39201 and 40761. The casts wrap: base 30 with n=20
    // gives lo 65526, of which only the ports up to 65535 are sent.
    const int lo = static_cast<uint16_t>(base - (kConeSideRounds + 1 - n) * kConeSideWidth);
    const int hi = static_cast<uint16_t>(base + (kConeSideRounds - n) * kConeSideWidth);
    for (int i = 0; i < kConeSideWidth; ++i) {
        if (lo + i <= kMaxPort) send_to_address(probe, a.Ip, std::to_string(lo + i), s);
        if (hi + i <= kMaxPort) send_to_address(probe, a.Ip, std::to_string(hi + i), s);
    }
    // At most one burst per member and interval (burstAllowed): one line each.
    VRL_LOGI(
        "p2p: >>>>> send port detect probe to uid:%lld with ip:%s and seqPair:%s port:%d+[0..39]] and %d+[0..39] "
        "for peer symmetric NAT and perhaps self port restricted cone",
        static_cast<long long>(a.Id), VRLLogText::escape(a.Ip, kLoggedBytes).c_str(), pair.c_str(), lo, hi);
    // Lowered only after a burst went out, so a round refused by burstAllowed is tried again with
    // the same windows. n is at least 1 here and can not wrap.
    r->portDetectRounds = static_cast<uint16_t>(n - 1);
}
