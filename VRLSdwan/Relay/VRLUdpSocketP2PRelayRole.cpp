// This member as peer relay: whether it may forward for the others and with
// which share, the announcement, the uplink it has left, dropping members that
// left, and forwarding what members send through it in pairs.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

using Lock = vrl::RecursiveLockGuard;

namespace {

// The reason decides how checkIfCanBeP2pRelay finds the share: kBandwidth moves the current ratio
// in steps, while the other two set it straight to the cap. Its text also goes out in the
// announcement.
enum Reason { kAllReady = 0, kSomeoneLeft = 2, kBandwidth = 3 };
constexpr int kMinCores = 3;
constexpr int kMaxSlots = 8;
constexpr int kStatus4g = 4, kStatus5g = 5, kStatusWifi = 100;
constexpr int kWeight4g = 25, kWeight5g = 50, kWeightWifi = 100;
constexpr int kPercent = 100;
constexpr int kLowMargin = 34, kHighMargin = 66;
// One cut takes a fifth off and then five more points, so 50 becomes 35 and 20 becomes 11. The
// result is held at 1 or above, so a thin margin alone does not end the role.
constexpr double kShrinkFactor = 0.8;
constexpr int kShrinkStep = 5, kGrowStep = 5;
// 128 bytes are 1024 bits, so a byte count per second divided by this gives kbit per second.
constexpr int kBytesPerKbitSecond = 128;
constexpr int kMinPlausibleMargin = -49, kMaxPlausibleMargin = 99;
constexpr int kMarginSmoothing = 4;

const char* reasonText(int reason) {
    switch (reason) {
        case kAllReady: return "All p2p ready";
        case kSomeoneLeft: return "Someone leave without unreg";
        default: return "Bandwidth change";
    }
}

// A status outside the three listed weighs 0 and so makes the cap 0. A check for a reason other
// than bandwidth that gets as far as the ratio then sets it to 0 and gives the role up.
int networkWeight(int status) {
    switch (status) {
        case kStatus4g: return kWeight4g;
        case kStatus5g: return kWeight5g;
        case kStatusWifi: return kWeightWifi;
        default: return 0;
    }
}

uint16_t trafficSize(const VRLUdpMessage& m) {
    return static_cast<uint16_t>(m.internalSize() + VRLUdpSocketP2PRelayImpl::kWireOverhead);
}

}  // namespace

// Runs in three stages: tests that can rule the role out, the new ratio, then the announcement. A
// peer without p2pSuccess, too high an index or too few cores ends the call with role and ratio
// left as they were. The mutex is held to the end, so the member list that was tested is also the
// one that gets the announcement.
void VRLUdpSocketP2PRelayImpl::checkIfCanBeP2pRelay(int reason) {
    const auto me = myself();
    if (!me) return;
    Lock lk(mutex);
    if (turnParticipants.empty()) return;
    size_t others = 0;
    for (const auto& [id, r] : turnParticipants) {
        if (id == selfUid) continue;
        if (!r) {
            VRL_LOGE("shout not happen: turn participant value is nullptr:%lld", id);
            continue;
        }
        if (!r->p2pSuccess) return;
        ++others;
    }
    // With no other member to forward for, the role has nothing to do, while
    // holding it would make this member send its own media through its own
    // peer-relay path to nobody and stop answering turn syncs: the last
    // member left, or none was described yet.
    if (others == 0) {
        if (me->p2pRelayEnabled()) {
            me->setP2pRelayEnabled(false);
            VRL_LOGI("p2p: >>> I'm not p2pRelay any more: no other member to forward for, reason: %s",
                     reasonText(reason));
        }
        return;
    }
    if (activeMap_ && activeMap_->size() >= static_cast<size_t>(kMaxSlots)) {
        const auto own = activeMap_->find(selfUid);
        if (own == activeMap_->end()) {
            VRL_LOGE("cannot find myself %lld in active participants.", selfUid);
            return;
        }
        std::vector<int> indexes;
        for (const auto& [id, idx] : *activeMap_) {
            (void)id;
            indexes.push_back(idx);
        }
        // The size test above guarantees that position 7 exists, which nth_element needs here. It
        // puts the eighth smallest index there without sorting the rest. With indexes 0 to 9 that
        // is 7, so a member at 7 goes on and one at 8 stops.
        std::nth_element(indexes.begin(), indexes.begin() + (kMaxSlots - 1), indexes.end());
        const int e = indexes[kMaxSlots - 1];
        if (own->second > e) {
            if (reason != kBandwidth)
                VRL_LOGI("p2p relay: can not be p2pRelay because index:%d of me >= 8th:%d at activeParticipants",
                         own->second, e);
            return;
        }
    }
    if (coreCount() < kMinCores) {
        if (reason != kBandwidth) VRL_LOGI("p2p relay: can not be p2pRelay because low end device");
        return;
    }
    // The cap scales the configured share by the kind of network, in whole percent: on 5G, with a
    // p2pRatio of 60, it is 50 * 60 / 100 = 30.
    const int cap = std::min(networkWeight(reachabilityStatus()), kPercent) * p2pRatio / kPercent;
    if (reason == kBandwidth) {
        const int margin = bandwidthMarginRatio;
        const int r = me->relayRatio;
        // A margin of 34 or less cuts the ratio, and one of 66 or more raises it by 5 up to the
        // cap: with r at 50 and a cap of 52, a margin of 70 gives 52. If neither applies, the call
        // goes on only while repeats of the announcement are left.
        if (margin <= kLowMargin && r >= 2)
            me->relayRatio = std::max(static_cast<int>(std::trunc(r * kShrinkFactor - kShrinkStep)), 1);
        else if (margin >= kHighMargin && r < cap)
            me->relayRatio = std::min(r + kGrowStep, cap);
        else if (relayEnableRepeat <= 0)
            return;
    } else {
        me->relayRatio = cap;
    }
    const char* text = reasonText(reason);
    const int r = me->relayRatio;
    if (r < 1) {
        // A member that does not hold the role has nothing to take back, so a ratio of 0 is
        // announced only by the run that ends the role.
        if (!me->p2pRelayEnabled()) return;
        me->setP2pRelayEnabled(false);
        VRL_LOGI("p2p: >>> I'm not ready for p2pRelay with ratio:%d, send message to all others, reason: %s", r, text);
    } else {
        me->setP2pRelayEnabled(true);
        VRL_LOGI("p2p: >>> I'm ready for p2pRelay with ratio:%d, send relay enable message to all others, reason: %s "
                 "repeat:%d. bandwidthMarginRatio:%d",
                 r, text, relayEnableRepeat.load(), bandwidthMarginRatio.load());
    }
    // The ordered variant keeps keys in the order they are added, so ratio is written before
    // reason.
    nlohmann::ordered_json payload;
    payload["ratio"] = r;
    payload["reason"] = text;
    const VRLUdpMessage announce = makeNegotiation(VRLUdpMessageTypeTurnP2pRelayEnable, payload.dump());
    for (const auto& [id, rec] : turnParticipants) {
        if (id == selfUid || !rec) continue;
        // The first loop already returned if another member lacked p2pSuccess, so this test
        // matters only when the flag changes in between.
        if (!rec->p2pSuccess) {
            VRL_LOGW("p2p: participant %lld not p2pSuccess when send p2pRelayEnable while all p2p ready, it's abnormal "
                     "and should not happen",
                     id);
            continue;
        }
        if (const auto c = rec->channel()) c->writeAndFlush(announce);
    }
    // A check for another reason arms the repeats again, and each bandwidth check that gets this
    // far uses one up. Members that missed the first announcement thus get it again even when the
    // ratio stands still.
    if (reason == kBandwidth) {
        if (relayEnableRepeat > 0) --relayEnableRepeat;
    } else {
        relayEnableRepeat = kAnnounceRepeats;
    }
}

// Turns the uplink estimate, in kbit per second, into the smoothed percentage that is still free.
// checkIfCanBeP2pRelay reads it on its next bandwidth run.
void VRLUdpSocketP2PRelayImpl::updateBandwidthMarginRatio(int up) {
    // Without an estimate the old margin stays, and the division below is kept from a zero
    // divisor.
    if (up <= 0) return;
    const auto m = trafficMetrix();
    const long long out = m ? static_cast<long long>(m->outBytes.lastValue()) / kBytesPerKbitSecond : 0;
    const long long fwd = m ? static_cast<long long>(m->p2pRelayForwardOut.lastValue()) / kBytesPerKbitSecond : 0;
    // Own sends and forwarded traffic are counted apart, so both come off: up 1000, out 300 and
    // fwd 200 leave 50 percent. The sum is signed, as the traffic may exceed the estimate: out
    // 1000 and fwd 300 give -30, which is still accepted.
    const long long margin = (up - out - fwd) * kPercent / up;
    // A margin of 100, as when nothing was sent or there are no metrics, falls outside the range
    // too. It resets the value to 0, which the bandwidth check reads as a thin margin.
    if (margin < kMinPlausibleMargin || margin > kMaxPlausibleMargin) {
        VRL_LOGI("p2p relay: seems abnormal bandwidth margin, bandwidthUp:%d trafficOut:%d p2pForward:%d (kbps)", up,
                 static_cast<int>(out), static_cast<int>(fwd));
        bandwidthMarginRatio = 0;
        return;
    }
    // The new sample weighs one fifth and the old value four: a sample of 50 on a value of 40
    // gives (50 + 160) / 5 = 42. One odd measurement therefore moves the ratio little.
    bandwidthMarginRatio = static_cast<int32_t>((margin + kMarginSmoothing * bandwidthMarginRatio) /
                                                (kMarginSmoothing + 1));
}

// Compares the member list with the active map, erases those missing from it, then runs the relay
// check. Without an active map nobody is removed, since absence could not be told from a map that
// has yet to come.
void VRLUdpSocketP2PRelayImpl::checkTurnParticipants(const std::shared_ptr<VirtualUdpSocket>& s) {
    const int64_t now = vrl::KitClock::wallMs();
    bool removed = false;
    {
        Lock lk(mutex);
        if (activeMap_) {
            for (auto it = turnParticipants.begin(); it != turnParticipants.end();) {
                // This copy of the pointer keeps the record alive after the erase, as its channel
                // and upTid are still needed below.
                const auto r = it->second;
                // A member described just before the active map names it is spared for
                // kMemberGraceMs after its creation. An entry without a record has no creation
                // time and goes at once if it is not active.
                if (activeMap_->count(it->first) || (r && now - r->createTime <= kMemberGraceMs)) {
                    ++it;
                    continue;
                }
                if (r)
                    VRL_LOGI("p2p relay: remove uid:%lld from turnParticipants because participant created 5s before "
                             "not existed in activeParticipants",
                             it->first);
                it = turnParticipants.erase(it);
                if (!r) continue;
                if (const auto c = r->channel(); c && s) s->removeP2pRelay(c);
                removed = true;
                if (r->upTid != 0 && relayInfo_ && r->upTid < relayInfo_->relayDetailCount()) {
                    const auto d = relayInfo_->detail(r->upTid);
                    const auto c = d ? d->participant() : nullptr;
                    // The slot is emptied only if it holds this very record. A different record
                    // under the same uid may belong to a member that came back, so it is left in
                    // place and only logged.
                    if (c == r) {
                        VRL_LOGW("p2p relay: find dismissed participant relay in relay detail. %lld, tid:%d",
                                 r->uid.load(), static_cast<int>(r->upTid));
                        d->setParticipant(nullptr);
                    } else if (c && c->uid == r->uid) {
                        VRL_LOGE("should not happen uid %lld correspondParticipant differs in turnParticipant %p and "
                                 "relay detail:%p",
                                 r->uid.load(), static_cast<void*>(c.get()), static_cast<void*>(r.get()));
                    }
                }
            }
        }
    }
    // A removal can lift the block that a member without p2pSuccess put on the role, so the share
    // is set anew from the cap. Otherwise the call serves as the regular bandwidth step.
    if (removed) {
        VRL_LOGI("p2p relay: check if self can be p2p relay after remove participant which not existed in "
                 "activeParticipants after 5s");
        checkIfCanBeP2pRelay(kSomeoneLeft);
    } else {
        checkIfCanBeP2pRelay(kBandwidth);
    }
}

// Sends a member's message on to the others that want it, holding the first message for a target
// until a second one can go out with it. The result tells p2pRelayHandleMessage whether the
// message is also to be handled here: true if this member is among the targets, and for types
// outside the list, which are not forwarded.
bool VRLUdpSocketP2PRelayImpl::p2pRelayForwardMessage(const VRLUdpMessage& msg, const ParticipantPtr& sender,
                                                      const std::shared_ptr<VirtualUdpSocket>&) {
    const auto metrix = trafficMetrix();
    // Counted before the type is looked at, so refused messages show up in the intake as well.
    if (metrix) metrix->p2pRelayForwardIn.addValue(trafficSize(msg));
    const int type = static_cast<int>(msg.type);
    switch (type) {
        case VRLUdpMessageTypeAudio:
        case VRLUdpMessageTypeVideoPFrame:
        case VRLUdpMessageTypeVideoIFrame:
        case VRLUdpMessageTypeThumbPFrame:
        case VRLUdpMessageTypeThumbIFrame:
        case VRLUdpMessageTypeNonUniData:
            break;
        case VRLUdpMessageTypeUniData:
            // Unicast data must carry the dest flag, because the loop below takes a dest of 0 to
            // mean everyone except the sender.
            if (msg.hasFlag(VRLUdpMessageFlagDest)) break;
            // A member can send this at will: sampled.
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p relay: incorrect unicast data without dest from:%lld",
                            static_cast<long long>(msg.from));
            return false;
        default:
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p: incorrect message type:%d send to p2pRelay", type);
            return true;
    }
    if (auto report = sender->metrixProcess(msg)) {
        {
            vrl::LockGuard lk(sender->mutex);
            // After the swap the record holds the new report, and report holds the one that waited
            // before, or null if that was taken already.
            report.swap(sender->pendingUpReport);
        }
        // An older report that nobody took yet goes back to its member alone.
        if (report && msg.from != selfUid) {
            VRLUdpMessage ka(VRLUdpMessageTypeKeepAlive, msg.from, msg.to, 0, shared_const_buffer(),
                             report->toDataForMsgExtra());
            ka.setFlag(VRLUdpMessageFlagExtra);
            ka.tid = msg.tid;
            if (const auto c = sender->channel()) c->writeAndFlush(ka);
        }
    }
    const int64_t now = vrl::KitClock::wallMs();
    const auto me = myself();
    bool selfTarget = false;
    Lock lk(mutex);
    for (const auto& [id, t] : turnParticipants) {
        if (!t || id == msg.from) continue;
        if (msg.dest != 0 && msg.dest != id) continue;
        // Video goes only to a target whose list names the sender, and readMediaControl fills
        // those lists from the target's own requests. A target that has asked for nothing gets no
        // video, while audio and data skip both tests.
        if ((type == VRLUdpMessageTypeVideoPFrame || type == VRLUdpMessageTypeVideoIFrame) &&
            !t->mainVideoSenders.count(msg.from))
            continue;
        if ((type == VRLUdpMessageTypeThumbPFrame || type == VRLUdpMessageTypeThumbIFrame) &&
            !t->thumbVideoSenders.count(msg.from))
            continue;
        // Nothing is written to this member itself, but its record goes through the pairing too:
        // the first message is kept, the second counts both as forwarded and moves forwardSeq on.
        // p2pRelayHandleMessage stamps the local copy with that number.
        if (id == selfUid) {
            selfTarget = true;
            vrl::LockGuard tl(t->mutex);
            if (!t->heldMessage) {
                t->heldMessage = msg.clone();
            } else {
                if (metrix) {
                    metrix->p2pRelayForwardOut.addValue(trafficSize(*t->heldMessage));
                    metrix->p2pRelayForwardOut.addValue(trafficSize(msg));
                }
                ++t->forwardSeq;
                t->heldMessage.reset();
            }
            continue;
        }
        if (!t->p2pSuccess) {
            VRL_LOGW("p2p relay: participant %lld p2p not ready for transmit message from:%lld", id,
                     static_cast<long long>(msg.from));
            continue;
        }
        const auto channel = t->channel();
        if (!channel) {
            VRL_LOGW("p2p relay: participant %lld p2p is ready but without address for transmit message from:%lld", id,
                     static_cast<long long>(msg.from));
            continue;
        }
        std::shared_ptr<VRLUdpMessage> held;
        uint16_t heldSent = 0;
        int64_t heldAt = 0;
        {
            // This lock ends before the channel write and before me->mutex is taken, so no two
            // records are locked at once. The object's own mutex comes first and the record's
            // second; the reverse order elsewhere could deadlock.
            vrl::LockGuard tl(t->mutex);
            if (!t->heldMessage || now - t->heldTime > kPairHoldMs) {
                t->heldMessage = msg.clone();
                t->heldTime = now;
                t->heldSentTime = msg.sentTime;
                continue;
            }
            held = t->heldMessage;
            heldSent = t->heldSentTime;
            heldAt = t->heldTime;
        }
        // Both messages of a pair carry the same number, and the next pair for this target gets
        // the following one.
        const uint16_t seq = t->forwardSeq.fetch_add(1);
        // The numbers are set on copies, since msg goes on to further targets, each with its own
        // sequence.
        auto first = held->clone();
        auto second = msg.clone();
        first->tseq = seq;
        second->tseq = seq;
        first->tid = msg.tid;
        // The wait in this relay is added to the send time, so a delay worked out from it leaves
        // the wait out. The cast wraps at 16 bits: 65530 with a wait of 10 ms becomes 4.
        first->sentTime = static_cast<uint16_t>(heldSent + (now - heldAt));
        std::shared_ptr<VRLMetrixDataUp> up;
        if (me) {
            vrl::LockGuard ml(me->mutex);
            up.swap(me->pendingUpReport);
        }
        if (up && !second->hasFlag(VRLUdpMessageFlagExtra)) {
            second->extra = up->toDataForMsgExtra();
            second->setFlag(VRLUdpMessageFlagExtra);
        }
        for (const auto& m : {first, second}) {
            if (metrix) metrix->p2pRelayForwardOut.addValue(trafficSize(*m));
            channel->writeAndFlush(*m);
        }
        // The object's mutex was held throughout, so no other thread could pair the same message
        // in this method between the copy above and this reset.
        vrl::LockGuard tl(t->mutex);
        t->heldMessage.reset();
    }
    return selfTarget && msg.from != selfUid;
}
