/*
 * Turns runs of consecutive audio frames into FEC packets ready to send. Each call adds one frame
 * under the mutex, and the call that completes a group also lays out, encodes and serialises it,
 * so that caller bears the whole cost. A break in the sequence or an over-long frame empties the
 * group. The metrics object, when set, supplies both the filler bytes and the repair level;
 * without it the level is 0.
 */
#include "VRLSdwan/Queue/VRLAudioQueueOut.h"

#include <algorithm>
#include <cstring>

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr uint8_t kCarriedFlagBits = 0xF0;
constexpr int kFlagShift = 8;
}  // namespace

VRLAudioQueueOut::VRLAudioQueueOut() {
    frames_.reserve(kGroupSize);
    contexts_.reserve(kGroupSize);
}

void VRLAudioQueueOut::setMetrix(std::shared_ptr<VRLMetrix> m) {
    vrl::LockGuard lk(mutex_);
    metrix_ = std::move(m);
}

void VRLAudioQueueOut::resetGroup() {
    frames_.clear();
    contexts_.clear();
}

std::vector<shared_const_buffer> VRLAudioQueueOut::groupAndRaptorAudioData(const shared_const_buffer& frame,
                                                                           const shared_const_buffer& context,
                                                                           short seq) {
    // Read before the lock is taken, so the beforeMetrix figure in the slow-call log includes any
    // wait for the mutex.
    const int64_t start = vrl::KitClock::wallMs();
    vrl::LockGuard lk(mutex_);
    // With first 10 and two frames held, only 12 may follow. The frame that reveals a gap is
    // dropped together with the group, so collecting starts again at the next call.
    if (frames_.empty()) {
        firstSeq_ = seq;
    } else if (vrlq::seqAdd(firstSeq_, static_cast<int>(frames_.size())) != seq) {
        VRL_LOGE("seqid for audio is not continuous. first:%d, len:%d,curr:%d\n", firstSeq_,
                 static_cast<int>(frames_.size()), seq);
        resetGroup();
        return {};
    }
    // A longer frame would wrap the 12-bit length field and reach the other
    // members corrupted: refuse it and the group it belongs to.
    if (frame.size() > kMaxFrameLength) {
        VRL_LOGE("error: audio data > 4096 (%d bytes), group dropped", static_cast<int>(frame.size()));
        resetGroup();
        return {};
    }
    frames_.push_back(frame);
    contexts_.push_back(context);
    if (static_cast<int>(frames_.size()) < groupSize) return {};
    auto out = encodeGroup(start);
    resetGroup();
    return out;
}

std::vector<shared_const_buffer> VRLAudioQueueOut::encodeGroup(int64_t start) {
    const size_t n = frames_.size();
    size_t lmax = 0, sum = 0;
    for (const auto& f : frames_) {
        lmax = std::max(lmax, f.size());
        sum += f.size();
    }
    // Frames of 100, 80, 90 and 100 bytes leave 400 - 370 = 30 bytes beside the shorter ones,
    // which metrics can use without making any symbol longer.
    const int room = static_cast<int>(n * lmax - sum);
    const int64_t beforeMetrix = vrl::KitClock::wallMs();
    shared_const_buffer hitch = metrix_ ? metrix_->getHitchhikeDataOfLength(room) : shared_const_buffer();
    const int64_t afterHitch = vrl::KitClock::wallMs();

    // Those four frames with 30 metrics bytes give body 400, p 416 and T 104. A block larger than
    // the room raises body and so widens every slot. As body is at least n * lmax, T is at least
    // header plus longest frame: filler below cannot wrap, and the slots together hold the whole
    // block.
    const size_t body = std::max(n * lmax, sum + hitch.size());
    const size_t p = kSlotHeader * n + body;
    const size_t T = (p + n - 1) / n;
    shared_buffer transfer(n * T);
    uint8_t* out = transfer.data();
    size_t hitchPos = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* slot = out + i * T;
        const shared_const_buffer& f = frames_[i];
        const shared_const_buffer& c = contexts_[i];
        const uint8_t c0 = c.size() > 0 ? c.bytes()[0] : 0;
        // Context byte 0xA5 with length 300 (0x12C) gives 0xA12C: the low nibble of the byte is
        // not carried.
        const uint16_t word = static_cast<uint16_t>(((c0 & kCarriedFlagBits) << kFlagShift) |
                                                    (f.size() & kMaxFrameLength));
        vrlq::writeBE16(slot, word);
        slot[2] = c.size() > 1 ? c.bytes()[1] : 0;
        slot[3] = c.size() > 2 ? c.bytes()[2] : 0;
        if (!f.empty()) std::memcpy(slot + kSlotHeader, f.bytes(), f.size());
        const size_t filler = T - kSlotHeader - f.size();
        const size_t take = std::min(filler, hitch.size() - hitchPos);
        if (take > 0) {
            std::memcpy(slot + kSlotHeader + f.size(), hitch.bytes() + hitchPos, take);
            hitchPos += take;
        }
    }
    const int64_t afterBuild = vrl::KitClock::wallMs();

    int level = 0;
    if (metrix_) {
        const int rr = metrix_->suggestedRepairRate();
        const int abr = metrix_->suggestedAudioBitrate();
        const float exceeded = metrix_->maxPermitBitrateExceeded();
        // A ratio of 1.5 with audio bitrate 40 gives level 0; at bitrate 60 or more the suggested
        // rate is kept.
        level = (exceeded <= kRepairExceededRatio || abr >= kRepairAudioBitrate) ? rr : 0;
    }
    const int64_t afterRate = vrl::KitClock::wallMs();
    auto packets = VRLRaptor::encode(shared_const_buffer(transfer), static_cast<int>(T), level);
    const int64_t afterEncode = vrl::KitClock::wallMs();
    std::vector<shared_const_buffer> result;
    result.reserve(packets.size());
    for (auto& pk : packets) {
        // Slot i belongs to frame firstSeq_ + i, which the continuity check guarantees.
        pk->seqid = firstSeq_;
        result.push_back(pk->toData());
    }
    const int64_t end = vrl::KitClock::wallMs();
    if (end - start > kSlowCallMs) {
        VRL_LOGI(
            "audio q out time: tt:%d, beforeMetrix=%d,getHit_time =%d,metrixdata_time = %d,rr_time=%d,get_pkt_time=%d,"
            "last_time=%d",
            static_cast<int>(end - start), static_cast<int>(beforeMetrix - start),
            static_cast<int>(afterHitch - beforeMetrix), static_cast<int>(afterBuild - afterHitch),
            static_cast<int>(afterRate - afterBuild), static_cast<int>(afterEncode - afterRate),
            static_cast<int>(end - afterEncode));
    }
    return result;
}
