/*
 * Rebuilds one member's data frames from FEC packets and hands them to the delegate, with separate
 * queues and stream state for unicast and broadcast. A posted payload is parsed, compared with the
 * last delivered sequence number, placed in its sorted queue, and then the front of that queue is
 * checked for delivery. Broadcast waits for the next number in sequence, while unicast passes over
 * numbers it has not seen. A repeating timer pass asks the sender for what is missing. The state
 * has no lock: it belongs to the strand, which payloads, timers and stop() all go through.
 */
#include "VRLSdwan/Queue/VRLDataQueueIn.h"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

// A sender picks every header and sequence number and sends at its own rate:
// every line the receive path writes for what arrives (refused symbols,
// scattered sequences, decode failures, deliveries, requests for what is
// missing) is sampled, one per interval at each place with a count of the
// rest, so no sender can fill or roll the log.

namespace {
// Stands for "packet not taken" where place() returns a queue index.
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr unsigned long long kAllOnes = ~0ull;
constexpr size_t kLoggedMaps = 7;

// The first sequence committed since a wait ended; 0 means none, so a frame
// of sequence 0 is recorded as 1.
int16_t firstMark(int16_t seq) { return seq == 0 ? 1 : seq; }
}  // namespace

// The first timer pass is posted here and not started in the constructor because weak_from_this()
// works only once a shared_ptr owns the queue. The weak capture lets a queue released before the
// post runs simply go away.
std::shared_ptr<VRLDataQueueIn> VRLDataQueueIn::init(std::shared_ptr<VRLMetrix> metrix, long long uid,
                                                     std::shared_ptr<VRLDataQueueInDelegate> delegate,
                                                     boost::asio::io_context& ctx,
                                                     std::shared_ptr<VRLReceiveBudget> budget) {
    auto q = std::make_shared<VRLDataQueueIn>(std::move(metrix), uid, std::move(delegate), ctx, std::move(budget));
    boost::asio::post(q->strand_, [weak = std::weak_ptr<VRLDataQueueIn>(q)] {
        if (auto self = weak.lock()) self->timerNack();
    });
    return q;
}

// budget_ has to copy the pointer before account_ moves it away. Members are initialised in the
// order they are declared, not the order of this list, so reordering the declarations could leave
// budget_ null and lift the session's request limit.
VRLDataQueueIn::VRLDataQueueIn(std::shared_ptr<VRLMetrix> /*metrix*/, long long uid,
                               std::shared_ptr<VRLDataQueueInDelegate> delegate, boost::asio::io_context& ctx,
                               std::shared_ptr<VRLReceiveBudget> budget)
    : uid_(uid),
      delegate_(std::move(delegate)),
      budget_(budget),
      account_(std::make_shared<VRLReceiveBudget::Account>(std::move(budget), uid, kMaxHeldBytes)),
      strand_(boost::asio::make_strand(ctx)),
      nackTimer_(std::make_shared<vrl::SteadyTimer>(ctx)),
      delayTimer_(std::make_shared<vrl::SteadyTimer>(ctx)),
      unicastDelayTimer_(std::make_shared<vrl::SteadyTimer>(ctx)) {
    missingFrames_.max_load_factor(1.0f);
}

VRLDataQueueIn::~VRLDataQueueIn() = default;

// Counts the packets in both queues; what the slots in missingFrames_ are charged is not included.
size_t VRLDataQueueIn::heldBytesForTesting() const {
    size_t n = 0;
    for (const FrameQueue* q : {&inQueue_, &unicastInQueue_})
        for (const auto& f : *q)
            for (const auto& p : f->packets) n += VRLReceiveBudget::packetBytes(*p);
    return n;
}

// The strong reference keeps the queue alive until the payload has been handled, unlike the
// timers, which hold weak ones.
void VRLDataQueueIn::postDataPayload(const shared_const_buffer& payload, bool unicast) {
    boost::asio::post(strand_,
                      [self = shared_from_this(), payload, unicast] { self->processDataPayload(payload, unicast); });
}

// The flag is needed besides the cancels: a timer that has already expired may have its handler
// queued with no error, and cancelling does not take that back. Running on the strand keeps the
// flag and the timers from racing with a pass in progress.
void VRLDataQueueIn::stop() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        self->nackTimer_->cancel();
        self->delayTimer_->cancel();
        self->unicastDelayTimer_->cancel();
    });
}

// The wait doubles with each try up to kNackExpCap and then stays at kNackLongFactor units. Within
// the cap, t = 0 waits the base plus one unit, t = 1 the base plus two and t = 2 the base plus
// four.
int64_t VRLDataQueueIn::nackWaitMs(int t, int unit) {
    const int f = t <= kNackExpCap ? (1 << t) : kNackLongFactor;
    return kNackBaseMs + static_cast<int64_t>(f) * unit;
}

void VRLDataQueueIn::processDataPayload(const shared_const_buffer& payload, bool unicast) {
    auto packet = VRLRaptorPacket::packetWithData(payload);
    if (!packet) {
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld raptor packet==nil for wrong message payload of data", uid_);
        return;
    }
    if (unicast)
        processUnicast(packet);
    else
        processBroadcast(packet);
}

// Looks through the packet's own queue first and turns to the other one only when the first has
// nothing to give up. Complete frames are spared, since they only wait for their turn to be
// delivered, and so is the frame the packet belongs to. Each round either removes one frame or
// returns false, so the loop ends even if the budget is held elsewhere.
bool VRLDataQueueIn::makeRoom(size_t n, const VRLDataFrame& keep, bool unicast) {
    while (!account_->fits(n)) {
        bool dropped = false;
        for (FrameQueue* q : {unicast ? &unicastInQueue_ : &inQueue_, unicast ? &inQueue_ : &unicastInQueue_}) {
            const auto it = std::find_if(q->begin(), q->end(), [&keep](const auto& f) {
                return f.get() != &keep && f->state != VRLFecFrame::kComplete;
            });
            if (it == q->end()) continue;
            VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld data under reassembly over its budget: frame seq:%d dropped, %zu bytes held",
                            uid_, (*it)->seq, account_->held());
            q->erase(it);
            dropped = true;
            break;
        }
        if (!dropped) return false;
    }
    return true;
}

// Adds the packet to its frame, creating the frame if needed, and returns the frame's index, or
// kNone when the packet was not taken. The queue stays sorted by wrapping sequence number with one
// frame per number. slot() walks from the back to the position just after the last frame that is
// not later than the packet: in a queue of 5, 7, 9, packet 7 gives 2 and is found at index 1,
// while packet 8 gives 2 and becomes a new frame before 9.
size_t VRLDataQueueIn::place(FrameQueue& q, const std::shared_ptr<VRLRaptorPacket>& packet, bool unicast,
                             bool committed, int16_t last) {
    const auto slot = [&q, &packet] {
        size_t i = q.size();
        while (i > 0 && vrlq::seqDiff(q[i - 1]->seq, packet->seqid) > 0) --i;
        return i;
    };
    size_t idx = slot();
    const bool known = idx > 0 && q[idx - 1]->seq == packet->seqid;
    std::shared_ptr<VRLDataFrame> frame = known ? q[idx - 1] : std::make_shared<VRLDataFrame>();
    if (!known) {
        frame->seq = packet->seqid;
        frame->uid = uid_;
        frame->charge.attach(account_);
    }
    // Room is made only for a packet the frame takes; making it may drop
    // frames before this one.
    if (frame->admits(*packet) == VRLFecFrame::AddResult::kStored &&
        !makeRoom(frame->chargeFor(*packet), *frame, unicast)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld data packet of seq:%d refused: reassembly budget spent, %zu bytes held",
                        uid_, packet->seqid, account_->held());
        return kNone;
    }
    if (known) {
        // idx may be out of date once makeRoom has erased frames, so the position is worked out
        // again. If 5 was dropped from 5, 7, 9, slot() for 7 is now 1 and the frame sits at 0.
        if (frame->addPacket(packet)) return slot() - 1;
        if (committed && frame->seq == vrlq::seqAdd(last, 1) && q.size() >= kDuplicateLogQueued) {
            if (unicast)
                VRL_LOG_SAMPLED(VRL_LOGI, "duplicate unicast data frame of seqid:%d from:%lld. sbn:%d, esi:%d", frame->seq, uid_,
                         packet->sbn, packet->esi);
            else
                VRL_LOG_SAMPLED(VRL_LOGI, "duplicate data frame of seqid:%d from:%lld. sbn:%d, esi:%d", frame->seq, uid_, packet->sbn,
                         packet->esi);
        }
        return kNone;
    }
    // A frame kept in a queue always holds a packet: passes read its first one.
    if (!frame->addPacket(packet)) {
        if (unicast)
            VRL_LOG_SAMPLED(VRL_LOGE, "should not happen in unicast data frame insert");
        else
            VRL_LOG_SAMPLED(VRL_LOGE, "should not happen in non-unicast data frame insert");
        return kNone;
    }
    // Recomputed for the same reason; for a new number slot() is itself the place to insert.
    idx = slot();
    if (unicast)
        VRL_LOG_SAMPLED(VRL_LOGI, "inserting frame to unicast data. seqid:%d, qsize:%d. frame:%p, from:%lld", frame->seq,
                 static_cast<int>(q.size()), static_cast<void*>(frame.get()), uid_);
    q.insert(q.begin() + static_cast<std::ptrdiff_t>(idx), frame);
    return idx;
}

// Decides whether a packet belongs to the current unicast stream. Before the first delivery the
// start may still move back, so that reordered first packets are not lost; afterwards anything at
// or before the last delivered number is dropped. Refused packets return early and leave
// lastNewerUnicastTime_ alone, which is what lets the silence test below work.
void VRLDataQueueIn::processUnicast(const std::shared_ptr<VRLRaptorPacket>& packet) {
    const int64_t now = vrl::KitClock::wallMs();
    // The first packet after a wait defines the stream: packet 100 sets the last number to 99, so
    // 100 itself counts as new. The time stored here starts the hold on the first delivery.
    if (waitingForUnicastData_) {
        if (!unicastInQueue_.empty())
            VRL_LOG_SAMPLED(VRL_LOGI, "clean unicastInQueue size:%d when we in waiting mode", static_cast<int>(unicastInQueue_.size()));
        unicastInQueue_.clear();
        VRL_LOG_SAMPLED(VRL_LOGI, "Unique leave waiting for data, set last seqid to %d for %lld", vrlq::seqAdd(packet->seqid, -1), uid_);
        lastUnicastSeqid_ = vrlq::seqAdd(packet->seqid, -1);
        waitingForUnicastData_ = false;
        unicastCommitted_ = false;
        unicastDelayArmed_ = false;
        firstUnicastSeqid_ = 0;
        unicastLeftWaitingTime_ = now;
    }
    const int d = vrlq::seqDiff(packet->seqid, lastUnicastSeqid_);
    if (d <= 0) {
        if (!unicastCommitted_) {
            // Nothing delivered yet: with last at 99, packet 98 gives d = -1 and moves last to 97,
            // making 98 the earliest frame. The limit on d keeps a stray number from dragging the
            // start far back.
            if (d < -kMaxRewindFrames) {
                if (farRewinds_++ % kUnicastOutdatedOdds == 0)
                    VRL_LOG_SAMPLED(VRL_LOGI, "drop unicast data packet:%d far before the stream start:%d from:%lld (1/20)",
                             packet->seqid, lastUnicastSeqid_, uid_);
                return;
            }
            lastUnicastSeqid_ = vrlq::seqAdd(packet->seqid, -1);
        } else {
            // Used for the log only. With 50 delivered first, packet 48 gives 2: it came just
            // before the chosen start and may have been missed.
            const int beforeFirst = vrlq::seqDiff(firstUnicastSeqid_, packet->seqid);
            if (firstUnicastSeqid_ != 0 && beforeFirst >= 1 && beforeFirst <= kMissedWindow &&
                lastUnicastSeqid_ - firstUnicastSeqid_ <= kMissedSpan)
                VRL_LOG_SAMPLED(VRL_LOGW, "Possible missed unicast data seqid. Received :%d, first:%d, curr lastUnicastSeqid:%d",
                         packet->seqid, firstUnicastSeqid_, lastUnicastSeqid_);
            if (d <= kOutdatedLogDistance) {
                if (vrl::Random::u32() % kUnicastOutdatedOdds == 0)
                    VRL_LOG_SAMPLED(VRL_LOGI, "drop outdated unicast data packet:%d last:%d from:%lld (1/20)", packet->seqid,
                             lastUnicastSeqid_, uid_);
            } else if (d < 0) {
                VRL_LOG_SAMPLED(VRL_LOGI, "drop outdated unicast data packet:%d last:%d from:%lld", packet->seqid, lastUnicastSeqid_,
                         uid_);
            }
            // Takes an old number as a restarted stream only when no newer packet has come for
            // kResetSilenceMs and the number lies far enough back. This packet is still dropped;
            // the next one to arrive sets the new start.
            if (lastNewerUnicastTime_ > 0 && now - lastNewerUnicastTime_ >= kResetSilenceMs && d <= kResetDistance) {
                waitingForUnicastData_ = true;
                VRL_LOG_SAMPLED(VRL_LOGW, "drop outdated unicast data packet:%d last:%d from:%lld, and reset the queue", packet->seqid,
                         lastUnicastSeqid_, uid_);
            }
            return;
        }
    }
    // Marks the sender as active, both for the reset test above and for the quiet test in
    // checkIfNeedNack.
    lastNewerUnicastTime_ = now;
    place(unicastInQueue_, packet, true, unicastCommitted_, lastUnicastSeqid_);
    // Runs even if the packet was refused, since frames already queued may have become due for
    // delivery or discard.
    if (!unicastInQueue_.empty()) checkUnicastInQueue();
}

// Follows the same steps as processUnicast on the broadcast state, and also keeps missingFrames_
// in step: the slots belong to one stream's numbering, so they are cleared when a new stream
// starts.
void VRLDataQueueIn::processBroadcast(const std::shared_ptr<VRLRaptorPacket>& packet) {
    const int64_t now = vrl::KitClock::wallMs();
    if (waitingForData_) {
        if (!inQueue_.empty()) VRL_LOG_SAMPLED(VRL_LOGI, "clean inqueue %d when waitingfor Data", static_cast<int>(inQueue_.size()));
        VRL_LOG_SAMPLED(VRL_LOGI, "Non-unique leave waiting for data, set last seqid to %d for %lld. %p",
                 vrlq::seqAdd(packet->seqid, -1), uid_, static_cast<void*>(this));
        inQueue_.clear();
        lastSeqid_ = vrlq::seqAdd(packet->seqid, -1);
        committed_ = false;
        waitingForData_ = false;
        delayArmed_ = false;
        firstSeqid_ = 0;
        leftWaitingTime_ = now;
        missingFrames_.clear();
    }
    const int d = vrlq::seqDiff(packet->seqid, lastSeqid_);
    if (d <= 0) {
        if (!committed_) {
            if (d < -kMaxRewindFrames) {
                if (farRewinds_++ % kBroadcastOutdatedOdds == 0)
                    VRL_LOG_SAMPLED(VRL_LOGI, "drop data packet:%d far before the stream start:%d from:%lld (1/50)", packet->seqid,
                             lastSeqid_, uid_);
                return;
            }
            lastSeqid_ = vrlq::seqAdd(packet->seqid, -1);
        } else {
            const int beforeFirst = vrlq::seqDiff(firstSeqid_, packet->seqid);
            if (firstSeqid_ != 0 && beforeFirst >= 1 && beforeFirst <= kMissedWindow &&
                lastSeqid_ - firstSeqid_ <= kMissedSpan)
                VRL_LOG_SAMPLED(VRL_LOGW, "Possible missed non-unicast data seqid. Received :%d, first:%d, curr lastSeqid:%d",
                         packet->seqid, firstSeqid_, lastSeqid_);
            if (d <= kOutdatedLogDistance && vrl::Random::u32() % kBroadcastOutdatedOdds == 0)
                VRL_LOG_SAMPLED(VRL_LOGI, "drop outdated data packet:%d last:%d from:%lld (1/50)", packet->seqid, lastSeqid_, uid_);
            // A late copy arriving right beside a newer packet is no sign of a
            // restarted sender: only a long silence (or a clock that went
            // back) resets the stream.
            const int64_t elapsed = now - lastNewerTime_;
            if (lastNewerTime_ > 0 && (elapsed < 0 || elapsed >= kResetSilenceMs) && d <= kResetDistance) {
                waitingForData_ = true;
                VRL_LOG_SAMPLED(VRL_LOGW, "drop outdated data packet:%d last:%d from:%lld, and reset the queue", packet->seqid,
                         lastSeqid_, uid_);
            }
            return;
        }
    }
    lastNewerTime_ = now;
    const size_t pos = place(inQueue_, packet, false, committed_, lastSeqid_);
    // The frame now has a queue entry of its own, so later requests name its missing symbols
    // through askFrame and the slot for the wholly missing frame is no longer wanted.
    if (pos != kNone) missingFrames_.erase(packet->seqid);
    if (!inQueue_.empty()) checkInQueue(pos == kNone ? 0 : pos);
}

// Decodes a complete frame and splits it into a two-byte big-endian context length L, the context,
// and the data. With 100 bytes and L = 10, the context is bytes 2 to 11 and the data the 88 bytes
// from 12 on. The queue is left untouched: the caller advances the sequence and pops the frame
// only on kDelivered, and stops at any failure.
VRLDataQueueIn::Delivery VRLDataQueueIn::decodeAndDeliver(VRLDataFrame& frame) {
    const shared_const_buffer out = VRLRaptor::decode(frame.packets);
    if (out == shared_const_buffer::EMPTY()) {
        // Back to collecting, because requests are made only for frames in that state and more
        // symbols may let a later decode succeed.
        frame.state = VRLFecFrame::kCollecting;
        return Delivery::kFailed;
    }
    const uint32_t ttsize = frame.packets.front()->ttsize;
    if (out.size() != ttsize) {
        VRL_LOG_SAMPLED(VRL_LOGW, "decode length:%d != total_size:%d, seq=%d from:%lld", static_cast<int>(out.size()),
                 static_cast<int>(ttsize), frame.seq, uid_);
        return Delivery::kFailed;
    }
    // Has to come before the length is read and before out.size() - 2 is computed, which would
    // wrap for a shorter buffer.
    if (out.size() < 2) return Delivery::kFailed;
    const size_t L = vrlq::readBE16(out.bytes());
    if (L > out.size() - 2) {
        VRL_LOG_SAMPLED(VRL_LOGW, "data contextLen error:%d from:%lld", static_cast<int>(L), uid_);
        return Delivery::kFailed;
    }
    if (delegate_)
        delegate_->didReceiveData(shared_const_buffer(out.bytes() + 2 + L, out.size() - 2 - L),
                                  shared_const_buffer(out.bytes() + 2, L), frame.seq, uid_);
    // Also reached without a delegate: the frame then counts as delivered and the stream moves on.
    account_->markDelivered(out.size());
    return Delivery::kDelivered;
}

// Schedules one more check of the queue, so the held first frame goes out even if no further
// packet arrives. Setting a new expiry cancels a wait left from an earlier stream, whose handler
// then sees an error and returns. The weak pointer keeps a pending timer from prolonging the
// queue's life.
void VRLDataQueueIn::armDelay(bool unicast) {
    auto& timer = unicast ? unicastDelayTimer_ : delayTimer_;
    timer->expires_after(std::chrono::milliseconds(kFirstDeliveryDelayMs));
    timer->async_wait(boost::asio::bind_executor(
        strand_, [weak = weak_from_this(), unicast](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec || self->stopped_) return;
            if (unicast) {
                VRL_LOGI("Delay process for unicast data q in from user:%lld", self->uid_);
                self->checkUnicastInQueue();
            } else {
                VRL_LOGI("Delay process for data q in from user:%lld", self->uid_);
                self->checkInQueue(0);
            }
        }));
}

// Delivers complete frames from the front without asking for unbroken numbers: with 5 and 7
// complete and nothing of 6 received, both go out, and a later packet of 6 is dropped as outdated.
// An incomplete frame at the front does hold back those behind it until it completes or is
// discarded.
void VRLDataQueueIn::checkUnicastInQueue() {
    const int64_t now = vrl::KitClock::wallMs();
    while (!unicastInQueue_.empty() && unicastInQueue_.front()->state == VRLFecFrame::kComplete) {
        // Holds the first frame for a while after the stream starts, which gives earlier frames
        // time to arrive and move the start back. The flag keeps each further packet from
        // restarting the timer; a packet arriving after the hold has passed delivers at once.
        if (!unicastCommitted_ && now - unicastLeftWaitingTime_ < kFirstDeliveryDelayMs) {
            if (!unicastDelayArmed_) {
                unicastDelayArmed_ = true;
                VRL_LOG_SAMPLED(VRL_LOGI, "enter delay process for unicast data q in from user:%lld. frame seqid:%d", uid_,
                         unicastInQueue_.front()->seq);
                armDelay(true);
            }
            break;
        }
        // A copy of the pointer, because the frame is still used after the pop.
        auto front = unicastInQueue_.front();
        if (decodeAndDeliver(*front) != Delivery::kDelivered) break;
        lastUnicastSeqid_ = front->seq;
        unicastCommitted_ = true;
        if (firstUnicastSeqid_ == 0) firstUnicastSeqid_ = firstMark(front->seq);
        unicastInQueue_.pop_front();
        VRL_LOG_SAMPLED(VRL_LOGI, "did receive one unicast data %d from:%lld. left queue size:%d", front->seq, uid_,
                 static_cast<int>(unicastInQueue_.size()));
    }
    if (unicastInQueue_.empty()) return;
    const auto& front = unicastInQueue_.front();
    if (now - front->lastActivity > kDiscardIdleMs || unicastInQueue_.size() >= kDiscardQueued) {
        // front refers to the element inside the deque, which the pop destroys; the copy keeps the
        // frame for the log. At most one frame is given up per call.
        const auto gone = front;
        unicastInQueue_.pop_front();
        VRL_LOG_SAMPLED(VRL_LOGI, "unicast frame %d discard when last time:%lld unicastInQueue.count:%d", gone->seq,
                 static_cast<long long>(gone->lastActivity), static_cast<int>(unicastInQueue_.size()));
    }
}

// Delivers only while the front is complete and directly follows the last delivered number: with
// last at 10 and 11 and 13 complete, 11 goes out and 13 waits for 12. pos is where the latest
// packet landed, or 0 when there is none, and decides whether to ask for missing data at once.
void VRLDataQueueIn::checkInQueue(size_t pos) {
    const int64_t now = vrl::KitClock::wallMs();
    while (!inQueue_.empty() && inQueue_.front()->state == VRLFecFrame::kComplete &&
           inQueue_.front()->seq == vrlq::seqAdd(lastSeqid_, 1)) {
        if (!committed_ && now - leftWaitingTime_ < kFirstDeliveryDelayMs) {
            if (!delayArmed_) {
                delayArmed_ = true;
                VRL_LOG_SAMPLED(VRL_LOGI, "enter delay process for data q in from user:%lld. frame seqid:%d", uid_,
                         inQueue_.front()->seq);
                armDelay(false);
            }
            break;
        }
        auto front = inQueue_.front();
        if (decodeAndDeliver(*front) != Delivery::kDelivered) break;
        lastSeqid_ = front->seq;
        committed_ = true;
        if (firstSeqid_ == 0) firstSeqid_ = firstMark(front->seq);
        inQueue_.pop_front();
    }
    if (inQueue_.empty()) return;
    const auto& front = inQueue_.front();
    if (now - front->lastActivity > kDiscardIdleMs || inQueue_.size() >= kDiscardQueued) {
        const auto gone = front;
        inQueue_.pop_front();
        VRL_LOG_SAMPLED(VRL_LOGW, "non-unicast frame %d discard when last time:%lld inQueue.count:%d", gone->seq,
                 static_cast<long long>(gone->lastActivity), static_cast<int>(inQueue_.size()));
        if (inQueue_.empty()) return;
        // Moves the stream up to the frame now in front. With last at 10 and a stale 11 ahead of
        // 14, dropping 11 sets last to 13: 12 and 13 are given up and 14 can go out at the next
        // check.
        lastSeqid_ = vrlq::seqAdd(inQueue_.front()->seq, -1);
        // Giving up a frame fixes the start just as a delivery does: from here older packets no
        // longer move it back, the first-delivery hold is over, and gaps may be asked for.
        if (!committed_) {
            committed_ = true;
            firstSeqid_ = firstMark(lastSeqid_);
            VRL_LOG_SAMPLED(VRL_LOGW, "The non-unicast frame %d discarded when no frame had been committed after left waiting "
                     "state. from user:%lld",
                     inQueue_.front()->seq, uid_);
        }
    }
    // A packet that lands well behind the front of a long enough queue suggests that earlier data
    // was lost, so the pass runs now and not at the next timer tick.
    if (pos >= kCheckAfterPos && inQueue_.size() >= kCheckQueued) checkIfNeedNack();
}

// Runs a pass and arms itself again, so a single call keeps the chain going. It ends when stopped_
// is set, when the wait is cancelled, or when the queue has been released.
void VRLDataQueueIn::timerNack() {
    if (stopped_) return;
    checkIfNeedNack();
    nackTimer_->expires_after(std::chrono::milliseconds(kNackIntervalMs));
    nackTimer_->async_wait(
        boost::asio::bind_executor(strand_, [weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->timerNack();
        }));
}

// Tries are compared before being raised, so a frame that starts at 0 can be asked for
// kMaxNackTries + 1 times. The wait counts from the last activity, which a request also renews.
bool VRLDataQueueIn::due(const VRLDataFrame& f, int64_t now, int unit) const {
    return f.nackTries <= kMaxNackTries && now - f.lastActivity > nackWaitMs(f.nackTries, unit);
}

void VRLDataQueueIn::logAsk(const VRLDataFrame& f, const VRLNackPacket& nack, bool unicast) const {
    // Requests follow what senders do: one line per interval stands for them.
    unsigned long long m[kLoggedMaps];
    // The format always prints seven maps, so positions beyond the frame's blocks are filled with
    // all ones.
    for (size_t i = 0; i < kLoggedMaps; ++i) m[i] = i < f.symbolMaps.size() ? f.symbolMaps[i] : kAllOnes;
    if (unicast)
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "uid:%lld unicast data nack for seq:%d tries:%d blks:%d sym:%d recv:%d first 7 blks map:%llx, "
                        "%llx, %llx, %llx, %llx, %llx, %llx",
                        uid_, nack.seqid, nack.tries, nack.blockCount, static_cast<int>(f.sourceSymbolCount()),
                        static_cast<int>(f.packets.size()), m[0], m[1], m[2], m[3], m[4], m[5], m[6]);
    else
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "uid:%lld data nack for seq:%d tries:%d blks:%d sym:%d recv:%d first 7 blks map:%llx, %llx, "
                        "%llx, %llx, %llx, %llx, %llx",
                        uid_, nack.seqid, nack.tries, nack.blockCount, static_cast<int>(f.sourceSymbolCount()),
                        static_cast<int>(f.packets.size()), m[0], m[1], m[2], m[3], m[4], m[5], m[6]);
}

// Call it only when a request is really due, since a yes uses up allowance. The stream's own limit
// comes first, so a request it refuses takes nothing from the budget shared by the session.
// Without a budget the own limit alone decides.
bool VRLDataQueueIn::nackAllowed(bool unicast, int64_t now) {
    if (!(unicast ? unicastNacks_ : broadcastNacks_).take(now)) return false;
    return !budget_ || budget_->takeRequest();
}

// A refused request changes nothing, so the frame is still due at the next pass. When granted,
// renewing lastActivity starts the next, longer wait and also puts off the idle discard of the
// frame. delegate_ must be set, which checkIfNeedNack tests before anything else.
void VRLDataQueueIn::askFrame(VRLDataFrame& f, bool unicast, int64_t now) {
    if (!nackAllowed(unicast, now)) return;
    f.nackTries = static_cast<uint8_t>(f.nackTries + 1);
    f.lastActivity = now;
    VRLNackPacket nack;
    nack.seqid = f.seq;
    nack.tries = f.nackTries;
    nack.blockCount = f.blockCount;
    nack.maps = f.symbolMaps;
    logAsk(f, nack, unicast);
    delegate_->askForDataNack(nack, uid_, unicast);
}

// One pass over both streams. Unicast frames are asked for only if at least one packet arrived, as
// unicast delivery does not wait for unseen numbers. Broadcast delivery does, so there the gaps
// between queued frames are looked for as well.
void VRLDataQueueIn::checkIfNeedNack() {
    if (!delegate_) return;
    const bool lowEnd = VRLDeviceInfo::sharedInst().isLowEndDevice();
    const int unit = lowEnd ? kNackUnitLowEndMs : kNackUnitMs;
    // Drawn once per pass, so a pass either offers its skipped frames to the log or leaves them
    // all out.
    const uint32_t r = vrl::Random::u32() % kSkipLogOdds;
    const int64_t now = vrl::KitClock::wallMs();

    // Nothing is asked of a stream whose sender has gone quiet: whoever it
    // is, an answer would have renewed it.
    const bool unicastQuiet = now - lastNewerUnicastTime_ > kQuietSenderMs;
    const bool quiet = now - lastNewerTime_ > kQuietSenderMs;
    if (quiet) missingFrames_.clear();

    if (!waitingForUnicastData_ && !unicastQuiet) {
        for (const auto& f : unicastInQueue_) {
            if (f->state != VRLFecFrame::kCollecting) continue;
            if (due(*f, now, unit))
                askFrame(*f, true, now);
            else if (r == 0)
                VRL_LOG_SAMPLED(VRL_LOGI, "nack unicast data skipped. q size:%d, frame state:%d, nack-now:%lld,nack_tries:%d",
                         static_cast<int>(unicastInQueue_.size()), f->state,
                         static_cast<long long>(f->lastActivity - now), f->nackTries);
        }
    }
    if (waitingForData_ || inQueue_.empty() || quiet) return;
    // Both ends: frames spread around the sequence circle can look close to
    // the last delivered one at the back and far from it at the front.
    const int spread = vrlq::seqDiff(inQueue_.back()->seq, lastSeqid_);
    const int head = vrlq::seqDiff(inQueue_.front()->seq, lastSeqid_);
    // With last at 10 and 12 to 15 queued, head is 2, spread 5 and the limit 4 plus the slack. A
    // spread above the limit means more numbers are missing than loss should explain; the stream
    // then goes back to waiting, and the next broadcast packet clears the queue and sets a new
    // start.
    const int limit = static_cast<int>(inQueue_.size()) + kSpreadSlack;
    if (spread < 0 || spread > limit || head < 1 || head > spread) {
        VRL_LOG_SAMPLED(VRL_LOGW, "data seqid abnormal, lastSeqid:%d lastQueueSeqid:%d inQueueSize:%d", lastSeqid_,
                 inQueue_.back()->seq, static_cast<int>(inQueue_.size()));
        waitingForData_ = true;
        return;
    }
    int16_t expected = vrlq::seqAdd(lastSeqid_, 1);
    const size_t walk = std::min<size_t>(kWalkFrames, inQueue_.size());
    int steps = 0;
    for (size_t i = 0; i < walk; ++i) {
        auto& f = *inQueue_[i];
        // Until the stream has handed a frame over, its start is where the
        // sender says it is: the numbers before its first frames are no gap
        // of a stream known to exist.
        if (committed_ && i < static_cast<size_t>(kGapFillFrames) && i + 1 != inQueue_.size()) {
            // steps is not reset between frames, so kMaxGapSteps bounds the whole pass however
            // wide the gaps are.
            while (vrlq::seqDiff(f.seq, expected) > 0 && steps++ < kMaxGapSteps) {
                auto& slot = missingFrames_[expected];
                // A slot is charged as the frames are: gaps cost the sender
                // nothing to make, and a slot never pushes out a frame.
                if (!slot && (missingFrames_.size() > kMaxMissingFrames || !account_->fits(kMissingSlotBytes))) {
                    missingFrames_.erase(expected);
                    break;
                }
                if (!slot) {
                    slot = std::make_shared<VRLDataFrame>();
                    slot->seq = expected;
                    slot->uid = uid_;
                    slot->charge.attach(account_);
                    slot->charge.add(kMissingSlotBytes);
                }
                // due() must come first, because nackAllowed() spends allowance.
                if (due(*slot, now, unit) && nackAllowed(false, now)) {
                    const int t = slot->nackTries;
                    slot->nackTries = static_cast<uint8_t>(t + 1);
                    slot->lastActivity = now;
                    // Carries no symbol maps, as nothing of this frame has arrived. Its try number
                    // starts at 2 for an unasked slot, where askFrame starts at 1.
                    VRLNackPacket whole;
                    whole.seqid = expected;
                    whole.tries = static_cast<uint8_t>(t + 2);
                    VRL_LOG_SAMPLED(VRL_LOGI, "uid:%lld data nack for non existed seq:%d tries:%d blks:%d ", uid_,
                                    whole.seqid, whole.tries, 0);
                    delegate_->askForDataNack(whole, uid_, false);
                } else if (r == 0) {
                    VRL_LOG_SAMPLED(VRL_LOGI, "nack non existed data skipped. q size:%d, nack-now:%lld,nack_tries:%d",
                             static_cast<int>(inQueue_.size()), static_cast<long long>(slot->lastActivity - now),
                             slot->nackTries);
                }
                expected = vrlq::seqAdd(expected, 1);
            }
        }
        if (f.state == VRLFecFrame::kCollecting) {
            if (due(f, now, unit))
                askFrame(f, false, now);
            else if (!lowEnd && r == 0)
                VRL_LOG_SAMPLED(VRL_LOGI, "nack data skipped. q size:%d, frame state:%d,seq:%d nack-now:%lld, need to be:%d,"
                         "nack_tries:%d",
                         static_cast<int>(inQueue_.size()), f.state, f.seq, static_cast<long long>(f.lastActivity - now),
                         static_cast<int>(-nackWaitMs(f.nackTries, unit) + kNackBaseMs), f.nackTries);
        }
        // Set from the frame itself, so numbers passed over by a limit are not counted again as
        // part of the next gap.
        expected = vrlq::seqAdd(f.seq, 1);
    }
}
