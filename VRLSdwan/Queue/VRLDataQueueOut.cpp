/*
 * Turns outgoing frames into FEC packets and answers later requests for the lost ones from what it
 * kept. raptorData wraps frame and context into one transfer, sizes the symbols with layout,
 * encodes, files the packets under their sequence number and returns them serialized.
 * processDataNack looks that number up, checks the requester's own answer count and back-off, then
 * serializes the asked packets again without encoding anew. Both share the two histories under
 * lock_, and encoding is done outside it.
 */
#include "VRLSdwan/Queue/VRLDataQueueOut.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLFecTransfer.h"
#include "VRLSdwan/Queue/VRLQueueCommon.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {
constexpr int kTinySymbols = 2;
constexpr int kSmallSymbols = 3;
constexpr int kMinSymbols = 4;
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr size_t kLoggedMaps = 7;

// Used for log lines only. A block the request has no map for reads as all ones, so the
// fixed-count log lines never index past the maps.
uint64_t mapOr(const VRLNackPacket& n, size_t i) { return i < n.maps.size() && i < n.blockCount ? n.maps[i] : kAllOnes; }
}  // namespace

void VRLDataQueueOut::setMetrix(std::shared_ptr<VRLMetrix> m) {
    NLock lk(lock_);
    metrix_ = std::move(m);
}

// Picks K symbols of T bytes so that K * T covers L. Above 419 bytes K is at least 4 and grows so
// that T stays within 1024: L = 4096 gives K = 4, T = 1024, while L = 4097 gives K = 5, T = 820.
void VRLDataQueueOut::layout(size_t L, int& K, int& T) {
    if (L < kTinyTransfer) {
        K = kTinySymbols;
    } else if (L <= kSmallTransfer) {
        K = kSmallSymbols;
    } else {
        const size_t n = (L - 1) / kMaxSymbolSize;
        K = n >= static_cast<size_t>(kMinSymbols) ? static_cast<int>(n + 1) : kMinSymbols;
    }
    // Rounds L / K up. Zero is handled apart because L - 1 would wrap around in size_t.
    T = L == 0 ? 1 : static_cast<int>((L - 1) / K + 1);
}

// With r = 50 the waits after one, two and three answers are 200, 800 and 3200 ms, and 6400 ms
// from the fourth on. Zero tries means no wait.
int64_t VRLDataQueueOut::backoffMs(int tries, int r) {
    if (tries <= 0) return 0;
    if (tries <= kGrowingSteps) return static_cast<int64_t>(r * std::pow(4.0, tries));
    return static_cast<int64_t>(kLongWaitFactor) * r;
}

void VRLDataQueueOut::dropOldest(Form& f) {
    const int16_t old = f.order.front();
    f.order.pop_front();
    // A sequence used twice keeps its newer frame while it is still ordered.
    if (std::find(f.order.begin(), f.order.end(), old) == f.order.end()) f.history.erase(old);
}

std::vector<shared_const_buffer> VRLDataQueueOut::raptorData(const shared_const_buffer& frame,
                                                             const shared_const_buffer& context, short seq,
                                                             bool unicast) {
    const shared_const_buffer transfer = vrlq::buildTransfer(context, frame);
    int K = 0, T = 0;
    layout(transfer.size(), K, T);
    std::shared_ptr<VRLMetrix> m;
    // The loop runs once and holds the lock just long enough to copy the pointer, so encoding
    // below doesn't block requests.
    for (NLock lk(lock_); lk; lk.setUnlock()) m = metrix_;
    auto packets = VRLRaptor::encode(transfer, T, m ? m->suggestedRepairRate() : 0);
    // Nothing has been filed yet at this point, so a failed encode leaves the history as it was.
    if (packets.empty()) {
        VRL_LOGW("raptor encode output no packets. seq:%d", seq);
        return {};
    }
    auto kept = std::make_shared<VRLDataFrameOut>();
    kept->seq = seq;
    kept->packets = packets;
    kept->sentTime = vrl::KitClock::wallMs();
    kept->lastTime = kept->sentTime;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        Form& f = unicast ? unicast_ : broadcast_;
        f.order.push_back(seq);
        // A reused sequence number replaces the older frame here, while order then holds the
        // number twice; dropOldest relies on this.
        f.history[seq] = kept;
        if (f.order.size() > kHistory) dropOldest(f);
        const int64_t maxAge = unicast ? kMaxAgeUnicastMs : kMaxAgeBroadcastMs;
        // One frame at most leaves by age per call; an order entry without a
        // kept frame is dropped as well.
        auto it = f.history.find(f.order.front());
        // Age counts from the last answer, not from sending, so a front frame still being
        // requested stays and also holds back the ones behind it. The frame just added can't be
        // dropped here, as its age is zero.
        if (it == f.history.end() || kept->lastTime - it->second->lastTime > maxAge) dropOldest(f);
    }
    std::vector<shared_const_buffer> out;
    out.reserve(packets.size());
    for (auto& p : packets) {
        p->seqid = seq;
        out.push_back(p->toData());
    }
    return out;
}

// Any member (and before the participant list any id) sends requests at its
// own rate: each line written for one is sampled, one per interval at each
// place with a count of the rest.
std::vector<shared_const_buffer> VRLDataQueueOut::processDataNack(VRLNackPacket& nack, long long from, bool unicast) {
    NLock lk(lock_);  // answer counts are changed by requests on several socket threads
    Form& f = unicast ? unicast_ : broadcast_;
    auto it = f.history.find(nack.seqid);
    if (it == f.history.end()) {
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "processNack时，seq已过期，seqid:%d from:%lld  blk_nums:%d  n_tries:%d  outQueue:%d - %d",
                        nack.seqid, from, nack.blockCount, nack.tries, f.order.empty() ? 0 : f.order.front(),
                        f.order.empty() ? 0 : f.order.back());
        return {};
    }
    auto frame = it->second;
    VRLRequesterAnswers::Record& answered = frame->answers.of(from, frame->sentTime);
    if (answered.tries >= kWholeFrameTries) {
        VRL_LOG_SAMPLED(VRL_LOGI, "processDataNack时，from:%lld, tries>7，seqid:%d. first 3 nack map:%llx, %llx, %llx",
                        from, frame->seq, static_cast<unsigned long long>(mapOr(nack, 0)),
                        static_cast<unsigned long long>(mapOr(nack, 1)),
                        static_cast<unsigned long long>(mapOr(nack, 2)));
        // Counts 8, 9 and 10 pass with odds of one in ten, and at 11 the requester gets nothing
        // more for this frame. This also keeps the uint8_t counter from overflowing.
        if (answered.tries > kMaxTries) return {};
        if (vrl::Random::u32() % kRareAnswerOdds != 0) return {};
    }
    const int64_t now = vrl::KitClock::wallMs();
    // A requester's first request is answered at once. Later ones wait on a round trip clamped to
    // 50..200 ms, with 50 used when there is no metrix.
    if (answered.lastTime > 0) {
        const int r = std::min(std::max(metrix_ ? metrix_->avgRTT() : 0, kRttMinMs), kRttMaxMs);
        const int64_t elapsed = now - answered.lastTime;
        const int64_t wait = backoffMs(answered.tries, r);
        // A request that comes too early changes neither the count nor the time, so asking often
        // doesn't lengthen the wait.
        if (elapsed < wait) {
            VRL_LOG_SAMPLED(VRL_LOGI, "processDataNack时，time :%lld < rtt :%d (%d)，seqid: %d, tries:%d.from:%lld",
                            static_cast<long long>(elapsed), static_cast<int>(wait), r, frame->seq, answered.tries,
                            from);
            return {};
        }
    }
    answered.tries = static_cast<uint8_t>(answered.tries + 1);
    answered.lastTime = now;
    // Renews the frame's age for the whole history, whoever asked, whereas answered belongs to
    // this requester alone.
    frame->lastTime = now;
    const int tries = answered.tries;

    const VRLRaptorPacket& first = *frame->packets.front();
    const uint32_t kt = vrlq::sourceSymbols(first.ttsize, first.symSize);
    for (const auto& [b, held] : vrlq::markCompleteBlocks(nack, kt, first.blk_num)) {
        // Feeds the log only. With kt = 10 and 4 blocks rem is 2, so blocks 0 and 1 show offset 1.
        // The check avoids a division by zero when the request names no blocks.
        const uint32_t rem = nack.blockCount ? kt % nack.blockCount : 0;
        VRL_LOG_SAMPLED(VRL_LOGI, "bitOfMap:%d blk:%d sym_num:%d sym_num_blk:%d offset:%d blks:%d seq:%d", held,
                        static_cast<int>(b), static_cast<int>(kt),
                        static_cast<int>(first.blk_num ? kt / first.blk_num : 0), b < rem ? 1 : 0, nack.blockCount,
                        frame->seq);
    }
    // tries already includes this answer, so the eighth is the first to send everything, and it
    // still goes out without the random draw above. A request without blocks asks for the whole
    // frame.
    const bool whole = nack.blockCount == 0 || tries >= kWholeFrameTries;
    std::vector<shared_const_buffer> out;
    int sources = 0;
    for (const auto& p : frame->packets) {
        // Counts the source symbols of the whole frame for the log, including those not resent.
        if (p->isSourceSymbol()) ++sources;
        if (whole || nack.requests(p->sbn, p->esi)) out.push_back(p->toData());
    }
    char map[32] = "all";
    if (nack.blockCount != 0 && !nack.maps.empty()) std::snprintf(map, sizeof map, "%" PRIx64, nack.maps[0]);
    VRL_LOG_SAMPLED(VRL_LOGI,
                    "process Data Nack for:%d from:%lld, resend %ld packets of total:%ld (srccnt:%d) with map:%s  "
                    "tries:%d",
                    frame->seq, from, static_cast<long>(out.size()), static_cast<long>(frame->packets.size()), sources,
                    map, tries);
    if (nack.blockCount > 1) {
        unsigned long long m[kLoggedMaps];
        for (size_t i = 0; i < kLoggedMaps; ++i) m[i] = mapOr(nack, i);
        VRL_LOG_SAMPLED(VRL_LOGI, "first 7 blks map:%llx, %llx, %llx, %llx, %llx, %llx, %llx", m[0], m[1], m[2], m[3],
                        m[4], m[5], m[6]);
    }
    return out;
}
