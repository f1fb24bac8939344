// Negotiation of direct paths: turn info from the relays, probes between
// members, their acknowledgements and peer-relay announcements.
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Relay/PeerAddress.h"
#include "VRLSdwan/Relay/TurnInfoEntry.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/OXGZip.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

using json = nlohmann::json;
using Lock = vrl::RecursiveLockGuard;

// A turn info that parsed as one: its elements and its change item, read
// once whether it is read at once or held for the next tick.
struct ReadableTurnInfo {
    json elements;
    size_t changeIdx = 0;
    TurnInfoEntry change;
};

namespace {

// A peer's announced share is a percentage; anything outside it (or too large
// for an integer at all) is held to the nearest end before it is converted.
constexpr double kMinRelayRatio = 0;
constexpr double kMaxRelayRatio = 100;

// Whether a disabled peer layer drops this type; logs it, one line per type
// and interval (anyone can send these).
bool droppedWhileDisabled(int type) {
    switch (type) {
        case VRLUdpMessageTypeTurnInfo:
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore received turn info while p2pEnabled is NO");
            return true;
        case VRLUdpMessageTypeTurnProbe:
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore received turn probe while p2pEnabled is NO");
            return true;
        case VRLUdpMessageTypeTurnProbeAck:
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore received turn probe ACK while p2pEnabled is NO");
            return true;
        case VRLUdpMessageTypeTurnProbe2:
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore received turn probe2 while p2pEnabled is NO");
            return true;
        case VRLUdpMessageTypeTurnP2pRelayEnable:
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore received turn p2p relay enable while p2pEnabled is NO");
            return true;
        case VRLUdpMessageTypeTurnInfoAddition:
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore received turn info addition while p2pEnabled is NO");
            return true;
        default: return false;
    }
}

std::string originOf(const std::shared_ptr<VirtualUdpSocket>& s, const std::shared_ptr<VirtualChannel>& k) {
    const auto a = s && k ? s->getOriginAddr(k) : nullptr;
    return a ? *a : std::string();
}

// The key of the probe nonce in a probe's sequence pair.
constexpr const char* kProbeNonceKey = "n";

// Bytes of a peer's payload one log line carries, once the payload has been
// read as what it claims to be.
constexpr size_t kLoggedPayloadBytes = 256;
// Bytes of a parser's reason one log line carries.
constexpr size_t kLoggedReasonBytes = 160;

std::string logged(const std::string& text) { return VRLLogText::escape(text, kLoggedPayloadBytes); }

// A turn entry for the log: its numbers and addresses, never other text.
std::string brief(const TurnInfoEntry& e) {
    return "Id:" + std::to_string(e.Id) + " Seq:" + std::to_string(e.Seq) + " Udp:" + peeraddr::forLog(e.Udp) +
           " InnerIp:" + peeraddr::forLog(e.InnerIp);
}

// Relays and peers are outside parties: their JSON passes the depth guard.
// A refusal is logged by the caller, one line per kind of message and
// interval, with the payload's length: the parser's reason ends with the
// bytes it read last, so it is cut before them.
bool parseOutside(const std::string& text, json& out, std::string& why) {
    if (VRLJsonGuard::parse(text, out, &why)) return true;
    why = why.substr(0, std::min(why.find("; last read"), kLoggedReasonBytes));
    return false;
}

// A refused turn-info element is described, never dumped: dump() recurses
// once per nesting level of text the relay chose.
std::string describe(const json& element) {
    return std::string(element.type_name()) + " of " + std::to_string(element.size()) + " items";
}

// The text of a turn info, inflated when the relay compressed it. None when
// it does not inflate or comes to more than `maxBytes` in either form: the
// inflater stops at the cap, so a small datagram cannot balloon into text
// that takes long to parse. `quiet` leaves the failure unlogged, when a
// larger room is tried next.
std::optional<std::string> turnInfoText(const VRLUdpMessage& msg, size_t maxBytes, bool quiet = false) {
    if (!msg.hasFlag(VRLUdpMessageFlagGzip)) {
        if (msg.payload.size() > maxBytes) {
            if (!quiet)
                VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn info: too large (%zu bytes, at most %zu)",
                                msg.payload.size(), maxBytes);
            return std::nullopt;
        }
        return msg.payload.toString();
    }
    const auto inflated =
        OXGZip::gunzippedData2(boost::asio::const_buffer(msg.payload.data(), msg.payload.size()), maxBytes);
    if (!inflated.first) {
        if (!quiet)
            VRL_LOG_SAMPLED(VRL_LOGW,
                            "failed to parse turn info: inflate failed or too large (%zu bytes, at most %zu inflated)",
                            msg.payload.size(), maxBytes);
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(inflated.first.get()), inflated.second);
}

// What a turn info's text reads as: an array with a change item that is an
// entry, or null (with one sampled line per kind of refusal).
TurnInfoGate::TurnInfo readableTurnInfo(const VRLUdpMessage& msg, const std::string& text) {
    auto t = std::make_shared<ReadableTurnInfo>();
    json& arr = t->elements;
    std::string why;
    if (!parseOutside(text, arr, why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn info:%s (%zu bytes)", why.c_str(), text.size());
        return nullptr;
    }
    if (!arr.is_array()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: received error turn info after json unmarshal, %s of %zu bytes",
                        arr.type_name(), text.size());
        return nullptr;
    }
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: turn info received from relay of tid:%d with %zu elements dataSize:%d, %d",
                    static_cast<int>(msg.tid), arr.size(), static_cast<int>(msg.payload.size()),
                    static_cast<int>(text.size()));
    if (arr.empty()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: incorrect turnInfo with count < 1");
        return nullptr;
    }
    t->changeIdx = arr.size();
    for (size_t i = 0; i < arr.size(); ++i)
        if (turninfo::isChangeItem(arr[i])) {
            t->changeIdx = i;
            break;
        }
    if (t->changeIdx == arr.size()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "Cannot find Change item in turn info of %zu elements. ignore", arr.size());
        return nullptr;
    }
    try {
        t->change = arr[t->changeIdx].get<TurnInfoEntry>();
    } catch (const std::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse first entry of turn info: element %zu. %s", t->changeIdx, e.what());
        return nullptr;
    }
    return t;
}

}  // namespace

// Unlisted senders arrive on a fresh channel per datagram, so a confirmed path
// is the same channel object or the same remote endpoint.
bool sameEndpoint(const std::shared_ptr<VirtualUdpSocket>& s, const std::shared_ptr<VirtualChannel>& a,
                  const std::shared_ptr<VirtualChannel>& b) {
    if (!a || !b) return false;
    if (a == b) return true;
    const std::string ta = originOf(s, a);
    return !ta.empty() && ta == originOf(s, b);
}

namespace {

}  // namespace

struct VRLUdpSocketP2PRelayImpl::TurnElements {
    std::vector<std::pair<size_t, TurnInfoEntry>> entries;
    size_t refused = 0;
    size_t notRead = 0;
    // The first refused element: index, description, reason.
    size_t firstRefused = 0;
    std::string firstWhat;
    std::string firstWhy;

    void refuse(size_t index, std::string what, const char* why) {
        if (refused++ == 0) {
            firstRefused = index;
            firstWhat = std::move(what);
            firstWhy = why;
        }
    }
};

void VRLUdpSocketP2PRelayImpl::receiveP2pRelayNegotiateMsg(const std::shared_ptr<VirtualChannel>& channel,
                                                           const std::shared_ptr<VRLUdpMessage>& msg, VRLUdpSocket&,
                                                           const std::shared_ptr<VirtualUdpSocket>& s) {
    if (msg) negotiate(channel, *msg, s);
}

void VRLUdpSocketP2PRelayImpl::negotiate(const std::shared_ptr<VirtualChannel>& channel, const VRLUdpMessage& msg,
                                         const std::shared_ptr<VirtualUdpSocket>& s) {
    if (!s) return;
    const int type = static_cast<int>(msg.type);
    if (relayInfo_ && relayInfo_->p2p_enabled_ratio == 0 && droppedWhileDisabled(type)) return;
    // A restart's old socket delivers what it still holds until its queued
    // close: a path through it dies with it, so nothing arriving there
    // negotiates (the relays report again on the new registration).
    if (channel && !channel->isOf(*s)) {
        ++oldSocketDrops;
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: negotiation message of type %d from uid:%lld on a replaced socket ignored",
                        type, static_cast<long long>(msg.from));
        return;
    }
    switch (type) {
        case VRLUdpMessageTypeTurnInfo: handleTurnInfo(msg, s); return;
        case VRLUdpMessageTypeTurnProbe: handleProbe(channel, msg, s); return;
        case VRLUdpMessageTypeTurnProbeAck: handleProbeAck(channel, msg, s); return;
        case VRLUdpMessageTypeTurnProbe2: handleProbe2(channel, msg, s); return;
        case VRLUdpMessageTypeTurnP2pRelayEnable: handleRelayEnable(channel, msg, s); return;
        case VRLUdpMessageTypeTurnInfoAddition: handleTurnInfoAddition(msg, s); return;
        case VRLUdpMessageTypeTurnSync: handleTurnSync(msg, s); return;
        default: return;
    }
}

VRLUdpMessage VRLUdpSocketP2PRelayImpl::makeNegotiation(int type, const std::string& payload) const {
    return VRLUdpMessage(static_cast<VRLUdpMessageType>(type), selfUid, 0, 0, shared_const_buffer(payload),
                         shared_const_buffer());
}

VRLUdpSocketP2PRelayImpl::ParticipantPtr VRLUdpSocketP2PRelayImpl::createRecord(const TurnInfoEntry& e, int tid) {
    Lock lk(mutex);
    if (e.Id != selfUid && turnParticipants.size() >= kMaxTurnRecords) {
        uint64_t more = 0;
        if (recordRefusalLog_.admit(&more))
            VRL_LOGW("p2p: turn info member %lld ignored: %d members known already (%llu more ignored)",
                     static_cast<long long>(e.Id), static_cast<int>(turnParticipants.size()),
                     static_cast<unsigned long long>(more));
        return nullptr;
    }
    auto r = std::make_shared<VRLParticipantDetail>();
    r->uid = e.Id;
    r->turnSeq = e.Seq;
    r->storeAddresses(tid, e.Udp, e.InnerIp);
    turnParticipants[e.Id] = r;
    return r;
}

bool VRLUdpSocketP2PRelayImpl::probeAllowed() {
    if (probeBudget_.take(vrl::KitClock::steadyMs())) return true;
    ++probesOverBudget;
    uint64_t more = 0;
    if (budgetLog_.admit(&more))
        VRL_LOGW("p2p: probe not sent: %u probes per second sent already (%llu more not sent)", kMaxProbesPerSecond,
                 static_cast<unsigned long long>(more));
    return false;
}

bool VRLUdpSocketP2PRelayImpl::mayAnswer(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k,
                                         const std::shared_ptr<VirtualUdpSocket>& s, const char* what) {
    const std::string ip = peeraddr::ipOf(originOf(s, k));
    const char* why = nullptr;
    if (!k)
        why = "no channel";
    else if (!r)
        why = "not a member the relays listed";
    else if (!r->isKnownIp(ip) && !r->isNewStartIp(ip) && !sameEndpoint(s, r->channel(), k))
        why = "not an address the relays reported for it";
    if (!why) {
        vrl::LockGuard lk(answerMutex_);
        auto& budget = answerBudgets_[ip];
        if (!budget) {
            // Only listed members' reported IPs get here, so the table stays
            // small; it is cleared rather than grown past its cap.
            if (answerBudgets_.size() > kMaxAnswerSources) {
                answerBudgets_.clear();
                answerBudgets_[ip] = nullptr;
            }
            answerBudgets_[ip] = std::make_unique<VRLRateWindow>(kProbeAnswersPerIpPerSecond, kBudgetWindowMs);
        }
        if (!answerBudgets_[ip]->take(vrl::KitClock::steadyMs())) why = "over the answers per second for its IP";
    }
    if (!why) return true;
    ++unansweredProbes;
    uint64_t more = 0;
    if (probeRefusalLog_.admit(&more))
        VRL_LOGW("p2p: %s claiming uid:%lld from %s not answered: %s (%llu more not answered)", what,
                 r ? r->uid.load() : 0LL, ip.c_str(), why, static_cast<unsigned long long>(more));
    return false;
}

// Turn info is unenciphered: anyone sending with a relay's address can
// repeat it at will. Every datagram is charged what reading it costs before
// anything acts on it (an examination before it is even inflated), every line
// it writes is sampled, and no line carries the payload's text.
void VRLUdpSocketP2PRelayImpl::handleTurnInfo(const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s) {
    if (msg.payload.empty()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: receive incorrect turn info without payload");
        return;
    }
    const int tid = msg.tid;
    const size_t bytes = msg.payload.size();
    const bool compressed = msg.hasFlag(VRLUdpMessageFlagGzip);
    if (!compressed && bytes > kMaxTurnInfoBytes) {
        turnInfoText(msg, kMaxTurnInfoBytes);  // logs the refusal
        return;
    }
    // Read at once within the relay's budget, inflating no further than it
    // has room for.
    if (const size_t room = turnInfoGate_.readRoom(tid, bytes, compressed)) {
        // Broken, or beyond the cap or what it pays for, when it does not
        // inflate within the room: charged its own size. Otherwise it may
        // only be larger than the room left, and is examined below.
        const bool triedInFull =
            room >= kMaxTurnInfoBytes || room <= turnInfoGate_.examinedRoom(bytes, compressed);
        const auto text = turnInfoText(msg, room, !triedInFull);
        turnInfoTextBytes += text ? text->size() : room;
        turnInfoGate_.chargeRead(tid, bytes, compressed, room, text ? text->size() : 0);
        if (text) {
            const auto turnInfo = readableTurnInfo(msg, *text);
            if (!turnInfo) return;
            turnInfoGate_.dropHeld(tid);
            readTurnInfo(*turnInfo, tid, s);
            return;
        }
        if (triedInFull) return;
    }
    const uint64_t n = ++turnInfosOverBudget;
    VRL_LOG_SAMPLED(VRL_LOGW,
                    "p2p: turn info from tid:%d not read now: over %u bytes per relay per second (%llu so far); "
                    "the relay's newest readable one is read at the next tick",
                    tid, kTurnInfoBytesPerRelayPerSecond, static_cast<unsigned long long>(n));
    const size_t room =
        turnInfoGate_.chargeExamination(tid, bytes, compressed, relayInfo_ ? relayInfo_->serverRelayCount() : 1);
    if (room == 0) {
        ++turnInfosNotExamined;
        // A copy: the payload may be a view into a larger received block.
        auto kept = std::make_shared<VRLUdpMessage>(msg);
        kept->payload = shared_const_buffer(msg.payload.data(), bytes);
        turnInfoGate_.keepRefused(tid, std::move(kept), s);
        return;
    }
    if (auto turnInfo = examineTurnInfo(msg, room)) turnInfoGate_.hold(tid, std::move(turnInfo), s);
}

TurnInfoGate::TurnInfo VRLUdpSocketP2PRelayImpl::examineTurnInfo(const VRLUdpMessage& msg, size_t room) {
    const auto text = turnInfoText(msg, room);
    turnInfoTextBytes += text ? text->size() : room;
    return text ? readableTurnInfo(msg, *text) : nullptr;
}

// Of what waits for each relay, the newest readable: a refused datagram that
// came after the held turn info, examined newest first (a few at most), or
// else the held one.
void VRLUdpSocketP2PRelayImpl::readHeldTurnInfo() {
    for (const auto& held : turnInfoGate_.takeHeld()) {
        TurnInfoGate::TurnInfo newest;
        for (const auto& d : held.refused) {
            newest = examineTurnInfo(
                *d, turnInfoGate_.examinedRoom(d->payload.size(), d->hasFlag(VRLUdpMessageFlagGzip)));
            if (newest) break;
        }
        if (!newest) newest = held.turnInfo;
        if (newest) readTurnInfo(*newest, held.tid, held.socket);
    }
}

void VRLUdpSocketP2PRelayImpl::readTurnInfo(const ReadableTurnInfo& t, int tid,
                                            const std::shared_ptr<VirtualUdpSocket>& s) {
    TurnElements elements = readTurnElements(t.elements, t.changeIdx);
    if (t.change.Id == selfUid)
        turnInfoForSelf(elements, t.changeIdx, t.change, tid, s);
    else
        turnInfoForOther(elements, t.changeIdx, t.change, tid, s);
    noteRefusedTurnElements(elements, tid);
}

VRLUdpSocketP2PRelayImpl::TurnElements VRLUdpSocketP2PRelayImpl::readTurnElements(const json& arr,
                                                                                  size_t changeIdx) const {
    TurnElements out;
    size_t read = 0;
    for (size_t i = 0; i < arr.size(); ++i) {
        const json& element = arr[i];
        // The change item and this member's own entry are read wherever they
        // stand, so a large group is never refused for its size; of the
        // others only the first kMaxTurnElements, and a look at anything
        // else costs no exception.
        if (i != changeIdx) {
            if (read >= kMaxTurnElements && !turninfo::namesMember(element, selfUid)) {
                ++out.notRead;
                continue;
            }
            ++read;
        }
        if (!element.is_object()) {
            out.refuse(i, describe(element), "not an object");
            continue;
        }
        try {
            out.entries.emplace_back(i, element.get<TurnInfoEntry>());
        } catch (const std::exception& ex) {
            out.refuse(i, describe(element), ex.what());
        }
    }
    return out;
}

void VRLUdpSocketP2PRelayImpl::noteRefusedTurnElements(const TurnElements& elements, int tid) {
    turnElementsRefused += elements.refused;
    turnElementsNotRead += elements.notRead;
    // One line for the whole datagram, and at most one per interval: a turn
    // info is cheap to send with the relay's address, and each of its
    // elements could otherwise write a line.
    if (elements.refused > 0) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "failed to parse %d entry of turn info:%s . %s. continue. (%zu refused, %zu not read, tid:%d)",
                        static_cast<int>(elements.firstRefused), elements.firstWhat.c_str(), elements.firstWhy.c_str(),
                        elements.refused, elements.notRead, tid);
    } else if (elements.notRead > 0) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: turn info from tid:%d: %zu elements past the first %zu not read", tid,
                        elements.notRead, kMaxTurnElements);
    }
}

void VRLUdpSocketP2PRelayImpl::turnInfoForSelf(const TurnElements& elements, size_t changeIdx, const TurnInfoEntry& c,
                                               int tid, const std::shared_ptr<VirtualUdpSocket>& s) {
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: turn info changed for self:%lld, so perhaps need to probe every one.%s .idx:%d ",
                    static_cast<long long>(c.Id), brief(c).c_str(), static_cast<int>(changeIdx));
    if (currentTurnSeq < c.Seq) {
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "p2p: %lld currentTurnSeq:%d < seq:%d from turn info, set currentTurnSeq = seq, it's caused by "
                        "NAT out address change",
                        static_cast<long long>(c.Id), currentTurnSeq.load(), c.Seq);
        currentTurnSeq = c.Seq;
    }
    auto me = myself();
    if (!me) {
        me = createRecord(c, tid);
        me->relayRatio = p2pRatio.load();
        Lock lk(mutex);
        myself_ = me;
    } else {
        if (me->turnSeq > c.Seq) {
            VRL_LOG_SAMPLED(VRL_LOGI,
                            "p2p: turn info ignored for outdated, turnSeq:%d of self uid:%lld < local turnSeq:%d",
                            c.Seq, static_cast<long long>(c.Id), me->turnSeq.load());
            return;
        }
        if (me->turnSeq < c.Seq) {
            me->turnSeq = c.Seq;
            {
                vrl::LockGuard lk(me->mutex);
                me->_outerIpFromRelay.clear();
            }
            set_all_turnParticipant_false(true);
        }
        me->storeAddresses(tid, c.Udp, c.InnerIp);
    }
    me->analyseOuterIpFromRelay();
    for (const auto& [i, e] : elements.entries) {
        if (i == changeIdx || e.Id == selfUid) continue;
        auto r = participant(e.Id);
        if (!r) {
            r = createRecord(e, tid);
            if (!r) continue;
        } else {
            // Lines per element are sampled: one turn info may list a member
            // many times.
            // A relay's late report of an older sequence is probed, but it
            // is no report of the member as it is now: stored, it would count
            // towards the NAT's verdict and stand as an address the rules
            // admit without a nonce.
            switch (r->classifyReport(tid, e.Seq, e.Udp)) {
                case VRLParticipantDetail::Report::kLate:
                    VRL_LOG_SAMPLED(VRL_LOGI,
                                    "p2p: turn info item of uid:%lld, turnSeq:%d < local turnSeq:%d, not stored but "
                                    "still need probe",
                                    static_cast<long long>(e.Id), e.Seq, r->turnSeq.load());
                    break;
                case VRLParticipantDetail::Report::kNewStart:
                    reportNewStart(r, tid, e, c, s);
                    continue;
                case VRLParticipantDetail::Report::kRise:
                    VRL_LOG_SAMPLED(VRL_LOGW,
                                    "p2p: turn info changed for self:%lld, but at the same time other participant:%lld "
                                    "also has changed seq %d->%d, it is almost impossible case!!!",
                                    static_cast<long long>(c.Id), static_cast<long long>(e.Id), r->turnSeq.load(),
                                    e.Seq);
                    r->resetToSeq(e.Seq);
                    r->setP2pRelayEnabled(false);
                    r->storeAddresses(tid, e.Udp, e.InnerIp);
                    break;
                case VRLParticipantDetail::Report::kCurrent: r->storeAddresses(tid, e.Udp, e.InnerIp); break;
            }
        }
        r->analyseOuterIpFromRelay();
        confirmHeldPath(r, s);
        if (!r->p2pSuccess) send_probe(probePayload(r), r, e, c, s);
    }
}

void VRLUdpSocketP2PRelayImpl::turnInfoForOther(const TurnElements& elements, size_t changeIdx, const TurnInfoEntry& c,
                                                int tid, const std::shared_ptr<VirtualUdpSocket>& s) {
    VRL_LOG_SAMPLED(VRL_LOGI,
                    "p2p: turn info changed for user:%lld, so need to probe this user, and also probe users who "
                    "changed since last turn info. %s",
                    static_cast<long long>(c.Id), brief(c).c_str());
    const auto& entries = elements.entries;
    const TurnInfoEntry* self = nullptr;
    for (const auto& [i, e] : entries)
        if (e.Id == selfUid) {
            self = &e;
            break;
        }
    if (!self) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore turn info for item not exist for self %lld", selfUid);
        return;
    }
    const TurnInfoEntry sEntry = *self;
    if (currentTurnSeq < sEntry.Seq) {
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "p2p: currentTurnSeq:%d < mSeq:%d from turn info, set currentTurnSeq = mSeq, it's caused by "
                        "NAT out address change",
                        currentTurnSeq.load(), sEntry.Seq);
        currentTurnSeq = sEntry.Seq;
    }
    auto me = myself();
    bool ownRose = false;
    if (!me) {
        me = createRecord(sEntry, tid);
        me->relayRatio = p2pRatio.load();
        Lock lk(mutex);
        myself_ = me;
    } else {
        if (me->turnSeq > sEntry.Seq) {
            VRL_LOG_SAMPLED(VRL_LOGI,
                            "p2p: turn info item of self:%lld, turnSeq:%d < local turnSeq:%d, but still need probe",
                            selfUid, sEntry.Seq, me->turnSeq.load());
        } else if (me->turnSeq < sEntry.Seq) {
            // Seen first here, not in a turn info about this member: every
            // path goes as it does there (a confirmation checked against the
            // old sequence sees the new one, or is undone under the layer's
            // lock), and every member is probed again.
            me->turnSeq = sEntry.Seq;
            {
                vrl::LockGuard lk(me->mutex);
                me->_outerIpFromRelay.clear();
            }
            set_all_turnParticipant_false(true);
            ownRose = true;
        }
        me->storeAddresses(tid, sEntry.Udp, sEntry.InnerIp);
    }
    me->analyseOuterIpFromRelay();
    for (const auto& [i, e] : entries) {
        if (e.Id == selfUid) continue;
        bool probe = ownRose || i == changeIdx;
        auto r = participant(e.Id);
        if (!r) {
            r = createRecord(e, tid);
            if (!r) continue;
            clearAllRelayEnabled();
            probe = true;
        } else {
            switch (r->classifyReport(tid, e.Seq, e.Udp)) {
                case VRLParticipantDetail::Report::kLate:
                    VRL_LOG_SAMPLED(VRL_LOGI,
                                    "p2p: turn info item of uid:%lld, turnSeq:%d < local turnSeq:%d, ignored",
                                    static_cast<long long>(e.Id), e.Seq, r->turnSeq.load());
                    continue;
                case VRLParticipantDetail::Report::kNewStart: reportNewStart(r, tid, e, sEntry, s); continue;
                case VRLParticipantDetail::Report::kRise:
                    if (i != changeIdx)
                        VRL_LOG_SAMPLED(VRL_LOGI,
                                        "p2p: turn info changed for participant:%lld, but at the same time other "
                                        "participant:%lld also has changed seq %d->%d, it is almost impossible case!!!",
                                        static_cast<long long>(c.Id), static_cast<long long>(e.Id),
                                        r->turnSeq.load(), e.Seq);
                    r->resetToSeq(e.Seq);
                    clearAllRelayEnabled();
                    probe = true;
                    break;
                case VRLParticipantDetail::Report::kCurrent: break;
            }
            r->storeAddresses(tid, e.Udp, e.InnerIp);
        }
        r->analyseOuterIpFromRelay();
        confirmHeldPath(r, s);
        if (!r->p2pSuccess && probe) send_probe(probePayload(r), r, e, sEntry, s);
    }
}

std::string VRLUdpSocketP2PRelayImpl::probePayload(const ParticipantPtr& r) const {
    return probePayload(r->turnSeq, r->probeNonce);
}

std::string VRLUdpSocketP2PRelayImpl::probePayload(int32_t peerSeq, uint64_t nonce) const {
    json pair = turninfo::makeSeqPair(currentTurnSeq, peerSeq);
    pair[kProbeNonceKey] = nonce;
    return pair.dump();
}

void VRLUdpSocketP2PRelayImpl::reportNewStart(const ParticipantPtr& r, int tid, const TurnInfoEntry& e,
                                              const TurnInfoEntry& mine, const std::shared_ptr<VirtualUdpSocket>& s) {
    const auto start = r->noteNewStart(tid, e.Seq, e.Udp, e.InnerIp);
    // A move at the same sequence is also the relay's newer report of the
    // member as it stands (a NAT that forgot its mappings keeps the
    // sequence): stored as before, while the path stands until it is let go.
    if (e.Seq == r->turnSeq) {
        r->storeAddresses(tid, e.Udp, e.InnerIp);
        r->analyseOuterIpFromRelay();
    }
    VRL_LOG_SAMPLED(VRL_LOGI,
                    "p2p: relay tid:%d reports uid:%lld at seq %d and %s while it stands at %d: it may have started "
                    "again; probed there, its path stays until it answers there or falls silent",
                    tid, static_cast<long long>(e.Id), e.Seq, peeraddr::forLog(e.Udp).c_str(), r->turnSeq.load());
    // The answer that came before this report showed its NAT symmetric.
    if (const auto held = r->adoptHeldNewStart()) {
        VRL_LOGI("p2p: uid:%lld answered for its new start at seq %d behind a symmetric NAT: its old path let go",
                 static_cast<long long>(e.Id), e.Seq);
        tookNewStart(r);
        confirmHeld(r, *held, s);
        return;
    }
    if (letSilentPathGo(r, s)) return;
    // Only to the reported address: the confirmed path may still reach the
    // member as it was, which must not answer for its new start.
    probeAddresses(probePayload(start.seq, start.nonce), r->uid, false, e, mine, s);
}

bool VRLUdpSocketP2PRelayImpl::mayConfirm(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k,
                                          const std::shared_ptr<VirtualUdpSocket>& s, const ProbeProof* proof) {
    if (!k) return false;
    // A proof holds only while the probe it answers is the one this member
    // sends now: a held answer is judged when the verdict comes, and either
    // sequence may have risen (a new NAT mapping) meanwhile.
    const bool proven = proof != nullptr;
    if (proof) {
        const auto me = myself();
        if (!me || proof->ownSeq != me->turnSeq || proof->peerSeq != r->turnSeq || proof->nonce != r->probeNonce) {
            VRL_LOG_SAMPLED(VRL_LOGI,
                            "p2p: refuse path to uid:%lld from %s: it answers a probe of seqPair %d,%d, not the "
                            "current %d,%d with its nonce",
                            r->uid.load(), originOf(s, k).c_str(), proof->ownSeq, proof->peerSeq,
                            me ? me->turnSeq.load() : 0, r->turnSeq.load());
            return false;
        }
    }
    // A confirmed path stays with its endpoint; once unconfirmed (a raised
    // turn sequence: the member's NAT or socket changed) the old channel is
    // stale and the member is checked by the addresses the relays reported.
    if (r->p2pSuccess) {
        if (const auto current = r->channel()) {
            if (sameEndpoint(s, current, k)) return true;
            ++refusedPaths;
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: refuse message of uid:%lld from %s: not its confirmed path", r->uid.load(),
                            originOf(s, k).c_str());
            return false;
        }
    }
    // A first path needs an address the relays reported for this member.
    // Another host may share the member's IP behind one NAT, so the port may
    // differ only behind a symmetric NAT, whose port towards this member no
    // relay can see, and only when the answer carries the nonce of a probe
    // this member sent. Behind any other NAT the member answers from the
    // port the relays saw: a nonce echoed from elsewhere came from a host
    // that was sent the probe, not from the member.
    // Whether the NAT is symmetric shows only once two relays reported the
    // member at its sequence; a raised sequence starts that count again,
    // and the member's answer may come first (the relays' reports arrive
    // one by one). Such an answer waits for their verdict.
    const std::string from = originOf(s, k);
    const std::string ip = peeraddr::ipOf(from);
    if (r->isKnownIp(ip)) {
        if (r->isKnownAddress(from) || (proven && r->isSymmetric)) return true;
        ++refusedPaths;
        if (proven && r->relayReports() < 2) {
            if (r->holdPath(k, s, *proof))
                VRL_LOG_SAMPLED(VRL_LOGI, "p2p: path to uid:%lld from %s waits for the relays to show its NAT",
                                r->uid.load(), from.c_str());
            else
                VRL_LOG_SAMPLED(VRL_LOGI, "p2p: path to uid:%lld from %s not held: its sequence rose meanwhile",
                                r->uid.load(), from.c_str());
            return false;
        }
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: refuse path to uid:%lld from %s: not the address the relays reported",
                        r->uid.load(), from.c_str());
        return false;
    }
    ++refusedPaths;
    VRL_LOG_SAMPLED(VRL_LOGW, "p2p: refuse path to uid:%lld from %s: not an address the relays reported", r->uid.load(),
                    ip.c_str());
    return false;
}

void VRLUdpSocketP2PRelayImpl::confirmHeldPath(const ParticipantPtr& r, const std::shared_ptr<VirtualUdpSocket>& s) {
    const auto held = r->takeHeldPath();
    if (!held || !r->isSymmetric || r->p2pSuccess) return;
    confirmHeld(r, *held, s);
}

void VRLUdpSocketP2PRelayImpl::confirmHeld(const ParticipantPtr& r, const VRLParticipantDetail::HeldPath& held,
                                           const std::shared_ptr<VirtualUdpSocket>& s) {
    // The answer is judged as if it arrived now, on the socket the relays'
    // reports come on: a restart's new socket leaves the old one's paths
    // dead, and a path through a closed socket carries nothing.
    const auto on = held.socket.lock();
    if (!on || on != s || !held.channel->isActive()) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: held path to uid:%lld let go: its socket was closed or replaced",
                        r->uid.load());
        return;
    }
    if (!mayConfirm(r, held.channel, s, &held.proof)) return;
    if (!tunnelSuccess(r, held.channel, VRLUdpMessageTypeTurnProbeAck, s, held.proof)) return;
    VRL_LOGI("p2p: p2p tunnel success ***** first time for uid:%lld from %s, held until the relays showed its NAT "
             "symmetric",
             r->uid.load(), originOf(s, held.channel).c_str());
}

void VRLUdpSocketP2PRelayImpl::tookNewStart(const ParticipantPtr& r) {
    ++newStartsTaken;
    r->setP2pRelayEnabled(false);
    clearAllRelayEnabled();
    r->analyseOuterIpFromRelay();
}

ProbeProof VRLUdpSocketP2PRelayImpl::checkedNow(const ParticipantPtr& r) const {
    const auto me = myself();
    return ProbeProof{me ? me->turnSeq.load() : 0, r->turnSeq.load(), r->probeNonce.load()};
}

void VRLUdpSocketP2PRelayImpl::setConfirmSeamForTesting(std::function<void(long long)> seam) {
    vrl::LockGuard lk(seamMutex_);
    confirmSeam_ = std::move(seam);
}

bool VRLUdpSocketP2PRelayImpl::tunnelSuccess(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k,
                                             int type, const std::shared_ptr<VirtualUdpSocket>& s,
                                             const ProbeProof& checked) {
    std::function<void(long long)> seam;
    {
        vrl::LockGuard lk(seamMutex_);
        seam = confirmSeam_;
    }
    if (seam) seam(r->uid);
    {
        // One step with the check: this member's own rise unconfirms every
        // path under the layer's lock, the member's rise under its record's
        // (taken in that order).
        Lock lk(mutex);
        const bool ownStands = myself_ && myself_->turnSeq == checked.ownSeq;
        if (!ownStands || !r->confirmPath(k, checked.peerSeq, checked.nonce, vrl::KitClock::wallMs())) {
            ++staleConfirmations;
            VRL_LOG_SAMPLED(VRL_LOGI,
                            "p2p: path to uid:%lld from %s let go: seqPair %d,%d or its nonce changed since it was "
                            "checked",
                            r->uid.load(), originOf(s, k).c_str(), checked.ownSeq, checked.peerSeq);
            return false;
        }
    }
    if (type != VRLUdpMessageTypeTurnP2pRelayEnable) {
        const auto me = myself();
        if (me && r->isSymmetric && me->isSymmetric && originOf(s, k) != r->innerAddress())
            VRL_LOGI("p2p: !!!!! great success for both symmetricNat !!!!!");
    }
    if (type == VRLUdpMessageTypeTurnP2pRelayEnable) s->addP2pRelay(k);
    checkIfCanBeP2pRelay(0);
    return true;
}

void VRLUdpSocketP2PRelayImpl::handleProbe(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                                           const std::shared_ptr<VirtualUdpSocket>& s) {
    const long long f = msg.from;
    const auto r = participant(f);
    // A probe is answered to its source: only members the relays listed,
    // from an address they reported, within a per-IP budget, so the answer
    // cannot be aimed at a third party or used as a reflector.
    if (!mayAnswer(r, k, s, "turn probe")) return;
    const std::string a = originOf(s, k);
    const std::string text = msg.payload.toString();
    turninfo::SeqPair pair;
    json doc;
    std::string why;
    if (!parseOutside(text, doc, why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn probe:%s (%zu bytes)", why.c_str(), text.size());
        return;
    }
    try {
        pair = turninfo::parseSeqPair(doc);
    } catch (const std::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn probe:%s (%zu bytes)", e.what(), text.size());
        return;
    }
    VRL_LOGI("p2p: <<< received turn probe from %llu address:%s seqPair:%s", static_cast<unsigned long long>(f),
             a.c_str(), logged(text).c_str());
    const auto me = myself();
    const auto start = me ? newStartProbedBy(r, me, pair, a) : std::nullopt;
    if (me && !start && !(pair.me >= r->turnSeq && pair.peer >= me->turnSeq)) {
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "p2p: ignore turn probe from %llu with outdated seqPair:%d,%d < local value me:%d, "
                        "peer:%d ",
                        static_cast<unsigned long long>(f), pair.me, pair.peer, me->turnSeq.load(), r->turnSeq.load());
        return;
    }
    ++r->probeReceived;
    // The answer echoes the probe (the prober's own values come back) and is
    // never larger than it.
    k->writeAndFlush(makeNegotiation(VRLUdpMessageTypeTurnProbeAck, text));
    VRL_LOGI("p2p: >>> send probeAck to uid:%lld with ip:%s and seqPair:%s", f, a.c_str(), logged(text).c_str());
    // A member whose earlier probes came before the prober knew of it (they
    // went unanswered) gets one probe back on the path the prober opened, so
    // both sides confirm; at most once per burst interval per member. A new
    // start's probe draws the probe its answer proves the start with.
    if (start) {
        counterProbe(r, k, probePayload(start->seq, start->nonce));
        return;
    }
    if (me && !r->p2pSuccess) counterProbe(r, k, probePayload(r));
    if (me) {
        r->analyseOuterIpFromRelay();
        if (r->isSymmetric && a != r->innerAddress()) {
            const std::string p2 = probePayload(r);
            k->writeAndFlush(makeNegotiation(VRLUdpMessageTypeTurnProbe2, p2));
            VRL_LOGI("p2p: >>> send probe2 to uid:%lld with ip:%s and seqPair:%s", f, a.c_str(), p2.c_str());
        }
    }
}

std::optional<VRLParticipantDetail::NewStart> VRLUdpSocketP2PRelayImpl::newStartProbedBy(
    const ParticipantPtr& r, const ParticipantPtr& me, const turninfo::SeqPair& pair, const std::string& from) const {
    auto start = r->newStart();
    if (!start || pair.me != start->seq || pair.peer < me->turnSeq || !r->isNewStartIp(peeraddr::ipOf(from)))
        return std::nullopt;
    return start;
}

void VRLUdpSocketP2PRelayImpl::counterProbe(const ParticipantPtr& r, const std::shared_ptr<VirtualChannel>& k,
                                            const std::string& payload) {
    const int64_t now = vrl::KitClock::steadyMs();
    int64_t last = r->lastCounterProbeMs.load();
    if ((last == 0 || now - last >= kBurstIntervalMs || now < last) &&
        r->lastCounterProbeMs.compare_exchange_strong(last, now) && probeAllowed())
        k->writeAndFlush(makeNegotiation(VRLUdpMessageTypeTurnProbe, payload));
}

void VRLUdpSocketP2PRelayImpl::handleProbeAck(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                                              const std::shared_ptr<VirtualUdpSocket>& s) {
    if (msg.payload.empty()) return;
    const std::string a = originOf(s, k);
    const std::string text = msg.payload.toString();
    turninfo::SeqPair pair;
    json doc;
    std::string why;
    if (!parseOutside(text, doc, why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn probeack:%s (%zu bytes)", why.c_str(), text.size());
        return;
    }
    try {
        pair = turninfo::parseSeqPair(doc);
    } catch (const std::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn probeack sequence pair:%s (%zu bytes)", e.what(), text.size());
        return;
    }
    const long long f = msg.from;
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: <<< received turn probe ACK from %llu address:%s seqPair:%d,%d",
                    static_cast<unsigned long long>(f), a.c_str(), pair.me, pair.peer);
    const auto r = participant(f);
    const auto me = myself();
    if (!r || !me) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore turn probe ACK as not existed participant: me:%lld peer:%lld when received turn probe ACK",
                 selfUid, f);
        return;
    }
    // The member answers a probe sent where a relay reported its new start:
    // it runs there at that sequence, and the path it had is let go.
    const auto n = doc.find(kProbeNonceKey);
    const bool hasNonce = n != doc.end() && n->is_number_unsigned();
    if (hasNonce && pair.me == me->turnSeq) {
        const ProbeProof proof{pair.me, pair.peer, n->get<uint64_t>()};
        if (r->adoptNewStart(&proof, a, k, s)) {
            VRL_LOGI("p2p: uid:%lld answered at %s for its new start at seq %d: its old path let go", f, a.c_str(),
                     pair.peer);
            tookNewStart(r);
        }
    }
    if (pair.me != me->turnSeq || pair.peer != r->turnSeq) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: turn probe ACK outdated for seqPair<%d, %d> not equal to local<%d, %d>",
                        pair.me, pair.peer, me->turnSeq.load(), r->turnSeq.load());
        return;
    }
    if (r->p2pSuccess) {
        VRL_LOG_SAMPLED(VRL_LOGI, "p2p: p2p tunnel success ***** for uid:%lld for seqPair %d,%d", f, pair.me,
                        pair.peer);
        return;
    }
    // Sequence pairs are small numbers anyone can guess; only the nonce of
    // a probe this member sent proves the answer came from the member.
    if (!hasNonce || n->get<uint64_t>() != r->probeNonce.load()) {
        ++unprovenAcks;
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: refuse probe ACK of uid:%lld from %s: not the nonce last sent to it (%llu refused)",
                        f, a.c_str(), static_cast<unsigned long long>(unprovenAcks.load()));
        return;
    }
    const ProbeProof proof{pair.me, pair.peer, n->get<uint64_t>()};
    if (!mayConfirm(r, k, s, &proof)) return;
    if (!tunnelSuccess(r, k, VRLUdpMessageTypeTurnProbeAck, s, proof)) return;
    VRL_LOGI("p2p: p2p tunnel success ***** first time for uid:%lld for seqPair %s", f, logged(text).c_str());
}

void VRLUdpSocketP2PRelayImpl::handleProbe2(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                                            const std::shared_ptr<VirtualUdpSocket>& s) {
    if (msg.payload.empty()) return;
    const std::string a = originOf(s, k);
    const std::string text = msg.payload.toString();
    turninfo::SeqPair pair;
    json doc;
    std::string why;
    if (!parseOutside(text, doc, why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn probe2:%s (%zu bytes)", why.c_str(), text.size());
        return;
    }
    try {
        pair = turninfo::parseSeqPair(doc);
    } catch (const std::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn probe2 sequence pair:%s (%zu bytes)", e.what(), text.size());
        return;
    }
    const long long f = msg.from;
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: <<< received turn probe2 from %llu address:%s seqPair:%d,%d",
                    static_cast<unsigned long long>(f), a.c_str(), pair.me, pair.peer);
    const auto r = participant(f);
    const auto me = myself();
    if (!r || !me) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: ignore turn probe2 as not existed participant: me:%lld peer:%lld when received turn probe2",
                 selfUid, f);
        return;
    }
    // What the confirmation below is checked against, read before the check.
    const ProbeProof checked = checkedNow(r);
    const auto start = newStartProbedBy(r, me, pair, a);
    if (!start && (pair.me < r->turnSeq || pair.peer < me->turnSeq)) {
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "p2p: ignore turn probe2 from %llu with outdated seqPair:%d,%d < local value me:%d, "
                        "peer:%d ",
                        static_cast<unsigned long long>(f), pair.me, pair.peer, me->turnSeq.load(), r->turnSeq.load());
        return;
    }
    if (!mayAnswer(r, k, s, "turn probe2")) return;
    k->writeAndFlush(makeNegotiation(VRLUdpMessageTypeTurnProbeAck, text));
    VRL_LOGI("p2p: >>> send probeAck to uid:%lld with ip:%s and seqPair:%s", f, a.c_str(), logged(text).c_str());
    if (start) {
        counterProbe(r, k, probePayload(start->seq, start->nonce));
        return;
    }
    if (pair.me != checked.peerSeq || pair.peer != checked.ownSeq || r->p2pSuccess) return;
    // A second probe carries no nonce of ours. From an address a relay
    // reported for the member (its NAT's mapping, which no other host can
    // send from) it confirms the path. Another port of the member's IP is
    // its own only behind a symmetric NAT (its port towards us, which no
    // relay saw); there the second probe draws a probe carrying this
    // member's nonce on the same path, and only the acknowledgement echoing
    // that nonce confirms it. Behind any other NAT that port is another
    // host's, which is sent nothing that proves anything.
    if (r->isKnownAddress(a)) {
        if (tunnelSuccess(r, k, VRLUdpMessageTypeTurnProbe2, s, checked))
            VRL_LOGI("p2p: p2p tunnel success ***** first time for uid:%lld for seqPair %s, confirmed while receive "
                     "probe2",
                     f, logged(text).c_str());
        return;
    }
    if (!r->isSymmetric) {
        ++refusedPaths;
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p: refuse path to uid:%lld from %s: a probe2 not from the address the relays "
                        "reported, and its NAT is not symmetric",
                        f, a.c_str());
        return;
    }
    if (!probeAllowed()) return;
    k->writeAndFlush(makeNegotiation(VRLUdpMessageTypeTurnProbe, probePayload(r)));
    ++probe2ProofProbes;
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: >>> send probe to uid:%lld at %s to prove its probe2 (%llu sent)", f, a.c_str(),
                    static_cast<unsigned long long>(probe2ProofProbes.load()));
}

void VRLUdpSocketP2PRelayImpl::handleRelayEnable(const std::shared_ptr<VirtualChannel>& k, const VRLUdpMessage& msg,
                                                 const std::shared_ptr<VirtualUdpSocket>& s) {
    if (msg.payload.empty()) return;
    const std::string a = originOf(s, k);
    const std::string text = msg.payload.toString();
    json j;
    std::string why;
    if (!parseOutside(text, j, why)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to parse turn relay enable:%s (%zu bytes)", why.c_str(), text.size());
        return;
    }
    const long long f = msg.from;
    if (!j.is_object() || !j.contains("ratio") || !j["ratio"].is_number()) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p: <<< Ignore received turn p2pRelay enable from %llu address:%s WITH BAD params (%zu "
                        "bytes).",
                        static_cast<unsigned long long>(f), a.c_str(), text.size());
        return;
    }
    VRL_LOG_SAMPLED(VRL_LOGI, "p2p: <<< received turn p2pRelay enable from %llu address:%s ratio %g",
                    static_cast<unsigned long long>(f), a.c_str(), j["ratio"].get<double>());
    Lock lk(mutex);
    const auto r = participant(f);
    if (!r) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: participant %lld not existed when receive p2pRelayEnable, it's abnormal and should not happen",
                 f);
        return;
    }
    // An announcement steers this member's media to the sender: it counts only
    // from the member's confirmed endpoint, or as a first confirmation from an
    // address the relays reported for it (never from another port, not even
    // behind a symmetric NAT: it carries no nonce).
    const ProbeProof checked = checkedNow(r);
    if (!mayConfirm(r, k, s, nullptr)) {
        ++offPathDrops;
        return;
    }
    const auto ratio = static_cast<int32_t>(std::clamp(j["ratio"].get<double>(), kMinRelayRatio, kMaxRelayRatio));
    // Media sent through a peer relay reaches every member it forwards to, so
    // the role is taken only on a path at an address the relays reported for
    // the member. A path at another port (behind a symmetric NAT) was proven
    // by echoing a probe's nonce, which a host sharing the member's NAT that
    // was sent the probe can echo as well: it carries media, never the role.
    if (ratio != 0 && !r->isKnownAddress(a)) {
        const uint64_t n = ++peerRelayRefusals;
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p: refuse p2pRelay enable of uid:%lld from %s: not an address the relays reported (%llu "
                        "refused)",
                        f, a.c_str(), static_cast<unsigned long long>(n));
        return;
    }
    r->relayRatio = ratio;
    r->setP2pRelayEnabled(ratio != 0);
    if (r->p2pSuccess) return;
    if (!tunnelSuccess(r, k, VRLUdpMessageTypeTurnP2pRelayEnable, s, checked)) {
        // The role stands on a confirmed path only.
        r->setP2pRelayEnabled(false);
        return;
    }
    VRL_LOGI("p2p: p2p tunnel success ***** first time for uid:%lld, confirmed while receive relayEnable, perhaps "
             "probeAck has lost",
             f);
}

bool VRLUdpSocketP2PRelayImpl::heartbeatFrom(long long uid, const std::shared_ptr<VirtualChannel>& channel,
                                             const std::shared_ptr<VirtualUdpSocket>& s) {
    const auto r = participant(uid);
    if (!r || !sameEndpoint(s, r->channel(), channel)) {
        offPathDrops.fetch_add(1);
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p: heartbeat claiming uid:%lld not from its confirmed path; ignored", uid);
        return false;
    }
    r->lastRecvTime = vrl::KitClock::wallMs();
    return true;
}
