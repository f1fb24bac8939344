// Media over peer paths: sending onto a peer-relay path, the peer relay's
// intake of what members send through it, and writes to a member's channel.
#include <algorithm>
#include <mutex>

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
#include "VRLSdwan/Utils/VRLUtils.h"

using Lock = vrl::RecursiveLockGuard;

namespace {

constexpr size_t kIdSize = 8;
constexpr size_t kAudioItemSize = 9;
constexpr size_t kEntryHeader = 3;
enum MediaControlKey : uint8_t { kKeyMain = 1, kKeyThumb = 2, kKeyAudio = 3 };

uint16_t wireBytes(const VRLUdpMessage& m) {
    return static_cast<uint16_t>(m.internalSize() + VRLUdpSocketP2PRelayImpl::kWireOverhead);
}


std::string hexOf(const shared_const_buffer& b) {
    return VRLUtils::bin_to_hex_shared(b.bytes(), static_cast<int>(b.size()));
}

int64_t readId(const uint8_t* p) {
    uint64_t v = 0;
    for (size_t i = 0; i < kIdSize; ++i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

}  // namespace

bool VRLUdpSocketP2PRelayImpl::send(const std::shared_ptr<VRLRelayDetail>& relay, VRLUdpMessage& msg,
                                    const std::shared_ptr<VirtualUdpSocket>& s) {
    msg.setFlag(VRLUdpMessageFlagViaP2pRelay);
    msg.tid = relay->index;
    const auto p = relay->participant();
    if (!p || !p->p2pRelayEnabled()) {
        VRL_LOGW("p2p relay: when send %d packet, invalid p2p relay for tid:%d, participant:%lld  p2pEnabled:%d",
                 static_cast<int>(msg.type), static_cast<int>(relay->index), p ? p->uid.load() : 0LL, 0);
        return false;
    }
    const uint16_t bytes = wireBytes(msg);
    const auto m = trafficMetrix();
    if (m) {
        m->outBytes.addValue(bytes);
        m->sendPerType.add(static_cast<int>(msg.type), bytes);
    }
    if (p->uid == selfUid) {
        if (m && relayInfo_) m->addP2pOut(msg.tid - relayInfo_->serverRelayCount(), bytes);
        const bool r = p2pRelayHandleMessage(msg, nullptr, s);
        if (r)
            VRL_LOGW("p2p relay: error return value for p2pRelayHandleMessage type %d from %lld to %lld",
                     static_cast<int>(msg.type), static_cast<long long>(msg.from), static_cast<long long>(msg.to));
        return !r;
    }
    if (const auto c = p->channel()) {
        send_to_address(msg, c, false);
        return true;
    }
    VRL_LOGE("p2p : should not happen. participant address is null. %lld", p->uid.load());
    return false;
}

void VRLUdpSocketP2PRelayImpl::send_to_address(VRLUdpMessage& msg, const std::shared_ptr<VirtualChannel>& channel,
                                               bool forwarded) {
    const uint16_t bytes = wireBytes(msg);
    if (const auto m = trafficMetrix()) {
        if (forwarded)
            m->p2pRelayForwardOut.addValue(bytes);
        else if (relayInfo_)
            m->addP2pOut(msg.tid - relayInfo_->serverRelayCount(), bytes);
    }
    channel->writeAndFlush(msg);
}

bool VRLUdpSocketP2PRelayImpl::p2pRelayHandleMessage(VRLUdpMessage& msg, const std::shared_ptr<VirtualChannel>& arrival,
                                                     const std::shared_ptr<VirtualUdpSocket>& s) {
    msg.clearFlag(VRLUdpMessageFlagViaP2pRelay);
    const auto me = myself();
    const int type = static_cast<int>(msg.type);
    const long long from = msg.from;
    if (!me || !me->p2pRelayEnabled()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "p2p relay: receive message while self is not enabled for p2p relay from:%lld", from);
        return false;
    }
    const int servers = relayInfo_ ? relayInfo_->serverRelayCount() : 0;
    const int details = relayInfo_ ? relayInfo_->relayDetailCount() : 0;
    // Until the sender's confirmed path is checked below, anyone can send
    // what gets here: every line is sampled.
    if (msg.tid < servers) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: receive message of type:%d from %lld with tid:%d which is not tid of p2pRelay",
                        type, from, static_cast<int>(msg.tid));
        return false;
    }
    if (msg.tid >= details) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: receive message of type:%d from %lld with tid:%d too large: relaydetails size:%d",
                        type, from, static_cast<int>(msg.tid), details);
        return false;
    }
    ParticipantPtr p;
    if (const auto d = relayInfo_->detail(msg.tid)) p = d->participant();
    if (!p) p = correspondParticipantOfTid(msg.tid, relayInfo_);
    if (!p)
        VRL_LOG_SAMPLED(
            VRL_LOGW, "p2p relay: receive message of type:%d from %lld with tid:%d but we cannot find its participant.",
            type, from, static_cast<int>(msg.tid));
    if (!p || p->uid != selfUid) {
        const auto ordered = orderedParticipants();
        if (!ordered) {
            VRL_LOG_SAMPLED(VRL_LOGE, "p2p relay: SHOULD NOT HAPPEN: ordered_participants is null. udp msg type:%d",
                            type);
            return false;
        }
        const auto it = std::find(ordered->begin(), ordered->end(), selfUid);
        if (it == ordered->end()) {
            VRL_LOG_SAMPLED(VRL_LOGE, "p2p relay: SHOULD NOT HAPPEN: cannot find myself %lld in participants", selfUid);
            return false;
        }
        const int own = servers + static_cast<int>(it - ordered->begin());
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: receive message of type:%d from %lld with tid:%d not equal to self tid:%d, srv "
                        "cnt:%d, it might happen for a short time when member join/quit",
                        type, from, static_cast<int>(msg.tid), own, servers);
        msg.tid = static_cast<uint8_t>(own);
    }
    const auto sender = participant(from);
    if (!sender) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "p2p relay: participant not existed when handle message from:%lld type:%d, it's abnormal and "
                        "should not happen!",
                        from, type);
        return false;
    }
    if (from != selfUid) {
        const auto c = sender->channel();
        if (!c) {
            VRL_LOG_SAMPLED(VRL_LOGE,
                            "p2p relay: participant address is null when handle message from:%lld type:%d, it's "
                            "abnormal and should not happen!",
                            from, type);
        }
        // Media claimed for a member counts only from that member's confirmed path.
        if (!sameEndpoint(s, c, arrival)) {
            offPathDrops.fetch_add(1);
            VRL_LOG_SAMPLED(VRL_LOGW, "p2p relay: drop type:%d claiming from:%lld off its confirmed path", type, from);
            return false;
        }
    }
    sender->lastRecvTime = vrl::KitClock::wallMs();
    if (type == VRLUdpMessageTypeStreamRequest) {
        readMediaControl(msg, sender);
        return false;
    }
    const uint16_t q = me->forwardSeq.load();
    const bool r = p2pRelayForwardMessage(*msg.clone(), sender, s);
    if (r && isStreamMessageType(type)) {
        std::shared_ptr<VRLMetrixDataUp> up;
        {
            vrl::LockGuard lk(me->mutex);
            up.swap(me->pendingUpReport);
        }
        if (up) {
            msg.extra = up->toDataForMsgExtra();
            msg.setFlag(VRLUdpMessageFlagExtra);
        }
        msg.tseq = q;
    }
    return r;
}

void VRLUdpSocketP2PRelayImpl::readMediaControl(const VRLUdpMessage& msg, const ParticipantPtr& sender) {
    const size_t n = msg.payload.size();
    const uint8_t* b = msg.payload.bytes();
    const long long from = msg.from;
    if (n <= 2) {
        VRL_LOGW("p2p relay: incorrect media control message %s from %lld", hexOf(msg.payload).c_str(), from);
        return;
    }
    Lock lk(mutex);
    size_t i = 0;
    while (i + kEntryHeader <= n) {
        const size_t len = (static_cast<size_t>(b[i]) << 8) | b[i + 1];
        const uint8_t key = b[i + 2];
        const size_t next = i + kEntryHeader + len;
        if (next > n) {
            VRL_LOGW("p2p relay: incorrect media control message %s from %lld", hexOf(msg.payload).c_str(), from);
            return;
        }
        const uint8_t* v = b + i + kEntryHeader;
        if (key == kKeyMain || key == kKeyThumb) {
            if (len % kIdSize)
                VRL_LOGW("p2p relay: error value size:%d for key:%d in media control message:%s",
                         static_cast<int>(len), static_cast<int>(key), hexOf(msg.payload).c_str());
            auto& map = key == kKeyMain ? sender->mainVideoSenders : sender->thumbVideoSenders;
            map.clear();
            for (size_t k = 0; k + kIdSize <= len; k += kIdSize) map[readId(v + k)] = 1;
        } else if (key == kKeyAudio) {
            if (len % kAudioItemSize)
                VRL_LOGW("p2p relay: error value size:%d for key:%d in media control message:%s",
                         static_cast<int>(len), static_cast<int>(key), hexOf(msg.payload).c_str());
            sender->audioSenders.clear();
            for (size_t k = 0; k + kAudioItemSize <= len; k += kAudioItemSize)
                sender->audioSenders[readId(v + k)] = static_cast<int8_t>(v[k + kIdSize]);
        } else {
            VRL_LOGW("p2p relay: ignore unknown key:%d at:%d in media control message %s from %lld",
                     static_cast<int>(key), static_cast<int>(i), hexOf(msg.payload).c_str(), from);
        }
        i = next;
    }
}


bool VRLUdpSocketP2PRelayImpl::fromSlotMember(const std::shared_ptr<VirtualChannel>& arrival, int tid,
                                              const std::shared_ptr<VirtualUdpSocket>& s) {
    ParticipantPtr p;
    if (const auto d = relayInfo_ ? relayInfo_->detail(tid) : nullptr) p = d->participant();
    if (!p) p = correspondParticipantOfTid(tid, relayInfo_);
    if (p && sameEndpoint(s, p->channel(), arrival)) return true;
    offPathDrops.fetch_add(1);
    VRL_LOG_SAMPLED(VRL_LOGW, "p2p: drop message on peer tid:%d not from that member's confirmed path", tid);
    return false;
}
