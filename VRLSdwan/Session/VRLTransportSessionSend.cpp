// The session's send path: frames from the engines through the send queues
// to the relay socket, early copies under uplink loss, and the back-off
// re-sends of the last data message.

#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLAudioQueueOut.h"
#include "VRLSdwan/Queue/VRLDataQueueOut.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// These counts are whole messages copied per frame, not copies of each message. The parity of the
// frame's seq picks between the two, so the extra load varies from one frame to the next.
constexpr int kAudioCopiesEven = 2;
constexpr int kAudioCopiesOdd = 4;
constexpr int kDataCopiesEven = 2;
constexpr int kDataCopiesOdd = 3;
// Compared with a strict greater-than: an uplink loss of 11 can start audio copies, 10 cannot.
constexpr int kAudioLossAbove = 10;

uint16_t wireSize(const VRLUdpMessage& m) {
    return static_cast<uint16_t>(m.internalSize() + VRLTransportSession::kWireOverhead);
}
}  // namespace

// A dest of 0 addresses the whole session: receivedUmsg accepts a message whose dest is either 0
// or the receiver's own vuid_. The sender and session ids are filled in here, so callers choose
// only type, dest and payload.
VRLUdpMessage VRLTransportSession::makeMessage(VRLUdpMessageType type, long long dest,
                                               const shared_const_buffer& payload) const {
    return VRLUdpMessage(type, vuid_, sessionId_, dest, payload, shared_const_buffer::EMPTY());
}

// Takes a mutable reference because the socket stamps the message in place. A caller that wants to
// send the same content again must keep an unsent copy. With no socket the message is dropped
// silently.
void VRLTransportSession::send(VRLUdpMessage& msg) {
    if (socket_) socket_->sendUmsg(msg);
}

// Copies the first count messages in two waves: even indexes after firstMs, odd ones after
// secondMs. With count 4 and five messages sent, 0 and 2 go in the first wave, 1 and 3 in the
// second, and 4 gets no copy. With a single message the second wave is empty and no timer is made
// for it.
void VRLTransportSession::scheduleCopies(const std::vector<std::shared_ptr<VRLUdpMessage>>& sent, int count,
                                         int firstMs, int secondMs) {
    std::vector<std::shared_ptr<VRLUdpMessage>> even, odd;
    const size_t n = std::min(sent.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < n; ++i) {
        // Built anew from type, dest and payload, because the message in sent has already been
        // through the socket and carries its stamp.
        auto copy = std::make_shared<VRLUdpMessage>(makeMessage(sent[i]->type, sent[i]->dest, sent[i]->payload));
        (i % 2 == 0 ? even : odd).push_back(std::move(copy));
    }
    auto self = shared_from_this();
    if (!even.empty()) resend_in_apple(even, firstMs, self);
    if (!odd.empty()) resend_in_apple(odd, secondMs, self);
}

// The handler holds the timer, the messages and the session. Without the captured timer, the last
// reference would go when this function returns, and destroying the timer would cancel the wait.
void VRLTransportSession::resend_in_apple(const std::vector<std::shared_ptr<VRLUdpMessage>>& messages, int delayMs,
                                          std::shared_ptr<VRLTransportSession> self) {
    auto timer = std::make_shared<vrl::SteadyTimer>(*ioContext_);
    timer->expires_after(std::chrono::milliseconds(delayMs));
    timer->async_wait([timer, messages, self](const boost::system::error_code& ec) {
        // The session may have been closed during the delay; the captured self keeps the object
        // alive, so started_ can still be read here.
        if (ec || !self->started_) return;
        for (const auto& m : messages) {
            VRLUdpMessage copy = *m;
            self->send(copy);
        }
    });
}

// Returns the number of packets sent at once, or 0 when the session is not started; delayed copies
// are not counted.
int VRLTransportSession::sendAudioData(shared_const_buffer payload, shared_const_buffer context, short seq) {
    if (!started_) return 0;
    const auto packets = audioQOut_->groupAndRaptorAudioData(payload, context, seq);
    std::vector<std::shared_ptr<VRLUdpMessage>> sent;
    sent.reserve(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        // A size that differs from the first packet's is only logged; the packet still goes out.
        if (packets[i].size() != packets[0].size())
            VRL_LOGW("audio seq %d pkt size diff: 0 size:%d, %d size:%d", seq, static_cast<int>(packets[0].size()),
                     static_cast<int>(i), static_cast<int>(packets[i].size()));
        auto msg = std::make_shared<VRLUdpMessage>(makeMessage(VRLUdpMessageTypeAudio, 0, packets[i]));
        send(*msg);
        sent.push_back(std::move(msg));
    }
    if (!sent.empty() && metrix_) {
        // Both loss figures must agree: up has to be above kAudioLossAbove while the recent one is
        // no higher than kCopyLossTo. Unlike copyConditionForData, there is no lower bound on the
        // recent figure.
        const int up = metrix_->lossRateUp();
        const int sampled = metrix_->recentLossUp.load();
        if (up > kAudioLossAbove && sampled <= kCopyLossTo &&
            static_cast<double>(metrix_->maxPermitBitrateExceeded()) < kCopyExceededBelow) {
            VRL_LOGI("lossRate up:%d", up);
            // A negative seq is sorted correctly too: -3 % 2 is -1, which is not 0, so it counts
            // as odd.
            scheduleCopies(sent, seq % 2 == 0 ? kAudioCopiesEven : kAudioCopiesOdd, kAudioCopyFirstMs,
                           kAudioCopySecondMs);
            // Reached for each frame that passes the test above, not just the first.
            startPinger();
        }
    }
    return static_cast<int>(sent.size());
}

void VRLTransportSession::sendVideoData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                        bool isKeyFrame, bool isThumb) {
    if (!started_) return;
    auto& queue = isThumb ? thumbQOut_ : videoQOut_;
    const auto packets = queue->raptorVideoData(payload, context, seq, isKeyFrame);
    // Relies on each key-frame type directly following its P-frame type in the enum;
    // answerVideoNack uses the same sum. Reordering the enum would mislabel frames in both places.
    const auto type = static_cast<VRLUdpMessageType>((isThumb ? VRLUdpMessageTypeThumbPFrame
                                                              : VRLUdpMessageTypeVideoPFrame) +
                                                     (isKeyFrame ? 1 : 0));
    if (!isThumb && isKeyFrame && !packets.empty())
        VRL_LOGI("%lld sending iframe main video. raw size:%d, seqid:%d,pkt cnt:%d", vuid_,
                 static_cast<int>(payload.size()), seq, static_cast<int>(packets.size()));
    // Video gets no timed copies; lost packets are sent again when a receiver's nack reaches
    // answerVideoNack.
    for (const auto& p : packets) {
        VRLUdpMessage msg = makeMessage(type, 0, p);
        send(msg);
    }
}

// Both ends of the loss range are inclusive, and without metrics no copies are made.
bool VRLTransportSession::copyConditionForData() {
    if (!metrix_) return false;
    const int sampled = metrix_->recentLossUp.load();
    return sampled >= kCopyLossFrom && sampled <= kCopyLossTo &&
           static_cast<double>(metrix_->maxPermitBitrateExceeded()) < kCopyExceededBelow;
}

void VRLTransportSession::sendData(shared_const_buffer payload, shared_const_buffer context, short seq) {
    if (!started_) return;
    const auto packets = dataQOut_->raptorData(payload, context, seq, false);
    // Leaves the previously kept message and its back-off untouched, and guards the packets.back()
    // below.
    if (packets.empty()) return;
    std::vector<std::shared_ptr<VRLUdpMessage>> sent;
    for (const auto& p : packets) {
        auto msg = std::make_shared<VRLUdpMessage>(makeMessage(VRLUdpMessageTypeNonUniData, 0, p));
        send(*msg);
        sent.push_back(std::move(msg));
    }
    {
        // Message, time and counter change under one lock, so checkLastSendData cannot pair a new
        // message with an old count. Zeroing the counter restarts the back-off.
        vrl::LockGuard lk(lastDataMutex_);
        // Kept unsent: the socket stamps (and may encipher) what it sends.
        lastDataUmsg_ = std::make_shared<VRLUdpMessage>(makeMessage(VRLUdpMessageTypeNonUniData, 0, packets.back()));
        lastDataSendTime_ = vrl::KitClock::wallMs();
        lastDataResendTimes_ = 0;
    }
    if (copyConditionForData())
        scheduleCopies(sent, seq % 2 == 0 ? kDataCopiesEven : kDataCopiesOdd, kDataCopyFirstMs, kDataCopySecondMs);
}

void VRLTransportSession::sendData(shared_const_buffer payload, shared_const_buffer context, short seq,
                                   long long dest) {
    if (!started_) return;
    const auto packets = dataQOut_->raptorData(payload, context, seq, true);
    if (packets.empty()) return;
    std::vector<std::shared_ptr<VRLUdpMessage>> sent;
    for (const auto& p : packets) {
        auto msg = std::make_shared<VRLUdpMessage>(makeMessage(VRLUdpMessageTypeUniData, dest, p));
        send(*msg);
        sent.push_back(std::move(msg));
    }
    {
        vrl::LockGuard lk(lastDataMutex_);
        // Kept apart from the broadcast message, so each has its own back-off. There is one slot
        // for all destinations: a message to another member replaces the one kept here.
        lastUnicastDataUmsg_ =
            std::make_shared<VRLUdpMessage>(makeMessage(VRLUdpMessageTypeUniData, dest, packets.back()));
        lastUnicastDataSendTime_ = vrl::KitClock::wallMs();
        lastUnicastDataResendTimes_ = 0;
    }
    // Here the packet count and the exceeded bitrate decide, not the loss rate.
    if (packets.size() <= static_cast<size_t>(kUnicastCopyMaxPackets) && metrix_ &&
        static_cast<double>(metrix_->maxPermitBitrateExceeded()) < kCopyExceededBelow) {
        VRL_LOGI("resend more unicast data for seqid %d, pkt cnt:%d", seq, static_cast<int>(packets.size()));
        scheduleCopies(sent, seq % 2 == 0 ? kDataCopiesEven : kDataCopiesOdd, kDataCopyFirstMs, kDataCopySecondMs);
    }
}

// Decides under the lock what is due, then sends outside it. The local shared pointers keep the
// messages alive even if sendData replaces them meanwhile.
void VRLTransportSession::checkLastSendData() {
    std::shared_ptr<VRLUdpMessage> broadcast, unicast;
    int broadcastSends = 0;
    bool unicastSend = false;
    uint64_t bAge = 0, uAge = 0;
    int bTimes = 0, uTimes = 0;
    {
        vrl::LockGuard lk(lastDataMutex_);
        if (!lastDataUmsg_ && !lastUnicastDataUmsg_) return;
        const int64_t now = vrl::KitClock::wallMs();
        // Unsigned: a send time in the future counts as very old and fails every test.
        bAge = static_cast<uint64_t>(now - lastDataSendTime_);
        uAge = static_cast<uint64_t>(now - lastUnicastDataSendTime_);
        broadcast = lastDataUmsg_;
        unicast = lastUnicastDataUmsg_;
        // This window does not advance the resend counter, so each call that falls inside it sends
        // once more. If a back-off step is due as well, the same call sends the message twice.
        if (broadcast && bAge >= static_cast<uint64_t>(kDataWindowFromMs) &&
            bAge <= static_cast<uint64_t>(kDataWindowToMs))
            ++broadcastSends;
        // Steps fall due at 1, 2, 4 and so on times kBackoffUnitMs, measured from the original
        // send, since resending does not move lastDataSendTime_. A call takes one step at most: a
        // first call at 5 units sends once and sets the counter to 1, and the next call finds the
        // 2-unit step already due.
        if (broadcast && bAge <= static_cast<uint64_t>(kDataBackoffEndMs) &&
            bAge >= (uint64_t{1} << lastDataResendTimes_) * kBackoffUnitMs) {
            ++broadcastSends;
            bTimes = ++lastDataResendTimes_;
        }
        if (unicast && uAge <= static_cast<uint64_t>(kUnicastBackoffEndMs) &&
            uAge >= (uint64_t{1} << lastUnicastDataResendTimes_) * kBackoffUnitMs) {
            unicastSend = true;
            uTimes = ++lastUnicastDataResendTimes_;
        }
    }
    for (int i = 0; i < broadcastSends; ++i) {
        // Sending a copy keeps the stored message unstamped for the next step.
        VRLUdpMessage copy = *broadcast;
        send(copy);
    }
    // bTimes is set only by a back-off step, so sends due to the window alone are not logged.
    if (bTimes > 0)
        VRL_LOGI("resend last data umsg after %lld ms %d bytes times:%d", static_cast<long long>(bAge),
                 wireSize(*broadcast), bTimes);
    if (unicastSend) {
        VRLUdpMessage copy = *unicast;
        send(copy);
        VRL_LOGI("resend last unicast data umsg after %lld ms %d bytes times:%d", static_cast<long long>(uAge),
                 wireSize(*unicast), uTimes);
    }
}
