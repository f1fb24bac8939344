/*
 * Turns outgoing video frames into FEC packets and answers requests to send some of them again.
 * raptorVideoData() joins context and frame, encodes them and files the packets under the frame's
 * sequence number; processNack() later picks from those same packets, so nothing is encoded twice.
 * Both share order_ and history_ under lock_: order_ decides which frame is dropped next, history_
 * finds a frame by its sequence.
 */
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"

#include <algorithm>
#include <cinttypes>

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLFecTransfer.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {
constexpr size_t kMapTextMax = 15;
}

void VRLVideoQueueOut::setMetrix(std::shared_ptr<VRLMetrix> m) {
    NLock lk(lock_);
    metrix_ = std::move(m);
}

std::shared_ptr<VRLMetrix> VRLVideoQueueOut::metrix() const {
    NLock lk(lock_);
    return metrix_;
}

void VRLVideoQueueOut::layout(size_t L, int& K, int& T) {
    // Above 419 bytes K becomes the larger of 4 and L/1024 rounded up, so T, which is L/K rounded
    // up, stays within 1024. A transfer of 5000 bytes gives n = 4999/1024 = 4, K = 5 and T =
    // 4999/5 + 1 = 1000; one of 420 bytes gives n = 0, K = 4 and T = 105. An empty transfer gets T
    // = 1, not 0.
    const size_t n = L == 0 ? 0 : (L - 1) / kMaxSymbolSize;
    if (L <= kSmallTransfer)
        K = kSmallSymbols;
    else
        K = n >= static_cast<size_t>(kMinSymbols) ? static_cast<int>(n + 1) : kMinSymbols;
    T = L == 0 ? 1 : static_cast<int>((L - 1) / K + 1);
}

std::vector<shared_const_buffer> VRLVideoQueueOut::raptorVideoData(const shared_const_buffer& frame,
                                                                   const shared_const_buffer& context, short seq,
                                                                   bool isIFrame) {
    // An empty context would make every receiver refuse the frame; the caller
    // runs on an encoder thread, so this is refused here rather than thrown.
    if ((context.size() & 0xFFFF) == 0) {
        // The length travels in two bytes, so a context of 65536 bytes would read as empty too and
        // is refused as well.
        VRL_LOGE("should not happen: send video context len ==0. isIFrame:%d, seqid:%d, data size:%d", isIFrame, seq,
                 static_cast<int>(frame.size()));
        return {};
    }
    const shared_const_buffer transfer = vrlq::buildTransfer(context, frame);
    int K = 0, T = 0;
    layout(transfer.size(), K, T);
    auto m = metrix();
    const int level = m ? m->suggestedRepairRate() : 0;
    auto packets = VRLRaptor::encode(transfer, T, level);
    if (packets.empty()) {
        VRL_LOGW("raptor encode output no packets. seq:%d", seq);
        return {};
    }
    auto kept = std::make_shared<VRLVideoFrameOut>();
    kept->isIFrame = isIFrame;
    kept->seq = seq;
    kept->packets = packets;
    kept->sentTime = vrl::KitClock::wallMs();
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        // The 121st entry pushes out the oldest, so at most 120 stay.
        order_.push_back(seq);
        history_[seq] = kept;
        if (order_.size() > kHistory) {
            const int16_t old = order_.front();
            order_.pop_front();
            // A reused sequence may still be in the order; keep the newer frame then.
            if (std::find(order_.begin(), order_.end(), old) == order_.end()) history_.erase(old);
        }
    }
    std::vector<shared_const_buffer> out;
    out.reserve(packets.size());
    for (auto& p : packets) {
        // history_ holds the same packet objects, so the number stamped here is also in the bytes
        // processNack() sends again.
        p->seqid = seq;
        out.push_back(p->toData());
    }
    return out;
}

// Any member (and before the participant list any id) sends requests at its
// own rate: each line written for one is sampled, one per interval at each
// place with a count of the rest.
std::vector<shared_const_buffer> VRLVideoQueueOut::processNack(VRLNackPacket& nack, bool& isIFrame, long long from) {
    // Held throughout: requests for one frame arrive on several socket threads,
    // and its answer counts and times must not be updated by two at once.
    NLock lk(lock_);
    auto it = history_.find(nack.seqid);
    std::shared_ptr<VRLVideoFrameOut> frame = it == history_.end() ? nullptr : it->second;
    if (!frame) {
        VRL_LOG_SAMPLED(VRL_LOGI, "processNack, seq expired, seqid:%d from:%lld", nack.seqid, from);
        return {};
    }
    VRLRequesterAnswers::Record& answered = frame->answers.of(from, frame->sentTime);
    // tries counts the answers already given: a delta frame passes at 0, 1 and 2, a key frame also
    // at 3.
    if (answered.tries > (frame->isIFrame ? kMaxAnswersKey : kMaxAnswersDelta)) {
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "processNack , tries>2, skip nack process. seqid:%d nack out tries:%d. nack receive "
                        "tries:%d,from:%lld",
                        frame->seq, answered.tries, nack.tries, from);
        return {};
    }
    const int64_t now = vrl::KitClock::wallMs();
    if (answered.lastTime > 0) {
        const int64_t elapsed = now - answered.lastTime;
        auto m = metrix();
        const int cap = VRLDeviceInfo::sharedInst().isLowEndDevice() ? kPaceMaxLowEndMs : kPaceMaxMs;
        // The round-trip time is held between 40 ms and the cap, and each earlier answer adds 50
        // ms. With an average of 70 ms, a request after one answer is dropped until 120 ms have
        // passed, after two until 170 ms. metrix() has locked lock_ a second time here, which
        // works because the mutex is recursive.
        const int g = std::min(std::max(m ? m->avgRTT() : 0, kPaceMinMs), cap);
        if (answered.tries > 0 && elapsed < g + kPaceStepMs * answered.tries) return {};
        if (elapsed > (frame->isIFrame ? kMaxAgeKeyMs : kMaxAgeMs)) {
            VRL_LOG_SAMPLED(VRL_LOGI, "processNack , time>2.5s. %d from:%lld", frame->seq, from);
            return {};
        }
    }
    // Counted before the packets are picked, so a request that matches none still uses up one
    // answer.
    answered.tries = static_cast<uint8_t>(answered.tries + 1);
    answered.lastTime = now;
    const int tries = answered.tries;
    isIFrame = frame->isIFrame;

    // raptorVideoData() files no frame without packets, so front() is valid.
    const VRLRaptorPacket& first = *frame->packets.front();
    vrlq::markCompleteBlocks(nack, vrlq::sourceSymbols(first.ttsize, first.symSize), first.blk_num);
    std::vector<shared_const_buffer> out;
    for (const auto& p : frame->packets)
        if (nack.requests(p->sbn, p->esi)) out.push_back(p->toData());
    if (tries >= 2) {
        char map[32] = "all";
        if (nack.blockCount != 0 && !nack.maps.empty()) {
            // A map can print as 16 hex digits; the cut at index 15 keeps the first 15.
            std::snprintf(map, sizeof map, "%" PRIx64, nack.maps[0]);
            map[kMapTextMax] = '\0';
        }
        VRL_LOG_SAMPLED(
            VRL_LOGI, "process Nack for:%d from:%lld, resend %ld packets of total:%ld with map:%s  tries:%d",
            frame->seq, from, static_cast<long>(out.size()), static_cast<long>(frame->packets.size()), map, tries);
    }
    return out;
}
