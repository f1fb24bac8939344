// The session's receive path: every message of the call from the relay
// socket, routed by type to the member's receive queue, answered from the
// send queues, or handed to the video engine; and the queues' deliveries and
// requests on their way out.

#include <boost/asio/post.hpp>

#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLAudioQueueIn.h"
#include "VRLSdwan/Queue/VRLDataQueueIn.h"
#include "VRLSdwan/Queue/VRLDataQueueOut.h"
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {
uint16_t wireSize(const VRLUdpMessage& m) {
    return static_cast<uint16_t>(m.internalSize() + VRLTransportSession::kWireOverhead);
}
bool isThumbType(VRLUdpMessageType t) {
    return t == VRLUdpMessageTypeThumbPFrame || t == VRLUdpMessageTypeThumbIFrame;
}
}  // namespace

// Members, relays and anyone with a relay's address reach this dispatch at
// their own rate: each line it writes for what arrives is sampled, one per
// interval at each place with a count of the rest.
void VRLTransportSession::receivedUmsg(const VRLUdpMessage& msg) {
    if (msg.to != sessionId_) {
        VRL_LOG_SAMPLED(VRL_LOGW, "receive umsg from session:%llu different from current:%llu", static_cast<unsigned long long>(msg.to),
                 static_cast<unsigned long long>(sessionId_));
        return;
    }
    if (msg.dest != 0 && msg.dest != vuid_) {
        VRL_LOG_SAMPLED(VRL_LOGW, "receive umsg with dest:%llu != vuid:%llu", static_cast<unsigned long long>(msg.dest),
                 static_cast<unsigned long long>(vuid_));
        return;
    }
    switch (msg.type) {
    case VRLUdpMessageTypeKeepAlive:
        return;
    case VRLUdpMessageTypeAudio:
    case VRLUdpMessageTypeVideoPFrame:
    case VRLUdpMessageTypeVideoIFrame:
    case VRLUdpMessageTypeThumbPFrame:
    case VRLUdpMessageTypeThumbIFrame:
    case VRLUdpMessageTypeNonUniData:
    case VRLUdpMessageTypeUniData:
        routeMedia(msg);
        return;
    case VRLUdpMessageTypeVideoNack:
        answerVideoNack(msg, false);
        return;
    case VRLUdpMessageTypeThumbNack:
        answerVideoNack(msg, true);
        return;
    case VRLUdpMessageTypeNonUniDataNack:
        answerDataNack(msg, false);
        return;
    case VRLUdpMessageTypeUniDataNack:
        answerDataNack(msg, true);
        return;
    case VRLUdpMessageTypeVideoIFrameRequest:
        handleIFrameRequest(msg, false);
        return;
    case VRLUdpMessageTypeThumbIFrameRequest:
        handleIFrameRequest(msg, true);
        return;
    default:
        VRL_LOG_SAMPLED(VRL_LOGW, "received unknown message type:%d from:%llu", static_cast<int>(msg.type),
                 static_cast<unsigned long long>(msg.from));
        return;
    }
}

bool VRLTransportSession::admitted(long long uid) const {
    return !activeParticipants_ || activeParticipants_->empty() || activeParticipants_->count(uid) != 0;
}

bool VRLTransportSession::mayOpenQueue(long long uid, size_t open) const {
    // A datagram already on its way in when close() ran must not open a queue
    // again: the queue holds the session, and close() has already emptied the
    // maps that would break that cycle. close() clears started_ before it
    // takes the lock this runs under.
    if (!started_) return false;
    if (!admitted(uid)) return false;
    if (activeParticipants_ && activeParticipants_->count(uid) != 0) return true;
    return open < kMaxReceiveQueues;
}

void VRLTransportSession::logRefusedAudio(long long uid) const {
    // Any sender id reaches here: one line per interval.
    std::shared_ptr<const ParticipantMap> members;
    for (NLock lk(mutex_); lk; lk.setUnlock()) members = activeParticipants_;
    std::string all;
    if (members)
        for (const auto& kv : *members) all += std::to_string(kv.first) + ",";
    VRL_LOG_SAMPLED(VRL_LOGI, "transport active-participants cannot find audio from :%lld. size:%ld. and all participants:%s",
                    uid, static_cast<long>(members ? members->size() : 0), all.c_str());
}

void VRLTransportSession::routeMedia(const VRLUdpMessage& msg) {
    const long long from = msg.from;
    // This member's own media never comes back to it, whichever path claims
    // it does: no queue, and so no decoder or jitter buffer, is made for its
    // id (the socket has logged the arrival).
    if (from == vuid_) return;
    const VRLUdpMessageType type = msg.type;
    auto self = shared_from_this();
    if (type == VRLUdpMessageTypeAudio) {
        std::shared_ptr<VRLAudioQueueIn> q;
        bool refused = false;
        // Found or made under the lock: a member's first packets may arrive on
        // several socket threads at once, and each must land in one queue.
        for (NLock lk(mutex_); lk; lk.setUnlock()) {
            auto it = audioQIns_.find(from);
            if (it != audioQIns_.end()) {
                q = it->second;
            } else if (mayOpenQueue(from, audioQIns_.size())) {
                q = std::make_shared<VRLAudioQueueIn>(metrix_, from, self, *ioContext_, receiveBudget_);
                audioQIns_.emplace(from, q);
            } else {
                refused = started_;  // after close() nothing is refused, only dropped
            }
        }
        if (refused) logRefusedAudio(from);
        if (q) q->postAudioPayload(msg.payload);
        return;
    }
    if (type == VRLUdpMessageTypeNonUniData || type == VRLUdpMessageTypeUniData) {
        std::shared_ptr<VRLDataQueueIn> q;
        for (NLock lk(mutex_); lk; lk.setUnlock()) {
            auto it = dataQIns_.find(from);
            if (it != dataQIns_.end()) {
                q = it->second;
            } else if (mayOpenQueue(from, dataQIns_.size())) {
                q = VRLDataQueueIn::init(metrix_, from, self, *ioContext_, receiveBudget_);
                dataQIns_.emplace(from, q);
            }
        }
        if (q) q->postDataPayload(msg.payload, type == VRLUdpMessageTypeUniData);
        return;
    }
    // Video, main or thumbnail.
    const bool thumb = isThumbType(type);
    std::shared_ptr<VRLVideoQueueIn> q;
    bool created = false;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        auto it = videoQIns_.find(from);
        if (it != videoQIns_.end()) {
            q = it->second;
        } else if (mayOpenQueue(from, videoQIns_.size())) {
            q = std::make_shared<VRLVideoQueueIn>(metrix_, from, self, *ioContext_, receiveBudget_);
            // The mode is in place before any other thread can find the queue;
            // the key-frame request it implies goes out below, outside the lock.
            q->presetVideoRequestMode(thumb ? VRLVideoQueueIn::kModeThumb : VRLVideoQueueIn::kModeMain);
            videoQIns_.emplace(from, q);
            created = true;
        }
    }
    if (!q) return;
    // Within the session's request budget, as the queue's own requests: ids
    // are free to invent. A request refused here follows with the sender's
    // next packet that is not a key frame.
    if (created && receiveBudget_->takeRequest()) askForIFrameFrom(from, thumb);
    const int mode = q->videoRequestMode();
    const bool accept = mode == VRLVideoQueueIn::kModeThumb   ? thumb
                        : mode == VRLVideoQueueIn::kModeMain  ? !thumb
                        : mode == VRLVideoQueueIn::kModeNone  ? false
                                                              : true;
    if (!accept) {
        needVideoStreamRequest_ = true;
        if (vrl::Random::u32() % kMismatchLogOdds == 0) {
            if (mode == VRLVideoQueueIn::kModeNone && !thumb)
                VRL_LOG_SAMPLED(VRL_LOGI, "----->无视频模式收到正常流(1/30), from:%lld tid:%d", from, msg.tid);
            else if (mode == VRLVideoQueueIn::kModeNone)
                VRL_LOG_SAMPLED(VRL_LOGI, "----->无视频模式收到缩略图流(1/30), from:%lld tid:%d", from, msg.tid);
            else if (mode == VRLVideoQueueIn::kModeThumb)
                VRL_LOG_SAMPLED(VRL_LOGI, "----->缩略图模式收到正常流(1/30), from:%lld tid:%d", from, msg.tid);
            else
                VRL_LOG_SAMPLED(VRL_LOGI, "----->正常模式收到缩略图流(1/30), from:%lld tid:%d", from, msg.tid);
        }
        return;
    }
    const bool key = type == VRLUdpMessageTypeVideoIFrame || type == VRLUdpMessageTypeThumbIFrame;
    q->postVideoPayload(msg.payload, key, thumb);
}

void VRLTransportSession::answerVideoNack(const VRLUdpMessage& msg, bool isThumb) {
    if (!requesterAdmitted(msg.from)) return;
    VRLNackPacket nack = VRLNackPacket::packetWithData(msg.payload);
    if (!nack.isValid()) return;
    auto queue = isThumb ? thumbQOut_ : videoQOut_;
    if (!queue) return;
    const VRLNackPacket asked = nack;  // processNack may mark blocks complete
    bool key = false;
    const auto packets = queue->processNack(nack, key, msg.from);
    const auto type = static_cast<VRLUdpMessageType>(
        (isThumb ? VRLUdpMessageTypeThumbPFrame : VRLUdpMessageTypeVideoPFrame) + (key ? 1 : 0));
    const auto standing = standingOf(msg.from);
    int bytes = 0;
    for (const auto& p : packets) {
        VRLUdpMessage answer = makeMessage(type, msg.from, p);
        const int n = wireSize(answer);
        if (!retransmitAllowed(msg.from, standing, static_cast<size_t>(n))) break;
        bytes += n;
        send(answer);
    }
    if (metrix_) metrix_->reportReceivedNack(asked, msg.from, bytes);
}

void VRLTransportSession::answerDataNack(const VRLUdpMessage& msg, bool unicast) {
    if (!requesterAdmitted(msg.from)) return;
    VRLNackPacket nack = VRLNackPacket::packetWithData(msg.payload);
    if (!nack.isValid() || !dataQOut_) return;
    const auto type = unicast ? VRLUdpMessageTypeUniData : VRLUdpMessageTypeNonUniData;
    const auto standing = standingOf(msg.from);
    for (const auto& p : dataQOut_->processDataNack(nack, msg.from, unicast)) {
        VRLUdpMessage answer = makeMessage(type, msg.from, p);
        if (!retransmitAllowed(msg.from, standing, static_cast<size_t>(wireSize(answer)))) break;
        send(answer);
    }
}

bool VRLTransportSession::requesterAdmitted(long long requester) const {
    bool ok = false;
    for (NLock lk(mutex_); lk; lk.setUnlock()) ok = admitted(requester);
    return ok;
}

VRLRequestBudget::Standing VRLTransportSession::standingOf(long long requester) const {
    // Listed members weigh the same, whatever they send.
    constexpr uint64_t kListedWeight = 1;
    std::shared_ptr<const ParticipantMap> list;
    for (NLock lk(mutex_); lk; lk.setUnlock()) list = activeParticipants_;
    if (list && !list->empty())
        return list->count(requester) != 0 ? VRLRequestBudget::Standing::own(kListedWeight)
                                            : VRLRequestBudget::Standing::pooled();
    const uint64_t delivered = receiveBudget_->deliveredBytes(requester);
    return delivered != 0 ? VRLRequestBudget::Standing::own(delivered) : VRLRequestBudget::Standing::pooled();
}

bool VRLTransportSession::retransmitAllowed(long long requester, const VRLRequestBudget::Standing& standing,
                                            size_t n) {
    if (requestBudget_.takeBytes(requester, standing, n, vrl::KitClock::steadyMs())) return true;
    VRL_LOG_SAMPLED(VRL_LOGI, "retransmission for %lld held back: over %u bytes per second, or %u for all", requester,
                    kRetransmitBytesPerSecond, kRetransmitSessionBytesPerSecond);
    return false;
}

bool VRLTransportSession::iframeRequestAllowed(long long requester, bool isThumb) {
    return requestBudget_.takeKeyFrame(requester, isThumb, vrl::KitClock::steadyMs());
}

void VRLTransportSession::handleIFrameRequest(const VRLUdpMessage& msg, bool isThumb) {
    if (!requesterAdmitted(msg.from)) return;
    auto capacity = OXVideoDecoderCapacity::initWithData(msg.payload.empty() ? nullptr : msg.payload.bytes(),
                                                         static_cast<unsigned long>(msg.payload.size()));
    if (!iframeRequestAllowed(msg.from, isThumb)) return;
    if (auto video = videoDelegate()) video->askForIFrameFrom(shared_from_this(), msg.from, isThumb, capacity);
}

// ---- deliveries from the queues' strands ----------------------------------------

void VRLTransportSession::didReceiveAudioData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                              long long uid) {
    if (auto d = audioDelegate())
        d->didReceiveAudioData(shared_from_this(), payload, context, seq, uid);
    else
        VRL_LOGD("no audio delegate find. skip audio receive callback\n");
}

bool VRLTransportSession::didReceiveVideoData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                              long long uid) {
    if (auto d = videoDelegate()) {
        d->didReceiveVideoData(shared_from_this(), payload, context, seq, uid);
        return true;
    }
    VRL_LOGD("no video delegate find. skip video receive callback\n");
    return false;
}

void VRLTransportSession::didReceiveData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                         long long uid) {
    if (auto d = dataDelegate()) d->didReceiveData(shared_from_this(), payload, context, seq, uid);
}

// ---- requests to other members ----------------------------------------------------

void VRLTransportSession::sendRequest(VRLUdpMessage& msg) {
    const VRLUdpMessage pristine = msg;
    send(msg);
    if (!metrix_) return;
    // Each extra copy is one more request of the session's budget.
    if (metrix_->suggestedRepairRate() > kSecondCopyRepairRate && receiveBudget_->takeRequest()) {
        VRLUdpMessage again = pristine;
        send(again);
        if (metrix_->suggestedRepairRate() > kThirdCopyRepairRate && receiveBudget_->takeRequest()) {
            VRLUdpMessage third = pristine;
            send(third);
        }
    }
}

void VRLTransportSession::askForNack(const VRLNackPacket& nack, long long uid, bool isThumb) {
    VRLUdpMessage msg =
        makeMessage(isThumb ? VRLUdpMessageTypeThumbNack : VRLUdpMessageTypeVideoNack, uid, nack.toData());
    sendRequest(msg);
    if (metrix_) metrix_->reportAskForNack(nack, uid);
}

void VRLTransportSession::askForDataNack(const VRLNackPacket& nack, long long uid, bool unicast) {
    VRLUdpMessage msg =
        makeMessage(unicast ? VRLUdpMessageTypeUniDataNack : VRLUdpMessageTypeNonUniDataNack, uid, nack.toData());
    sendRequest(msg);
}

void VRLTransportSession::askForIFrameFrom(long long uid, bool isThumb) {
    auto capacity = decoderCapacity();
    const char* stream = isThumb ? "thumb" : "main";
    if (capacity)
        VRL_LOG_SAMPLED(VRL_LOGI, "sending ask for iframe to %lld for %s. decoder cap:%s", uid, stream, capacity->simpleDesc().c_str());
    else
        VRL_LOG_SAMPLED(VRL_LOGI, "sending ask for iframe to %lld for %s. ", uid, stream);
    VRLUdpMessage msg =
        makeMessage(isThumb ? VRLUdpMessageTypeThumbIFrameRequest : VRLUdpMessageTypeVideoIFrameRequest, uid,
                    capacity ? capacity->toData() : shared_const_buffer::EMPTY());
    sendRequest(msg);
}

void VRLTransportSession::askForIFrameFrom(long long uid) {
    std::shared_ptr<VRLVideoQueueIn> q;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        auto it = videoQIns_.find(uid);
        if (it != videoQIns_.end()) q = it->second;
    }
    if (q) askForIFrameFrom(uid, q->videoRequestMode() == VRLVideoQueueIn::kModeThumb);
}
