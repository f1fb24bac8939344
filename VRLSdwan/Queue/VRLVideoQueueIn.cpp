/*
 * Rebuilds one sender's video frames from their packets and hands them to the delegate in sequence
 * order. Payloads are posted to a strand, where processVideoPayload filters them by mode and
 * sequence number, files them in inQueue_, which is sorted by sequence number, and then tries
 * delivery, clearing and repair requests, in that order. lastSeq_ marks the last number that was
 * handed over or given up, so packets at or before it are too late. When the queue cannot go on
 * from what it holds, waitingForIFrame_ makes it start again at the next key frame.
 */
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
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
bool sampled(uint32_t odds) { return vrl::Random::u32() % odds == 0; }
}  // namespace

// budget_ must be declared before account_ in the class: it copies the pointer that account_ then
// moves away, and with the order reversed it would end up null and requests would go unlimited.
VRLVideoQueueIn::VRLVideoQueueIn(std::shared_ptr<VRLMetrix> metrix, long long uid,
                                 std::shared_ptr<VRLVideoQueueInDelegate> delegate, boost::asio::io_context& ctx,
                                 std::shared_ptr<VRLReceiveBudget> budget)
    : metrix_(std::move(metrix)),
      uid_(uid),
      delegate_(std::move(delegate)),
      budget_(budget),
      account_(std::make_shared<VRLReceiveBudget::Account>(std::move(budget), uid, kMaxHeldBytes)),
      strand_(boost::asio::make_strand(ctx)),
      lastNewerPacketTime_(vrl::KitClock::steadyMs()) {}

// Adds up the packets alone, so the charge for the frames' own bookkeeping is not included.
size_t VRLVideoQueueIn::heldBytesForTesting() const {
    VRL_RUN_ON(onStrand_);
    size_t n = 0;
    for (const auto& f : inQueue_)
        for (const auto& p : f->packets) n += VRLReceiveBudget::packetBytes(*p);
    return n;
}

void VRLVideoQueueIn::postVideoPayload(const shared_const_buffer& payload, bool isIFrame, bool isThumb) {
    // The captured pointer keeps the queue alive until the handler has run, and the strand runs
    // one handler at a time, so inQueue_ needs no lock.
    boost::asio::post(strand_, [self = shared_from_this(), payload, isIFrame, isThumb] {
        self->processVideoPayload(payload, isIFrame, isThumb);
    });
}

// Callers check their own timing first, so that a request that is not yet due does not draw on the
// session's budget.
bool VRLVideoQueueIn::requestAllowed() { return !budget_ || budget_->takeRequest(); }

void VRLVideoQueueIn::needAskForIframe(bool isThumb) {
    const int64_t now = vrl::KitClock::wallMs();
    int64_t last = lastIFrameAskTime_.load();
    if (now - last < kIFrameAskIntervalMs) return;
    // A request the budget refuses leaves the interval open: the next payload asks again.
    if (!requestAllowed()) return;
    // Two threads may both find the interval over; the exchange succeeds for one of them, and the
    // other leaves without asking a second time.
    if (!lastIFrameAskTime_.compare_exchange_strong(last, now)) return;
    if (delegate_) delegate_->askForIFrameFrom(uid_, isThumb);
}

void VRLVideoQueueIn::setVideoRequestMode(int mode) {
    // The exchange returns the old mode in the same step, so a change is seen by exactly one
    // caller. A change to a receiving mode asks for a key frame directly, past the interval and
    // budget of needAskForIframe.
    const int old = requestMode_.exchange(mode);
    if (old != mode) {
        if (mode != kModeNone) {
            waitingForIFrame_ = true;
            if (delegate_) delegate_->askForIFrameFrom(uid_, mode == kModeThumb);
        }
        return;
    }
    if (mode == kModeNone) return;
    // A silent stream (or a clock that went back) restarts from a key frame;
    // a packet that arrived in this very millisecond does not.
    const int64_t last = lastNewerPacketTime_.load();
    // The packet time is loaded before the clock is read. The other way round, a packet arriving
    // in between would make elapsed negative and force a restart.
    const int64_t elapsed = vrl::KitClock::steadyMs() - last;
    if (last > 0 && (elapsed < 0 || elapsed >= kResetSilenceMs)) waitingForIFrame_ = true;
}

// lastSeq_ is left as it is: the key frame that ends the wait sets it anew.
void VRLVideoQueueIn::restartFromKeyFrame(bool isThumb) {
    inQueue_.clear();
    needAskForIframe(isThumb);
    waitingForIFrame_ = true;
}

// Decodes a frame, splits off its context and offers both parts to the delegate. Only kDelivered
// lets the callers move lastSeq_ on; kRefused makes them restart, and the other results leave the
// queue as it is. early marks a key frame taken ahead of its turn.
VRLVideoQueueIn::Delivery VRLVideoQueueIn::decodeAndDeliver(VRLVideoFrame& frame, bool early, bool isThumb) {
    const shared_const_buffer out = VRLRaptor::decode(frame.packets);
    if (out == shared_const_buffer::EMPTY()) {
        // Back to collecting, so that askForMissing may request more symbols for this frame; it
        // passes over frames in other states.
        frame.state = VRLFecFrame::kCollecting;
        if (early) VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld decode failed, seq=%d isThumb:%d", uid_, frame.seq, isThumb);
        return Delivery::kFailed;
    }
    // The first packet can speak for the whole frame, because packets with another header are
    // refused when they are added.
    const uint32_t ttsize = frame.packets.front()->ttsize;
    if (out.size() != ttsize) {
        if (early)
            VRL_LOG_SAMPLED(VRL_LOGW, "decode length:%d != total_size:%d, seq=%d isThumb:%d. user:%lld", static_cast<int>(out.size()),
                     static_cast<int>(ttsize), frame.seq, isThumb, uid_);
        else
            VRL_LOG_SAMPLED(VRL_LOGW, "decode length:%d != total_size:%d, seq=%d isThumb:%d, user:%lld", static_cast<int>(out.size()),
                     static_cast<int>(ttsize), frame.seq, isThumb, uid_);
        return Delivery::kFailed;
    }
    if (out.size() < 2) return Delivery::kFailed;
    size_t L = vrlq::readBE16(out.bytes());
    if (L == 0) {
        const std::string hex = VRLCommonUtil::bin_to_hex_shared(
            out.bytes(), static_cast<int>(std::min(out.size(), kMaxHexDump)));
        VRL_LOG_SAMPLED(VRL_LOGE, "should not happen:video context ==0. user:%lld, seq=%d, size:%d. raw hex:%s", uid_, frame.seq,
                 static_cast<int>(out.size()), hex.c_str());
        return Delivery::kContextZero;
    }
    // The size check above keeps this subtraction from wrapping. For 1000 decoded bytes and L of
    // 100, the context is bytes 2 to 101 and the payload the 898 bytes from 102 on.
    if (L > out.size() - 2) {
        VRL_LOG_SAMPLED(VRL_LOGW, "video contextLen error:%d isThumb:%d", static_cast<int>(L), isThumb);
        if (!early) return Delivery::kFailed;
        L = out.size() - 2;
    }
    shared_const_buffer context(out.bytes() + 2, L);
    shared_const_buffer payload(out.bytes() + 2 + L, out.size() - 2 - L);
    const bool taken = delegate_ && delegate_->didReceiveVideoData(payload, context, frame.seq, uid_);
    if (!taken) return Delivery::kRefused;
    // Reached only after the delegate took the frame, so a refused frame earns the queue no share
    // of the budget.
    account_->markDelivered(out.size());
    return Delivery::kDelivered;
}

// Drops incomplete frames from the oldest on until n bytes fit. Complete frames and keep, the
// frame the bytes are for, are spared. On false the frames dropped so far stay dropped.
bool VRLVideoQueueIn::makeRoom(size_t n, const VRLVideoFrame& keep) {
    while (!account_->fits(n)) {
        const auto it = std::find_if(inQueue_.begin(), inQueue_.end(), [&keep](const auto& f) {
            return f.get() != &keep && f->state != VRLFecFrame::kComplete;
        });
        if (it == inQueue_.end()) return false;
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld video under reassembly over its budget: frame seq:%d dropped, %zu bytes held",
                        uid_, (*it)->seq, account_->held());
        inQueue_.erase(it);
    }
    return true;
}

// Returns the place after the last frame that is not newer than seq, so a frame with that very
// number sits just before it. In a queue of 10, 11, 13, both 11 and 12 give 2: 11 is found at 1,
// and 12 would be inserted at 2.
size_t VRLVideoQueueIn::slotOf(int16_t seq) const {
    size_t i = inQueue_.size();
    while (i > 0 && vrlq::seqDiff(inQueue_[i - 1]->seq, seq) > 0) --i;
    return i;
}

// Files a packet under its frame and returns that frame's position, which means something only
// when stored is true. A new frame enters the queue only once its first packet is stored, so a
// refused packet leaves no empty frame behind.
size_t VRLVideoQueueIn::placePacket(const std::shared_ptr<VRLRaptorPacket>& packet, bool isIFrame, bool& stored) {
    stored = false;
    size_t idx = slotOf(packet->seqid);
    std::shared_ptr<VRLVideoFrame> frame;
    if (idx > 0 && inQueue_[idx - 1]->seq == packet->seqid) {
        frame = inQueue_[idx - 1];
    } else {
        frame = std::make_shared<VRLVideoFrame>();
        frame->isIFrame = isIFrame;
        frame->seq = packet->seqid;
        frame->uid = uid_;
        frame->charge.attach(account_);
    }
    // Room is made only for a packet the frame takes; making it may drop
    // frames before this one.
    if (frame->admits(*packet) == VRLFecFrame::AddResult::kStored && !makeRoom(frame->chargeFor(*packet), *frame)) {
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld video packet of seq:%d refused: reassembly budget spent, %zu bytes held",
                        uid_, packet->seqid, account_->held());
        return idx;
    }
    stored = frame->addPacket(packet);
    // makeRoom may have erased frames before this one, so the place is looked up again. If 10 is
    // dropped from 10, 12, a new frame 13 belongs at 1 and no longer at 2.
    idx = slotOf(packet->seqid);
    if (idx > 0 && inQueue_[idx - 1] == frame) return idx - 1;
    if (stored) inQueue_.insert(inQueue_.begin() + static_cast<std::ptrdiff_t>(idx), frame);
    return idx;
}

void VRLVideoQueueIn::processVideoPayload(const shared_const_buffer& payload, bool isIFrame, bool isThumb) {
    VRL_RUN_ON(onStrand_);
    const int mode = requestMode_.load();
    // Thumb mode takes thumbs alone; every other mode takes full video alone.
    if (isThumb ? mode != kModeThumb : mode == kModeThumb) {
        if (sampled(kRefusedLogOdds)) {
            if (isThumb)
                VRL_LOG_SAMPLED(VRL_LOGI, "receive thumb while non-thumbMode from:%lld (1/10)", uid_);
            else
                VRL_LOG_SAMPLED(VRL_LOGI, "receive non-thumb while thumbMode from:%lld (1/10)", uid_);
        }
        return;
    }
    auto packet = VRLRaptorPacket::packetWithData(payload);
    if (!packet) {
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld raptor packet==nil for wrong message payload of video, isThumb:%d", uid_, isThumb);
        return;
    }
    if (packet->data.empty()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "uid:%lld raptor packet data size =0. seqid:%d, total size:%d, symbol size:%d,blk num:%d,sbn:%d,esi:%d "
                 ", Wrong message payload of video, isThumb:%d",
                 uid_, packet->seqid, static_cast<int>(packet->ttsize), packet->symSize, packet->blk_num, packet->sbn,
                 packet->esi, isThumb);
        return;
    }
    if (waitingForIFrame_) {
        // What was queued before the wait is dropped even if this packet ends it, so the new run
        // starts with the key frame alone.
        inQueue_.clear();
        if (!isIFrame) {
            if (sampled(kWaitingLogOdds))
                VRL_LOG_SAMPLED(VRL_LOGI, "receive not iframe when waiting for iframe from:%lld (1/50). seqid:%d", uid_, packet->seqid);
            needAskForIframe(requestMode_.load() == kModeThumb);
            return;
        }
        waitingForIFrame_ = false;
        // Makes the key frame the next number expected: d below becomes 1 and deliverInOrder
        // accepts it as soon as it is complete.
        lastSeq_ = vrlq::seqAdd(packet->seqid, -1);
    }
    const int64_t now = vrl::KitClock::steadyMs();
    // The difference wraps, so packet -32768 after lastSeq_ 32767 gives 1 and counts as newer.
    const int d = vrlq::seqDiff(packet->seqid, lastSeq_);
    if (d <= 0) {
        if (d <= kOutdatedLogDistance && sampled(kOutdatedLogOdds)) {
            VRL_LOG_SAMPLED(VRL_LOGI, "drop outdated video packet:%d last:%d from:%lld (1/50)", packet->seqid, lastSeq_, uid_);
            const int64_t last = lastNewerPacketTime_.load();
            // A number far behind after a long silence suggests that the sender started counting
            // again. Without the reset its packets would go on being dropped as old. This is
            // considered only for packets the draw above picked.
            if (last > 0 && now - last >= kResetSilenceMs && d <= kResetDistance) {
                waitingForIFrame_ = true;
                VRL_LOG_SAMPLED(VRL_LOGI, "drop outdated video packet:%d last:%d from:%lld, and reset the queue", packet->seqid,
                         lastSeq_, uid_);
            }
        }
        return;
    }
    if (d >= kFarAhead)
        VRL_LOG_SAMPLED(VRL_LOGW, "receive abnormal packet from:%lld, seq:%d far more than lastSeq:%d  isThumb:%d symSize:%d "
                 "totalSize:%d",
                 uid_, packet->seqid, lastSeq_, isThumb, packet->symSize, static_cast<int>(packet->ttsize));
    // Set before the packet is stored, so duplicates and packets refused for lack of room still
    // show that the stream is alive.
    lastNewerPacketTime_ = now;

    bool stored = false;
    const size_t pos = placePacket(packet, isIFrame, stored);
    if (!stored) return;

    // earlyKeyFrame comes first because pos still matches the queue only here; the later steps may
    // remove frames. clearIfStale reads the front, hence the check for an empty queue.
    earlyKeyFrame(pos, isThumb);
    deliverInOrder(isThumb);
    if (!inQueue_.empty()) clearIfStale(*packet, isIFrame, isThumb);
    if (inQueue_.size() == kAskIFrameAt) needAskForIframe(isThumb);
    if (pos >= 3 && inQueue_.size() >= 3) askForMissing(pos, isThumb);
}

void VRLVideoQueueIn::earlyKeyFrame(size_t pos, bool isThumb) {
    if (pos == 0 || pos >= inQueue_.size()) return;
    auto frame = inQueue_[pos];
    if (!frame->isIFrame || frame->state != VRLFecFrame::kComplete) return;
    int nr = 0;
    for (size_t i = 0; i < pos; ++i)
        if (inQueue_[i]->state != VRLFecFrame::kComplete) ++nr;
    // Without missing numbers the gap would be pos + 1; what exceeds that is the count of frames
    // of which nothing has arrived. With lastSeq_ 100 and 102, 105 and key frame 109 queued, pos
    // is 2, the gap 9 and 6 numbers are missing.
    const int gap = vrlq::seqDiff(frame->seq, lastSeq_);
    const bool lowEnd = VRLDeviceInfo::sharedInst().isLowEndDevice();
    if (!(gap > static_cast<int>(pos) + kEarlyGapSlack || nr > kEarlyIncomplete || lowEnd ||
          inQueue_.size() > pos + kEarlyQueueSlack))
        return;
    VRL_LOG_SAMPLED(VRL_LOGI, "uid:%lld 提前直接解I帧, seq=%d gap=%d pos=%zu nr=%d count=%d isThumb:%d, isLowEnd:%d", uid_, frame->seq,
             gap, pos, nr, static_cast<int>(inQueue_.size()), isThumb, lowEnd);
    switch (decodeAndDeliver(*frame, true, isThumb)) {
    case Delivery::kDelivered:
        lastSeq_ = frame->seq;
        // Everything ahead of the key frame goes too, complete or not. With lastSeq_ moved, late
        // packets for those frames are dropped as old, and deliverInOrder goes on right behind the
        // key frame.
        inQueue_.erase(inQueue_.begin(), inQueue_.begin() + static_cast<std::ptrdiff_t>(pos) + 1);
        break;
    case Delivery::kRefused:
        restartFromKeyFrame(isThumb);
        break;
    default:
        break;
    }
}

// Hands over frames from the front while they are complete and follow without a gap. A frame that
// fails stays at the front and holds back those behind it until it succeeds, a key frame overtakes
// it or clearIfStale removes it.
void VRLVideoQueueIn::deliverInOrder(bool isThumb) {
    while (!inQueue_.empty()) {
        auto front = inQueue_.front();
        if (front->state != VRLFecFrame::kComplete || front->seq != vrlq::seqAdd(lastSeq_, 1)) return;
        switch (decodeAndDeliver(*front, false, isThumb)) {
        case Delivery::kDelivered:
            lastSeq_ = front->seq;
            inQueue_.pop_front();
            break;
        case Delivery::kRefused:
            restartFromKeyFrame(isThumb);
            VRL_LOG_SAMPLED(VRL_LOGI, "video QIn delegate return false for user %lld. delegate:%p", uid_,
                     static_cast<void*>(delegate_.get()));
            return;
        default:
            return;
        }
    }
}

void VRLVideoQueueIn::clearIfStale(const VRLRaptorPacket& packet, bool isIFrame, bool isThumb) {
    const int64_t now = vrl::KitClock::wallMs();
    const auto& front = inQueue_.front();
    bool clear = false;
    // askForMissing also renews lastActivity, so a front frame that was asked for again gets more
    // time before it counts as too old.
    if (now - front->lastActivity >= kStaleFrontMs) {
        VRL_LOG_SAMPLED(VRL_LOGI, "uid:%lld clear inQueue when frame in the head of the queue too old. isThumb:%d. curr frame:%d, "
                 "isIframe:%d. first frame:%d, isIFrame:%d",
                 uid_, isThumb, packet.seqid, isIFrame, front->seq, front->isIFrame);
        clear = true;
    } else {
        // Ten consecutive frames have a spread of 9, so a spread well above the size means many
        // missing numbers. It turns negative when the queue spans more than half of the sequence
        // range.
        const int spread = vrlq::seqDiff(inQueue_.back()->seq, front->seq);
        if (spread < 0 || spread > static_cast<int>(inQueue_.size()) + kSpreadSlack) {
            VRL_LOG_SAMPLED(VRL_LOGI, "uid:%lld clear inQueue when frame with gap %d too large than queue size:%d. isThumb:%d", uid_,
                     spread, static_cast<int>(inQueue_.size()), isThumb);
            clear = true;
        }
    }
    if (inQueue_.size() >= kMaxFrames) {
        VRL_LOG_SAMPLED(VRL_LOGI, "uid:%lld clear inQueue when reach max size. isThumb:%d", uid_, isThumb);
        clear = true;
    }
    if (!clear) return;
    // The front always goes, even if it is a key frame; then frames are dropped up to the next key
    // frame, which becomes the next one expected. Of 10, 11, key frame 12 and 13, the last two
    // stay and lastSeq_ becomes 11. With no key frame found, one frame may remain, and the next
    // accepted packet clears it.
    for (;;) {
        inQueue_.pop_front();
        if (!inQueue_.empty() && inQueue_.front()->isIFrame) {
            lastSeq_ = vrlq::seqAdd(inQueue_.front()->seq, -1);
            return;
        }
        if (inQueue_.size() <= 1) {
            needAskForIframe(isThumb);
            waitingForIFrame_ = true;
            return;
        }
    }
}

void VRLVideoQueueIn::askForMissing(size_t pos, bool isThumb) {
    if (!delegate_ || inQueue_.empty()) return;
    const bool lowEnd = VRLDeviceInfo::sharedInst().isLowEndDevice();
    // On a low-end device this factor halves the frames asked for per call, doubles the waiting
    // times and demands one more newer frame before a request.
    const int k = lowEnd ? 2 : 1;
    const bool busy = lowEnd && VRLDeviceInfo::sharedInst().cached_total_cpu_usage() > kBusyCpuPercent;
    const int n = std::min(static_cast<int>(inQueue_.size()) - 2, kMaxNackFrames / k);
    const int64_t now = vrl::KitClock::wallMs();
    // 1 means nothing is missing before the front. With 2 or 3, the frame just before the front is
    // requested: after 100 with 103 in front, that is 102. Beyond 3, a key frame is asked for
    // instead.
    const int d = vrlq::seqDiff(inQueue_.front()->seq, lastSeq_);
    if (d > 3) {
        needAskForIframe(isThumb);
        return;
    }
    // A frame that never arrived is asked for only once the stream has handed
    // one over: before that the numbers are the sender's word alone.
    if ((d == 2 || d == 3) && account_->delivered()) {
        if (now - lastGapNackTime_ > static_cast<int64_t>(kGapNackMs) * k && requestAllowed()) {
            VRLNackPacket gap;
            gap.seqid = vrlq::seqAdd(inQueue_.front()->seq, -1);
            gap.tries = 2;
            delegate_->askForNack(gap, uid_, isThumb);
            lastGapNackTime_ = now;
        }
    }
    const int cap = lowEnd ? kRttMaxLowEndMs : kRttMaxMs;
    const int base = std::min(std::max(metrix_ ? metrix_->avgRTT() : 0, kRttMinMs), cap);
    for (int i = 0; i < n; ++i) {
        // A frame is given up for late only when the current packet lies at least k + 2 places
        // behind it, which leaves reordered packets time to come in. With pos 5 that allows frames
        // 0 to 2, or 0 and 1 on a low-end device.
        if (static_cast<int>(pos) < i + k + 2) break;
        auto& f = *inQueue_[static_cast<size_t>(i)];
        if (f.state != VRLFecFrame::kCollecting) continue;
        const int t = f.nackTries;
        if (t > kMaxNackTries || (busy && t > kBusyNackTries)) continue;
        // The wait starts at the bounded round-trip time and grows with each try: after two tries
        // it is base plus two steps, or four on a low-end device.
        if (now - f.lastActivity < base + static_cast<int64_t>(t) * k * kNackStepMs) continue;
        // Returns before the frame's try is counted, so a refused request costs it nothing and a
        // later packet can trigger it again.
        if (!requestAllowed()) return;
        f.nackTries = static_cast<uint8_t>(t + 1);
        f.lastActivity = now;
        VRLNackPacket nack;
        nack.seqid = f.seq;
        nack.tries = f.nackTries;
        nack.blockCount = f.blockCount;
        // The maps tell the sender which symbols have arrived, so that it need not repeat them.
        nack.maps = f.symbolMaps;
        if (nack.tries >= 3)
            VRL_LOG_SAMPLED(VRL_LOGI, "uid:%lld nack for seq:%d tries:%d blks:%d map:%llx    sym:%d recv:%d isThumb:%d", uid_, f.seq,
                     nack.tries, f.blockCount,
                     static_cast<unsigned long long>(f.symbolMaps.empty() ? 0 : f.symbolMaps[0]),
                     static_cast<int>(f.sourceSymbolCount()), static_cast<int>(f.packets.size()), isThumb);
        delegate_->askForNack(nack, uid_, isThumb);
    }
}
