// Keeping direct paths alive: heartbeats over idle paths and the check that
// asks for a new registration when a peer-relay path went silent.
#include <algorithm>
#include <mutex>
#include <vector>

#include "VRLSdwan/Relay/NatPortMapper.h"
#include "VRLSdwan/Relay/TurnInfoEntry.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using Lock = vrl::RecursiveLockGuard;

namespace {
// Gives the zero-based place of the first match, or -1 when the id is absent, so callers must test
// for a negative result before comparing it with a limit.
int positionOf(const std::vector<long long>& list, long long id) {
    const auto it = std::find(list.begin(), list.end(), id);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}
}  // namespace

// Works in two passes. The first only looks for a silent path that matters for peer relaying and
// returns true at the first one found, before any heartbeat goes out. The second sends heartbeats
// and leads to false.
bool VRLUdpSocketP2PRelayImpl::keepNATAlive() {
    const int64_t now = vrl::KitClock::wallMs();
    const auto me = myself();
    const bool selfRelay = me && me->p2pRelayEnabled();
    {
        Lock lk(mutex);
        for (const auto& [id, r] : turnParticipants) {
            if (id == selfUid) continue;
            const int64_t idle = now - r->lastRecvTime.load();
            // Silence of exactly kIdlePathMs still counts as alive; only a longer one goes on to
            // the relay checks.
            if (idle <= kIdlePathMs) continue;
            // When this member is the peer relay, one quiet member is enough; otherwise only a
            // quiet member that is itself a peer relay counts, and other quiet paths are left to
            // the heartbeats below.
            if (selfRelay) {
                VRL_LOGI("p2p: p2p with %lld idle for %lld ms, should reconnect as me is p2pRelay", id,
                         static_cast<long long>(idle));
                return true;
            }
            if (r->p2pRelayEnabled()) {
                VRL_LOGI("p2p: p2p with %lld idle for %lld ms, should reconnect as peer is p2pRelay", id,
                         static_cast<long long>(idle));
                return true;
            }
        }
    }
    if (!me || selfRelay) return false;
    const VRLUdpMessage hb(VRLUdpMessageTypeP2pHeartbeat, selfUid, sessionId_, 0, shared_const_buffer(),
                           shared_const_buffer());
    // heartbeatsRunWith takes this same mutex again inside the loop, which works only because it
    // is recursive.
    Lock lk(mutex);
    for (const auto& [id, r] : turnParticipants) {
        if (id == selfUid || !r->p2pSuccess || !heartbeatsRunWith(r)) continue;
        if (const auto c = r->channel()) c->writeAndFlush(hb);
    }
    return false;
}

// Decides by place in the ordered member list: one end among the first kHeartbeatPositions is
// enough, so two members both beyond them exchange none. A peer relay at either end rules
// heartbeats out, as does a missing list or own record.
bool VRLUdpSocketP2PRelayImpl::heartbeatsRunWith(const ParticipantPtr& r) const {
    std::shared_ptr<const std::vector<long long>> ordered;
    ParticipantPtr me;
    {
        // The list is shared and const, so copying the pointer under the lock is enough to search
        // it after the lock is released.
        Lock lk(mutex);
        ordered = ordered_participants;
        me = myself_;
    }
    if (!me || !ordered || me->p2pRelayEnabled() || r->p2pRelayEnabled()) return false;
    const auto first = [&](long long id) {
        const int at = positionOf(*ordered, id);
        return at >= 0 && at < kHeartbeatPositions;
    };
    return first(selfUid) || first(r->uid);
}

// Returns true only when the new start was taken, which tells reportNewStart to skip its own
// probe. adoptNewStart stands last in the condition because it changes the record: every other
// test must have passed first. The null proof means that silence, not an answer, justifies the
// change.
bool VRLUdpSocketP2PRelayImpl::letSilentPathGo(const ParticipantPtr& r, const std::shared_ptr<VirtualUdpSocket>& s) {
    // Beyond the heartbeat positions a working path may carry nothing for
    // long: silence proves nothing there, and only the member's answer at
    // its new start lets the path go.
    if (!s || !r->p2pSuccess || vrl::KitClock::wallMs() - r->lastRecvTime.load() <= kSilentPathMs ||
        !heartbeatsRunWith(r) || !r->adoptNewStart(nullptr, std::string()))
        return false;
    VRL_LOGI("p2p: path to uid:%lld silent for %lld ms: taken at the new start a relay reported, seq %d", r->uid.load(),
             static_cast<long long>(vrl::KitClock::wallMs() - r->lastRecvTime.load()), r->turnSeq.load());
    tookNewStart(r);
    const auto me = myself();
    // The payload is built after the adoption, so it carries the sequence and nonce the record
    // holds from then on. Without an own record no probe leaves, yet the start stays taken.
    if (me) send_probe(probePayload(r), r, entryOf(r), entryOf(me), s);
    return true;
}

bool VRLUdpSocketP2PRelayImpl::onTrafficTick(const std::shared_ptr<VirtualUdpSocket>& s) {
    if (p2pRatio <= 0) return false;
    // Runs before the scan below, so a new start reported in a held turn info can be acted on in
    // this same tick.
    readHeldTurnInfo();
    if (s) {
        std::vector<ParticipantPtr> started;
        {
            // Records are collected under the lock and handled after it is released; the shared
            // pointers keep them alive, and the map is not being iterated while paths are changed
            // and probes sent.
            Lock lk(mutex);
            for (const auto& [id, r] : turnParticipants)
                if (id != selfUid && r->p2pSuccess && r->newStart()) started.push_back(r);
        }
        for (const auto& r : started) letSilentPathGo(r, s);
    }
    printlog();
    // The counter advances on every enabled tick, but keepNATAlive runs only on multiples of
    // kKeepAliveEveryTicks; on the other ticks the short circuit yields false.
    return ++keepAliveTick % kKeepAliveEveryTicks == 0 && keepNATAlive();
}

void VRLUdpSocketP2PRelayImpl::onSocketStart(VRLUdpSocket& owner) {
    std::weak_ptr<VRLUdpSocket> w = owner.shared_from_this();
    const int32_t g = currentTurnSeq;
    VRL_LOGI("p2p relayimpl start with p2p radio:%d", p2pRatio.load());
    // The attempt reaches the socket only weakly; a restart or re-registration
    // within the wait (a new turn sequence) cancels it.
    VRLDispatch::sharedInst().scheduleOnQueue(
        VRLDispatch::sharedInst().SerialQ,
        [w, g, this] {
            // The locked pointer also keeps this object alive for the rest of the task, since the
            // socket owns it; no member may be touched before the null check.
            const auto s = w.lock();
            if (!s || currentTurnSeq != g) return;
            // The NAT verdict is read after the delay, because it depends on relay reports that
            // arrive after the start.
            const auto me = myself();
            if (me && me->isSymmetric) {
                VRL_LOGI("p2p: try upnp as me is symmetric NAT. %lld", selfUid);
                tryUpnp();
            }
        },
        kPortMappingDelayMs);
}

// True means only that a new mapping request was started, not that a port was mapped. False covers
// both a request still held and one that could not start.
bool VRLUdpSocketP2PRelayImpl::tryUpnp() {
    vrl::LockGuard lk(portMapperMutex_);
    // A request that failed leaves nothing held: the next start tries again.
    if (portMapper_ && portMapper_->ended()) {
        portMapper_->close();
        portMapper_.reset();
    }
    if (portMapper_) {
        VRL_LOGW("p2p: upnp: cancel try upnp while sdRef existed.%lld", selfUid);
        return false;
    }
    uint16_t port = 0;
    // Takes the local port of the first relay channel that has one.
    if (relayInfo_)
        for (const auto& d : relayInfo_->details())
            if (d && d->channel && d->channel->getLocalPort() > 0) {
                port = d->channel->getLocalPort();
                break;
            }
    auto mapper = std::make_unique<NatPortMapper>(NatPortMapper::sharedOptions(), port);
    // On failure the local mapper is destroyed and portMapper_ stays empty, so a later call is not
    // turned away by the check above.
    if (!mapper->start()) return false;
    portMapper_ = std::move(mapper);
    return true;
}
