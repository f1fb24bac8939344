// The send path: restarts a closed or silent socket, pairs stream messages on
// one path with one transport sequence, sends requests to several relays and
// everything else through one weighted-random relay.
#include <atomic>
#include <cstdio>

#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"
#include "VRLSdwan/Metrix/OXNetworkWithSrvRelayMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageMetrixFacts.h"
#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Traffic levels, in bytes, by which drawIncludeP2p decides how often a pair may take a peer path.
constexpr int kPeerShareBytes = 4096;
constexpr int kBusyBytes = 16384;
constexpr int kMediumBytes = 12288;
constexpr int kHighBitrate = 300;
constexpr int kSmallPairHigh = 200;
constexpr int kSmallPairLow = 150;
// The gaps are compared with a 16-bit difference of millisecond clocks in sendIdleCopy, so they
// must stay below 65536.
constexpr int kIdleGapHighMs = 1000;
constexpr int kIdleGapLowMs = 2000;
constexpr char kSilenceText[] = "超过5秒没有收到数据. ";

// Both counters are shared by all sockets of the process, not kept per socket.
std::atomic<int> gClosedCount{0};
std::atomic<int> gPairFailures{0};


uint16_t wireSize(const VRLUdpMessage& m) {
    return static_cast<uint16_t>(m.internalSize() + VRLUdpSocket::kWireOverhead);
}

}  // namespace

RelayChooser::Priorities VRLUdpSocket::priorities() const {
    RelayChooser::Priorities p{};
    const auto w = metrix->suggestedRelayPriority();
    if (w) {
        // The copy stops at the shorter of the two lists; paths without a suggestion keep the 0
        // from the initialisation.
        for (size_t i = 0; i < p.size() && i < w->size(); ++i) p[i] = (*w)[i];
    } else {
        // No own record yet: every path weighs the same.
        p.fill(100);
    }
    return p;
}

// With peer relaying switched off this is 0, which removes the peers from the choice when sending
// and, in receivedUmsg, makes their tids count as wrong.
int VRLUdpSocket::peerSlotsInUse() const { return relayInfo->p2p_enabled_ratio > 0 ? p2pImpl->maxP2pRelayNum() : 0; }

RelayChooser::Facts VRLUdpSocket::choiceFacts(bool includeP2p) const {
    RelayChooser::Facts f;
    // Server relays come first in the records and peers after them, so this count alone decides
    // whether peers can be picked.
    f.candidates = relayInfo->serverRelayCount() + (includeP2p ? peerSlotsInUse() : 0);
    f.ownUid = uid;
    f.marginRatio = p2pImpl->bandwidthMarginRatio.load();
    // What left through the servers is the total less the peer share: 10000 bytes out with 3000 by
    // peers gives 7000. Without the peer metric the field keeps its default.
    if (const auto p = std::dynamic_pointer_cast<OXNetworkWithP2pRelayMetrix>(trafficMetrix))
        f.serverOnlyBytes = p->outBytes.lastValue() - p->p2pOutBytes.lastValue();
    return f;
}

// This selector and the next two build a chooser per call from fresh snapshots of the records and
// priorities, so no pick depends on an earlier one.
std::vector<std::shared_ptr<VRLRelayDetail>> VRLUdpSocket::selectBestRelays(bool includeP2p) {
    const auto records = relayInfo->details();
    const auto prio = priorities();
    return RelayChooser(records, prio, choiceFacts(includeP2p)).selectBestRelays();
}

std::shared_ptr<VRLRelayDetail> VRLUdpSocket::selectBestPriorRelay(bool includeP2p) {
    const auto records = relayInfo->details();
    const auto prio = priorities();
    return RelayChooser(records, prio, choiceFacts(includeP2p)).selectBestPriorRelay();
}

std::shared_ptr<VRLRelayDetail> VRLUdpSocket::selectPriorRelay(bool includeP2p) {
    const auto records = relayInfo->details();
    const auto prio = priorities();
    return RelayChooser(records, prio, choiceFacts(includeP2p)).selectPriorRelay();
}

// True tells sendUmsg to drop the message. That holds while closed sends are being counted and
// also for the send that triggers the restart.
bool VRLUdpSocket::restartIfClosed() {
    const auto s = virtualSocket();
    if (!s || s->isOpen()) return false;
    if (!reachabilityConnection.connected() && networkState) return true;  // being destroyed
    // fetch_add returns the count before this call: with a limit of 3, three sends are dropped and
    // the fourth goes on to the restart.
    if (gClosedCount.fetch_add(1) < kClosedDropsBeforeRestart) return true;
    VRL_LOGE("socket is closed");
    // Reset even if the network turns out to be unreachable, so the next attempt again waits for a
    // full count of dropped sends.
    gClosedCount = 0;
    if (networkState && networkState->isReachable()) {
        NLock lk(mutex);
        // Looked at again under the lock, as the socket may have been stopped since the test
        // above.
        if (socket) {
            VRL_LOGI("closed udp socket restarting...");
            innerStopSocket();
            startUdpSocket();
            VRL_LOGI("closed udp socket restarted");
        }
    }
    return true;
}

// True means the message is dropped. A restart needs the metrix warning, a silence longer than
// kSilenceRestartMs and a reachable network; if one is missing, sending goes on.
bool VRLUdpSocket::restartIfSilent() {
    if (!metrix->noReceivedWarning()) return false;
    const long long now = vrl::KitClock::serverMs();
    if (now - metrix->lastReceiveTimestamp() <= kSilenceRestartMs) return false;
    if (!networkState || !networkState->isReachable()) return false;
    VRL_LOGE("%s restart udpSocket, lastReceive:%lld", kSilenceText, metrix->lastReceiveTimestamp());
    NLock lk(mutex);
    if (!socket) return true;
    long long moved = metrix->lastReceiveTimestamp();
    // The last-receive time is moved up in steps until the gap is at most kSilenceStepMs, so the
    // old silence is not measured in full again at the next send. With a step of 3000, a remaining
    // gap of 10000 shrinks to 7000, 4000 and then 1000.
    if (now - moved > kSilenceRestartMs) moved += kSilenceStepBackMs;
    while (now - moved > kSilenceStepMs) moved += kSilenceStepMs;
    metrix->moveLastReceiveTimestampForward(moved);
    VRL_LOGI("udp socket restarting...");
    innerStopSocket();
    startUdpSocket();
    VRL_LOGI("udp socket restarted");
    return true;
}

// Stream messages are held to be paired; requests go to several registered relays, with one
// unregistered server path as the fallback; the rest takes a single relay. The caller's message is
// modified on the way (tid, tseq, times).
void VRLUdpSocket::sendUmsg(VRLUdpMessage& msg) {
    if (restartIfClosed() || restartIfSilent()) return;
    const int type = static_cast<int>(msg.type);
    if (isStreamMessageType(type)) {
        sendStreamPair(msg);
        return;
    }
    const auto records = relayInfo->details();
    const int servers = relayInfo->serverRelayCount();
    switch (type) {
        case VRLUdpMessageTypeVideoNack:
        case VRLUdpMessageTypeThumbNack:
        case VRLUdpMessageTypeNonUniDataNack:
        case VRLUdpMessageTypeUniDataNack:
            // Asking for retransmissions would add traffic to a downlink already flagged as low.
            if (metrix->lowDownlinkFlag) return;
            if (sendToEachRegistered(msg, records, false) == 0) sendThroughMediaRelay(msg);
            return;
        case VRLUdpMessageTypeVideoIFrameRequest:
        case VRLUdpMessageTypeThumbIFrameRequest:
            if (sendToEachRegistered(msg, selectBestRelays(false), false) == 0) sendThroughMediaRelay(msg);
            return;
        // What the member asks of the relays (the streams it wants, its
        // messages to them) takes the media's way too while no relay has it
        // registered: a notice anyone can send with a relay's address marks
        // the relay unregistered until the next registration check.
        case VRLUdpMessageTypeToServerRelays: {
            // The bound on records.size() keeps the iterator in range should the snapshot hold
            // fewer records than the server count.
            std::vector<std::shared_ptr<VRLRelayDetail>> srv(records.begin(),
                                                             records.begin() + std::min<size_t>(records.size(),
                                                                                                static_cast<size_t>(servers)));
            if (sendToEachRegistered(msg, srv, false) == 0) sendThroughMediaRelay(msg);
            return;
        }
        case VRLUdpMessageTypeStreamRequest: {
            // The one request that also goes to peer relays: the range covers the servers and the
            // peer slots in use.
            const size_t n = std::min(records.size(), static_cast<size_t>(servers + peerSlotsInUse()));
            if (sendToEachRegistered(msg, {records.begin(), records.begin() + static_cast<long>(n)}, true) == 0)
                sendThroughMediaRelay(msg);
            return;
        }
        default:
            break;
    }
    const auto relay = selectPriorRelay(false);
    if (!relay) {
        VRL_LOGE("cannot find relay to send msg:%lld, type %d, size:%d", static_cast<long long>(msg.from), type,
                 static_cast<int>(wireSize(msg)));
        return;
    }
    // Single messages carry 0; only stream pairs draw a number from a path's sequence, where an
    // extra step would upset the count of two messages per number.
    msg.tseq = 0;
    msg.tid = relay->index;
    if (relay->isP2pRelay)
        peerSend(relay, msg, virtualSocket());
    else
        innerSend(relay->channel, msg);
}

bool VRLUdpSocket::peerSend(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& msg,
                            const std::shared_ptr<VirtualUdpSocket>& s) {
    // Only a message that the peer path accepted enters the send metrics; on failure the caller
    // picks another way.
    if (!p2pImpl->send(relay, msg, s)) return false;
    metrix->processSendUmsg(metrixFactsOf(msg));
    return true;
}

// Returns how many relays the message was handed to, and callers take 0 as the sign to fall back
// to sendThroughMediaRelay. One message object serves all sends, so its tid is rewritten for each
// relay.
int VRLUdpSocket::sendToEachRegistered(VRLUdpMessage& msg, const std::vector<std::shared_ptr<VRLRelayDetail>>& records,
                                       bool peersToo) {
    int sent = 0;
    for (const auto& r : records) {
        if (!r) continue;
        msg.tseq = 0;
        msg.tid = r->index;
        if (!r->isTurnRegistered()) continue;
        if (!r->isP2pRelay) {
            innerSend(r->channel, msg);
            ++sent;
        } else if (peersToo && peerSend(r, msg, virtualSocket())) {
            ++sent;
        }
    }
    return sent;
}

// With no registered relay to ask, media still leaves through the relay the
// chooser falls back to: requests about what went missing take the same way,
// or a member whose registrations are gone could never repair a loss.
void VRLUdpSocket::sendThroughMediaRelay(VRLUdpMessage& msg) {
    const auto r = selectPriorRelay(false);
    if (!r || r->isP2pRelay) return;
    msg.tseq = 0;
    msg.tid = r->index;
    innerSend(r->channel, msg);
}

// Draws whether peer paths may compete for this pair. Messages with a destination stay on the
// servers; otherwise the chance depends on the recent traffic.
bool VRLUdpSocket::drawIncludeP2p(const VRLUdpMessage& prev, const VRLUdpMessage& cur) const {
    if (prev.dest != 0 || cur.dest != 0) return false;
    const auto t = trafficMetrix;
    const long long v = t ? t->relayOutBytesButLast.load() : 0;
    if (v >= kPeerShareBytes) {
        // Requests are taken out of the server traffic before judging it. Of 6000 bytes, 2500 in
        // requests leave 3500, below the 4096 limit, so a coin decides; at 4096 or more peers are
        // always included. `t` is set here, since without it `v` would be 0.
        long long k = v;
        for (int type : {VRLUdpMessageTypeVideoNack, VRLUdpMessageTypeThumbNack, VRLUdpMessageTypeNonUniDataNack,
                         VRLUdpMessageTypeUniDataNack, VRLUdpMessageTypeStreamRequest})
            k -= t->sendPerType.lastBytes(type);
        return k >= kPeerShareBytes || (vrl::Random::fastRandom() & 1u) == 1u;
    }
    const long long total = t ? t->outBytes.lastValue() : 0;
    // Both draws must pass: 7/8 times 3/4, about 66%. The levels below give 75%, about 67% and
    // 50%.
    if (total > kBusyBytes) return (vrl::Random::fastRandom() & 7u) != 0 && (vrl::Random::fastRandom() & 3u) != 0;
    if (total > kMediumBytes) return (vrl::Random::fastRandom() & 3u) != 0;
    if (total > kPeerShareBytes) return vrl::Random::fastRandom() % 3u != 0;
    return (vrl::Random::fastRandom() & 1u) == 0;
}

std::shared_ptr<VRLRelayDetail> VRLUdpSocket::choosePairPath(bool includeP2p, bool best) {
    return best ? selectBestPriorRelay(includeP2p) : selectPriorRelay(includeP2p);
}

// Stream messages leave in twos: the first is stored, and the next one takes it along on the same
// relay, tid and transport number. A stored message therefore waits until another stream message
// is sent.
void VRLUdpSocket::sendStreamPair(VRLUdpMessage& msg) {
    std::shared_ptr<VRLUdpMessage> prevHeld;
    {
        NLock lk(mutex);
        // Taking or storing the held message is one step under the lock, so two threads cannot
        // both send it. The lock is released before the sending.
        prevHeld = std::move(pendingStreamMsg);
        pendingStreamMsg.reset();
        if (!prevHeld) {
            // The message belongs to the caller, who may reuse it after the return, so a copy is
            // kept.
            pendingStreamMsg = msg.clone();
            return;
        }
    }
    VRLUdpMessage& prev = *prevHeld;
    VRLUdpMessage& cur = msg;
    const bool includeP2p = drawIncludeP2p(prev, cur);
    // Audio, or a destination on either message, asks for the best path; other pairs are spread by
    // weight.
    const bool best = prev.type == VRLUdpMessageTypeAudio || cur.type == VRLUdpMessageTypeAudio || prev.dest != 0 ||
                      cur.dest != 0;
    auto relay = choosePairPath(includeP2p, best);
    if (!relay) {
        const bool logNow = gPairFailures.fetch_add(1) >= kPairFailuresPerLog;
        if (logNow) {
            VRL_LOGE("failed to send umsg, relay = nil. includeP2p:%d", includeP2p ? 1 : 0);
            gPairFailures = 0;
        }
        // The fallbacks run from strict to loose: the same kind of choice with the peer setting
        // reversed, then a weighted pick if the best was wanted, then record 0 whatever its state.
        // If that is missing too, the pair is lost.
        relay = choosePairPath(!includeP2p, best);
        if (!relay && logNow)
            VRL_LOGE("failed to send umsg after !includeP2p:%d. best selected:%d", includeP2p ? 0 : 1, best ? 1 : 0);
        if (!relay && best) relay = selectPriorRelay(!includeP2p);
        if (!relay) relay = relayInfo->detail(0);
        if (!relay) return;
    }
    // Only the low 16 bits of the clock are kept, so the value wraps every 65536 ms: 70000 becomes
    // 4464.
    const auto now16 = static_cast<uint16_t>(vrl::KitClock::serverMs());
    prev.sentTime = cur.sentTime = now16;
    prev.tid = cur.tid = relay->index;
    sendPairThrough(relay, prev, cur, now16, true);
    sendIdleCopy(prev, cur, now16);
}

void VRLUdpSocket::sendPairOnServerPath(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& prev,
                                        VRLUdpMessage& cur, uint16_t now16) {
    // The same two messages may have been offered to a peer path just before, and a receiver hands
    // a message with this flag to the peer relay code.
    prev.clearFlag(VRLUdpMessageFlagViaP2pRelay);
    cur.clearFlag(VRLUdpMessageFlagViaP2pRelay);
    // One number for both messages, from this relay's own counter; the next pair on this relay
    // gets the following number.
    const uint16_t t = relay->tseq.fetch_add(1);
    prev.tseq = cur.tseq = t;
    relay->lastSendTime = now16;
    innerSend(relay->channel, prev);
    innerSend(relay->channel, cur);
}

// Sends a pair on one given path. `withFallback` is true for the real pair, which then moves to a
// server relay if the peer path fails, and false for an idle copy.
void VRLUdpSocket::sendPairThrough(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& prev,
                                   VRLUdpMessage& cur, uint16_t now16, bool withFallback) {
    const auto member = relay->isP2pRelay ? relay->participant() : nullptr;
    if (!member) {
        sendPairOnServerPath(relay, prev, cur, now16);
        return;
    }
    // A pair on a peer path shares one number of that member's own sequence:
    // the peer relay counts our uplink by it (two messages per step).
    const uint16_t t = member->relayPathSeq.fetch_add(1);
    prev.tseq = cur.tseq = t;
    const auto s = virtualSocket();
    // If the first message fails, the second is not tried here, so the pair stays together for the
    // fallback.
    bool ok = peerSend(relay, prev, s);
    if (ok) {
        relay->lastSendTime = now16;
        ok = peerSend(relay, cur, s);
        if (!ok) {
            const auto c = member->channel();
            const auto addr = c && s ? s->getOriginAddr(c) : nullptr;
            VRL_LOGE("last stream msg send to p2p relay success but current failed. relay:%d :%lld: %s.", relay->index,
                     member->uid.load(), addr ? addr->c_str() : "nulladdr");
        }
    }
    if (ok || !withFallback) return;
    const auto relay2 = selectPriorRelay(false);
    if (!relay2) return;
    // The fallback sends both messages, even if the first already left by the peer. They get the
    // new relay's tid here and its number in sendPairOnServerPath, so they count on that path as a
    // pair of their own.
    prev.tid = cur.tid = relay2->index;
    sendPairOnServerPath(relay2, prev, cur, now16);
}

// Sends a second copy of a small pair over a registered path that has been quiet for longer than
// the gap, so that idle paths carry some traffic too.
void VRLUdpSocket::sendIdleCopy(VRLUdpMessage& prev, VRLUdpMessage& cur, uint16_t now16) {
    const int m = metrix->maxPermitBitrate();
    // A permitted bitrate of 500 allows messages below 200 bytes and a gap of 1000 ms; exactly 300
    // still takes the lower set, 150 bytes and 2000 ms.
    const int sizeLimit = m > kHighBitrate ? kSmallPairHigh : kSmallPairLow;
    const int gap = m > kHighBitrate ? kIdleGapHighMs : kIdleGapLowMs;
    if (wireSize(prev) >= sizeLimit || wireSize(cur) >= sizeLimit) return;
    const int n = relayInfo->serverRelayCount() + peerSlotsInUse();
    // Also keeps the modulo below from dividing by zero.
    if (n <= 0) return;
    // At most `n` random draws, with repeats possible: an idle path can be missed this time and is
    // left to a later pair.
    for (int draw = 0; draw < n; ++draw) {
        const auto r = relayInfo->detail(static_cast<int>(vrl::Random::fastRandom() % static_cast<uint32_t>(n)));
        if (!r) continue;
        // A peer record may not have its member attached yet; without one there is no sequence to
        // number the pair with, so the draw is skipped.
        if (r->isP2pRelay && !r->participant()) {
            auto p = p2pImpl->correspondParticipantOfTid(r->index, relayInfo);
            if (!p) continue;
            r->setParticipant(p);
        }
        // The cast back to 16 bits makes the difference right across a wrap: now 100 and last
        // 65000 give 636. The path that just carried the pair has a difference of 0 and is passed
        // over.
        if (!r->isTurnRegistered() || static_cast<uint16_t>(now16 - r->lastSendTime) <= gap) continue;
        prev.tid = cur.tid = r->index;
        // No fallback: the pair has already been sent on its own path, so a failed copy is just
        // given up.
        sendPairThrough(r, prev, cur, now16, false);
        return;
    }
}
