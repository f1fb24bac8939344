/*
 * Turns the call's member list into an agreed order and uses a member's position in it as the
 * peer-relay slot, which follows the server relays in the path index. setActiveParticipants sorts
 * and publishes that order and points the relay details at the matching records;
 * correspondParticipantOfTid goes the other way, from path index to record. Until a list has been
 * set, the order is null and lookups by path index fail. The accessors copy shared pointers under
 * the recursive mutex, so callers go on working with a record or list after the lock is released.
 */
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Relay/NatPortMapper.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using Lock = vrl::RecursiveLockGuard;

// Both device callbacks start with defaults: the core count comes from the device, and
// reachability reads 0 until someone assigns another function.
VRLUdpSocketP2PRelayImpl::VRLUdpSocketP2PRelayImpl(int32_t ratio, long long uid, std::shared_ptr<UdpRelayInfo> relayInfo,
                                                   long long sessionId)
    : coreCount([] { return VRLDeviceInfo::sharedInst().cpu_core_number(); }),
      reachabilityStatus([] { return 0; }),
      selfUid(uid),
      p2pRatio(ratio),
      relayInfo_(std::move(relayInfo)),
      sessionId_(sessionId) {}

// Defined here, where NatPortMapper is a complete type: the header only forward-declares it, and
// destroying the unique_ptr to it needs the full definition.
VRLUdpSocketP2PRelayImpl::~VRLUdpSocketP2PRelayImpl() = default;

void VRLUdpSocketP2PRelayImpl::setTrafficMetrix(std::shared_ptr<OXNetworkWithP2pRelayMetrix> m) {
    Lock lk(mutex);
    p2pRelayMetrix_ = std::move(m);
}

std::shared_ptr<OXNetworkWithP2pRelayMetrix> VRLUdpSocketP2PRelayImpl::trafficMetrix() const {
    Lock lk(mutex);
    return p2pRelayMetrix_;
}

// Null for an unknown member. The returned pointer keeps the record alive even if it is erased
// from the map meanwhile.
VRLUdpSocketP2PRelayImpl::ParticipantPtr VRLUdpSocketP2PRelayImpl::participant(long long uid) const {
    Lock lk(mutex);
    const auto it = turnParticipants.find(uid);
    return it == turnParticipants.end() ? nullptr : it->second;
}

VRLUdpSocketP2PRelayImpl::ParticipantPtr VRLUdpSocketP2PRelayImpl::myself() const {
    Lock lk(mutex);
    return myself_;
}

VRLUdpSocketP2PRelayImpl::StreamRequests VRLUdpSocketP2PRelayImpl::streamRequestsOfForTesting(long long uid) const {
    Lock lk(mutex);
    const auto it = turnParticipants.find(uid);
    if (it == turnParticipants.end()) return {};
    // The values fill StreamRequests by position, so their order must stay main, thumb, audio as
    // declared.
    return {it->second->mainVideoSenders, it->second->thumbVideoSenders, it->second->audioSenders};
}

// The list is never modified after publication; a change swaps in a new vector. Callers can
// therefore iterate over their copy without the mutex, but it may already be outdated.
std::shared_ptr<const std::vector<long long>> VRLUdpSocketP2PRelayImpl::orderedParticipants() const {
    Lock lk(mutex);
    return ordered_participants;
}

bool VRLUdpSocketP2PRelayImpl::myselfRelayMarked() const {
    const auto m = myself();
    return m && m->p2pRelayEnabled();
}

// Drops the confirmed paths as well as the relay roles and restarts port detection from base 0
// with the full number of rounds. The records themselves stay, so members remain known and can be
// confirmed again.
void VRLUdpSocketP2PRelayImpl::set_all_turnParticipant_false(bool resetProbeCount) {
    Lock lk(mutex);
    for (const auto& [id, r] : turnParticipants) {
        (void)id;
        r->p2pSuccess = false;
        r->setP2pRelayEnabled(false);
        r->portDetectBase = 0;
        r->portDetectRounds = VRLParticipantDetail::kPortDetectRounds;
        if (resetProbeCount) r->probeReceived = 0;
    }
}

// Takes away only the relay role; p2pSuccess is untouched, so direct paths stay confirmed.
void VRLUdpSocketP2PRelayImpl::clearAllRelayEnabled() {
    Lock lk(mutex);
    for (const auto& [id, r] : turnParticipants) {
        (void)id;
        r->setP2pRelayEnabled(false);
    }
}

bool VRLUdpSocketP2PRelayImpl::canp2p(long long uid) const {
    const auto r = participant(uid);
    return r && r->p2pSuccess;
}


VRLUdpSocketP2PRelayImpl::ParticipantPtr VRLUdpSocketP2PRelayImpl::correspondParticipantOfTid(
    int tid, const std::shared_ptr<UdpRelayInfo>& info) {
    if (!info || tid >= info->relayDetailCount()) {
        VRL_LOGW("p2p: incorrect tid:%d", tid);
        return nullptr;
    }
    const auto ordered = orderedParticipants();
    if (!ordered) {
        VRL_LOGW("setActiveParticipants havn't called before. Cannot get correspondParticipant");
        return nullptr;
    }
    // Peer slots come after the server relays: with 2 server relays, tid 5 is slot 3, the fourth
    // member in order, while tid 1 gives -1 and is refused below.
    const int k = tid - info->serverRelayCount();
    if (k < 0 || k >= static_cast<int>(ordered->size())) {
        VRL_LOGW("p2p: no participant at tid:%d prtid:%d", tid, k);
        return nullptr;
    }
    // The record attached to the detail is used only if it still belongs to the member now at this
    // slot; a detail can lag behind a changed order.
    if (const auto d = info->detail(tid)) {
        if (auto c = d->participant(); c && c->uid == (*ordered)[k]) return c;
    }
    // The order may have been replaced since the copy above, so it is read again and its size
    // rechecked under the same lock as the map lookup.
    Lock lk(mutex);
    if (!ordered_participants || k >= static_cast<int>(ordered_participants->size())) return nullptr;
    const auto it = turnParticipants.find((*ordered_participants)[k]);
    return it == turnParticipants.end() ? nullptr : it->second;
}

void VRLUdpSocketP2PRelayImpl::setActiveParticipants(std::shared_ptr<const ParticipantMap> members,
                                                     const std::shared_ptr<UdpRelayInfo>& info) {
    // With a ratio below 1 the call changes nothing, not even for a null list.
    if (p2pRatio < 1) return;
    {
        Lock lk(mutex);
        activeMap_ = members;
    }
    if (!members) {
        Lock lk(mutex);
        ordered_participants.reset();
        turnParticipants.clear();
        VRL_LOGI("ordered_participants set to null.");
        return;
    }
    // Slots in use: 3 members give 3, 20 members give 8.
    maxP2pRelayNum_ = std::min(static_cast<int>(members->size()), kMaxPeerSlots);
    // Index first, so that the default pair comparison sorts by it: {7:2, 9:0, 4:2} becomes 9, 4,
    // 7.
    std::vector<std::pair<int, long long>> byIndex;
    byIndex.reserve(members->size());
    for (const auto& [id, idx] : *members) byIndex.emplace_back(idx, id);
    // Equal indexes fall back to the member id, so every member orders alike.
    std::sort(byIndex.begin(), byIndex.end());
    auto ordered = std::make_shared<std::vector<long long>>();
    for (const auto& p : byIndex) ordered->push_back(p.second);

    {
        Lock lk(mutex);
        const auto prev = ordered_participants;
        ordered_participants = ordered;
        // The new order is already stored, so members beyond the eighth are up to date; only the
        // log and the slot assignment are skipped when the first eight are the same. Both size
        // checks also keep the comparison within the two vectors.
        if (prev && prev->size() >= kMaxPeerSlots && ordered->size() >= kMaxPeerSlots &&
            std::equal(prev->begin(), prev->begin() + kMaxPeerSlots, ordered->begin()))
            return;
    }
    const size_t shown = std::min(ordered->size(), static_cast<size_t>(kMaxPeerSlots));
    std::string text = "ordered_participants changed to : ";
    for (size_t i = 0; i < shown; ++i) text += std::to_string((*ordered)[i]) + ", ";
    VRL_LOGI("p2p: First %d %s", static_cast<int>(shown), text.c_str());
    if (!info) return;
    const int servers = info->serverRelayCount();
    const int details = info->relayDetailCount();
    for (int k = 0; k < kMaxPeerSlots; ++k) {
        const int i = servers + k;
        if (i >= details) break;
        const auto d = info->detail(i);
        if (!d) {
            VRL_LOGE("the %dth p2p relay detail is nullptr. relay detail size:%d", k, details);
            continue;
        }
        const auto c = d->participant();
        if (k < static_cast<int>(ordered->size())) {
            const long long want = (*ordered)[k];
            if (c && c->uid == want) continue;
            const auto r = participant(want);
            // Without a record for the wanted member the slot keeps its old one.
            // correspondParticipantOfTid compares the uid, so it doesn't return that old record
            // for the new member.
            if (!r) continue;
            d->setParticipant(r);
            if (c)
                VRL_LOGI("p2p: set %d (tid:%d) p2p relay correspondParticipant from %lld to %lld when participants change",
                         k, static_cast<int>(d->index), c->uid.load(), want);
            else
                VRL_LOGI("p2p: set %d (tid:%d) p2p relay correspondParticipant from empty to %lld when participants "
                         "change.",
                         k, static_cast<int>(d->index), want);
        } else if (c) {
            // Slots past the end of a shortened list are emptied; c still holds the old record for
            // the log line.
            d->setParticipant(nullptr);
            VRL_LOGI("p2p: clear %d (tid:%d) p2p relay correspondParticipant when participants change. %lld", k,
                     static_cast<int>(d->index), c->uid.load());
        }
    }
}

// Logs one state per slot: M without a record, Y with the relay ratio, or N, and a * after this
// member itself.
void VRLUdpSocketP2PRelayImpl::printlog() {
    const auto ordered = orderedParticipants();
    const int slots = maxP2pRelayNum();
    // The slot count isn't reset when the list is cleared, so the list needs its own null check.
    if (slots < 2 || !ordered) return;
    const auto m = trafficMetrix();
    std::string state, sent, recv;
    constexpr int kKiB = 1024;
    constexpr int kListedUnconfirmed = 3;
    constexpr long long kShortIdModulo = 1000;
    for (int k = 0; k < slots && k < static_cast<int>(ordered->size()); ++k) {
        const long long u = (*ordered)[k];
        if (k) {
            state += " ";
            sent += ", ";
            recv += ", ";
        }
        // Taken anew for each slot, so a record may appear or vanish between two slots of one
        // line.
        Lock lk(mutex);
        const auto it = turnParticipants.find(u);
        if (it == turnParticipants.end()) {
            state += "M";
        } else {
            const auto& r = it->second;
            state += r->p2pRelayEnabled() ? "Y" + std::to_string(r->relayRatio.load()) : "N";
            if (u == selfUid) {
                if (r->p2pRelayEnabled()) {
                    state += "*";
                } else {
                    // Shows how many paths to others are confirmed while this member isn't a
                    // relay. With 3 others and 7101 and 7102 unconfirmed, it appends
                    // "(1/3101;102;)*": the short ids follow the total directly, at most three of
                    // them.
                    int others = 0, ok = 0, listed = 0;
                    std::string list;
                    for (const auto& [id, o] : turnParticipants) {
                        if (id == selfUid) continue;
                        ++others;
                        if (o->p2pSuccess)
                            ++ok;
                        else if (listed++ < kListedUnconfirmed)
                            list += std::to_string(id % kShortIdModulo) + ";";
                    }
                    state += "(" + std::to_string(ok) + "/" + std::to_string(others) + list + ")*";
                }
            }
        }
        if (m && k < static_cast<int>(m->p2pOut.size())) {
            // Integer division drops the remainder, so 1535 is logged as 1.
            sent += std::to_string(m->p2pOut[k]->lastValue() / kKiB);
            recv += std::to_string(m->p2pIn[k]->lastValue() / kKiB);
        }
    }
    VRL_LOGI("Last second p2pRelay: [%s] SEND:(%s)KB RECV:(%s)KB  Relay Forward(OUT:%d IN:%d)KB  富余上行带宽比例: %d",
             state.c_str(), sent.c_str(), recv.c_str(),
             m ? static_cast<int>(m->p2pRelayForwardOut.lastValue() / kKiB) : 0,
             m ? static_cast<int>(m->p2pRelayForwardIn.lastValue() / kKiB) : 0, bandwidthMarginRatio.load());
}
