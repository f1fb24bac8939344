// Received-message statistics: sent-byte slots, the ring of received stream
// messages and the periodic computation of the downlink report, relay
// performance, RTT item and loss-by-band statistics.
#include <algorithm>
#include <map>
#include <set>

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Metrix/MetrixReceivedStages.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLStrandAssert.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {
// Outgoing datagrams add their size to byte slots, while incoming ones become records on a serial
// queue and have the uplink reports in their extra field read at once on the calling thread. When
// enough records have gathered, one computation turns them into report items, hands these to the
// own member and queues them. The same computation books the window's loss under the bandwidth
// band it was seen at. These band statistics feed back, since a later window's downlink figure is
// capped by a limit searched in them. Slots and bands are shared between threads and are accessed
// under mutex_.
constexpr int kTypeKeepAlive = 0;
constexpr int kCountedTypes[] = {20, 30, 31, 50, 51, 60, 62};
constexpr int kSlotMs = 100;
constexpr int kSecondMs = 1000;
// The comparison is >=, so a window closes only after more than 500 ms, and then only if it holds
// kComputeMinRecords records.
constexpr int64_t kComputeEveryMs = 501;
constexpr int kComputeMinRecords = 33;
// Carried records count towards the next window's minimum: with 16 carried, 17 new ones reach the
// 33 needed.
constexpr int kCarriedRecords = 16;
constexpr int kPeerSlots = 8;
constexpr int kPolicyCheckFrom = 2001;
constexpr int kManyParticipants = 7;
constexpr int kLimitCeiling = 30000;
constexpr int kAbnormalLoss = 85;
constexpr int64_t kAbnormalLogEveryMs = 10001;
constexpr int kMinReceivedForBand = 21;
constexpr int kBandKbps = 200;
constexpr int kBandMaxCount = 9;
constexpr int kBandMeanOver = 5;
// 200 * 1024 / 8 = 25600, so one step of this size in the bytes of a second is one step of
// kBandKbps.
constexpr int kUpBandBytes = 25600;  // 200 kbit/s in bytes per second
constexpr int kUpperLimitFactor = 2;
constexpr int kUpDampFrom = 300;
constexpr double kUpDamp = 0.9;
constexpr uint32_t kComputeLogOneIn = 5;
constexpr uint32_t kLimitLogOneIn = 5;
// Limit search.
constexpr int kMinBandsWithSamples = 8;
constexpr int kDiffMinRightCount = 5;
constexpr int kDiffMinRightBands = 3;
constexpr int kDiffMinLeftBands = 5;
constexpr int kSearchFrom = 10;
constexpr int kKneeSearchTo = 89;
constexpr int kLeftWindow = 16;
constexpr int kRightWindow = 15;
constexpr int kRightStartCap = 84;
constexpr int kMinSlopeEntries = 5;
constexpr float kNoSlope = -10000.0f;
// Lies just above kNoSlope, so that a slope can be tested with > instead of comparing floats for
// equality.
constexpr float kSlopeValid = -9999.0f;
constexpr int64_t kBandAgeMs = 30001;

// Shared by all VRLMetrix instances in the process, so the pause between abnormal-loss lines holds
// across them.
std::atomic<int64_t> gLastAbnormalLog{0};

bool isCounted(int type) { return std::find(std::begin(kCountedTypes), std::end(kCountedTypes), type) != std::end(kCountedTypes); }

}  // namespace

// Sums bytes per 100 ms of the send second: a sentTime ending in 734 ms falls in slot 7. The
// running sum is written to sendSlots_ only when a datagram of another slot arrives, so until then
// the entry of the open slot still holds the amount from its previous use.
void VRLMetrix::processSendUmsg(const MetrixUdpMessageFacts& message) {
    if (!isCounted(message.type)) return;
    NLock lk(mutex_);
    const int slot = (message.sentTime % kSecondMs) / kSlotMs;
    if (slot != sendSlotIndex_) {
        sendSlots_[sendSlotIndex_] = sendSlotBytes_;
        sendSlotIndex_ = slot;
        sendSlotBytes_ = 0;
    }
    // The datagram that opens a slot counts like every other: a sender of
    // one datagram a slot would otherwise look silent to the send ratio.
    sendSlotBytes_ += message.wireSize();
}

void VRLMetrix::processReceivedUmsg(const MetrixUdpMessageFacts& message) {
    if (message.type != kTypeKeepAlive && !isCounted(message.type)) return;
    // Taken before the hand-over to the queue, so that time spent waiting there does not count as
    // network delay or jitter.
    const int64_t now = vrl::KitClock::serverMs();
    // The queued task holds only a weak reference: it does not keep the object alive, and does
    // nothing if the object is gone when it runs.
    std::weak_ptr<VRLMetrix> weak = weak_from_this();
    VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SerialQ, [weak, now, message] {
        if (auto self = weak.lock()) self->recordReceivedOnSerialQ(message, now);
    });
    readUplinkReports(message);
}

void VRLMetrix::recordReceivedOnSerialQ(const MetrixUdpMessageFacts& message, long long now) {
    // The received ring has no lock: SerialQ serialises every access.
    VRL_ASSERT_ON_STRAND(VRLDispatch::sharedInst().SerialQ);
    recordAndCompute(message, now);
}

void VRLMetrix::recordReceivedForTesting(const MetrixUdpMessageFacts& message, long long now) {
    recordAndCompute(message, now);
}

void VRLMetrix::recordAndCompute(const MetrixUdpMessageFacts& message, long long now) {
    // Keep-alives get this far too: they move the receive time and can trigger a due computation,
    // but leave no record, so they do not enter the loss or bandwidth figures.
    moveLastReceiveTimestampForward(now);
    // Path indexes beyond the per-path tables never come from our relay socket.
    if (message.type != kTypeKeepAlive && message.tid < kPaths && recordCount_ < kRecords) {
        // Keeps the low 16 bits of the millisecond clock, which wrap about every 65.5 seconds;
        // compare such values modulo 65536.
        lastReceiveTime16_ = static_cast<int>(now & 0xFFFF);
        records_[recordCount_++] = {false, message.tid, message.tseq, message.wireSize(), now, message.from,
                                    message.sentTime};
    }
    computeMetrix(now);
}

// The extra field is read before the datagram is deciphered, so anyone with
// a relay's address reaches these lines at will: each is sampled, and names
// the field's length, never its bytes (up to a datagram's worth of hex).
void VRLMetrix::readUplinkReports(const MetrixUdpMessageFacts& message) {
    const shared_const_buffer& extra = message.extra;
    if (extra.empty()) return;
    const uint8_t* p = extra.bytes();
    int n = static_cast<int>(extra.size());
    const int extraLen = n;
    const auto from = static_cast<long long>(message.from);
    // Each item is a kind byte, a big-endian 16-bit body length and the body. A tail shorter than
    // a header ends the loop silently.
    while (n >= VRLMetrixData::kHeaderSize) {
        const int len = vrl::metrix::readBE16(p + 1);
        n -= VRLMetrixData::kHeaderSize;
        // After a bad length the start of the next item is unknown, so the rest is dropped; items
        // already reported stay. Refusing zero also guarantees that body[0] below exists.
        if (len == 0 || len > n) {
            VRL_LOG_SAMPLED(VRL_LOGW, "error with extra item size %d,len:%d from:%lld tid:%d", len, extraLen, from,
                            message.tid);
            return;
        }
        const uint8_t kind = p[0];
        const uint8_t* body = p + VRLMetrixData::kHeaderSize;
        if (kind == VRLMetrixDataUp::kExtraKindMetrixItem) {
            if (!myMember_) return;
            if (body[0] == VRLMetrixDataTypeUp) {
                auto up = VRLMetrixDataUp::initWithData(shared_const_buffer(body, static_cast<size_t>(len)));
                if (!up) {
                    VRL_LOG_SAMPLED(VRL_LOGW, "%s item len:%d from:%lld", "metrix extra Up 解析失败", len, from);
                } else {
                    // Only the part above 300 is damped: 500 becomes 200 * 0.9 + 300 = 480, and
                    // values up to 300 pass unchanged.
                    if (up->bandwidth > kUpDampFrom)
                        up->bandwidth = static_cast<uint32_t>((up->bandwidth - kUpDampFrom) * kUpDamp + kUpDampFrom);
                    // With a limit of 1000 and a reduction of 200 the cap is 2 * 800 = 1600. A
                    // reduction above the limit makes the cap negative, which is why it is
                    // computed signed in 64 bits and clamped to 0 before the unsigned cast.
                    const int64_t cap = static_cast<int64_t>(kUpperLimitFactor) *
                                        (bandwidthUpperLimit.load() - bandwidthReduction_.load());
                    up->bandwidth = static_cast<uint32_t>(std::clamp<int64_t>(std::min<int64_t>(up->bandwidth, cap), 0, UINT32_MAX));
                    // Path indexes below the server relay count are server relays; those from it
                    // upwards are peer paths.
                    if (up->tid >= serverRelayCount()) up->viaPeerPath = true;
                    myMember_->reportDataUp(up);
                }
            } else {
                VRL_LOG_SAMPLED(VRL_LOGW, "unknown extra metrix type %d, extra len:%d from:%lld tid:%d", body[0],
                                extraLen, from, message.tid);
            }
        } else {
            VRL_LOG_SAMPLED(VRL_LOGW, "unknown extra type %d, extra len:%d from:%lld tid:%d", kind, extraLen, from,
                            message.tid);
        }
        p += VRLMetrixData::kHeaderSize + len;
        n -= len;
    }
}

// Moving mean that weighs a new sample by 1/m, with m growing to 5. A first loss of 10 gives 10,
// and a second of 20 gives (10 + 20) / 2 = 15. From the fifth sample on, an old mean of 10 and a
// loss of 20 give (4 * 10 + 20) / 5 = 12. The count stops at 10, and a negative loss is booked as
// 0. The caller must hold mutex_, and time is what the limit search ages bands by.
void VRLMetrix::updateBand(VRLBandStatStruct_t& band, int loss) {
    if (band.count <= kBandMaxCount) band.count += 1;
    const int m = std::min(band.count, kBandMeanOver);
    band.lossRate = ((m - 1) * band.lossRate + std::max(loss, 0)) / m;
    band.time = lastReceiveTimestamp_.load();
}

void VRLMetrix::computeMetrix(long long now) {
    using namespace vrl::metrix;
    const int N = recordCount_;
    // A full record array forces a computation whatever the time, because recordAndCompute drops
    // messages once there is no room.
    if (!((now - lastComputeTime_ >= kComputeEveryMs && N >= kComputeMinRecords) || N >= kRecords)) return;
    lastComputeTime_ = now;
    if (vrl::Random::fastRandom() % kComputeLogOneIn == 0) VRL_LOGI("(1/5) start computeMetrix, usPointer: %d", N);
    const int64_t span = records_[N - 1].arrival - records_[0].arrival;
    const int srv = serverRelayCount();
    const ReceivedScan scan = scanReceived(records_.data(), N, jitterGapMs(span, N), srv);
    const auto own = myMember_;
    // Without an own member nothing is reported and the records are not trimmed, so they stay for
    // a later call.
    if (!own) return;
    if (relays_ && scan.maxTid > srv + kPeerSlots && relays_->relayDetailCount() < scan.maxTid)
        VRL_LOGE("An impossible error!!!: maxTid=%d server relayCount=%d, detailed relay cnt:%d", scan.maxTid, srv,
                 relays_->relayDetailCount());

    // Runs before this window's loss is booked below, so the policy limit it applies rests on
    // earlier windows only.
    const auto down = downlinkReport(scan, span, *own);
    const LossFigures loss = lossOf(*down, scan.maxTid);
    logAbnormalLoss(scan, *down, loss, N);
    // With 20 or fewer received messages a single loss would swing the percentage too far to be a
    // useful band sample.
    if (loss.received >= kMinReceivedForBand) {
        const int64_t idx = downBandIndex(scan.bytes, span, loss);
        NLock lk(mutex_);
        updateBand(downBandStat_[idx], static_cast<int>(std::clamp<int64_t>(loss.percent, INT32_MIN, INT32_MAX)));
    }
    reportRelayPerformance(scan, N, *own);
    updateUpBand(*own);
    reportRtt(scan.maxTid, *own);
    // Must stay last: it overwrites the start of records_, which the loss log and the relay
    // performance step still read.
    carryRecentRecords(N);
}

std::shared_ptr<VRLMetrixDataDown> VRLMetrix::downlinkReport(const vrl::metrix::ReceivedScan& scan, int64_t span,
                                                             VRLMetrixMember& own) {
    auto down = VRLMetrixDataDown::init();
    down->setRelayCount(scan.maxTid + 1);
    down->bytes = static_cast<int32_t>(std::min<int64_t>(scan.bytes, INT32_MAX));
    down->duration = static_cast<int16_t>(span);
    down->jitter = static_cast<int8_t>(std::min(scan.jitter, static_cast<int>(INT8_MAX)));
    const auto raw = vrl::metrix::pairBandwidthKbps(scan.samples);
    if (!raw) {
        // -1 marks a window that gave no bandwidth estimate. The last reported value is left
        // alone, so the next smoothing continues from it.
        down->bandwidth = -1;
    } else {
        const int64_t b = limitedDownlink(vrl::metrix::smoothDownlinkKbps(*raw, reportedBandwidthDown_.load()), own);
        // Stores the figure after limiting, so the next window is smoothed from what was reported
        // and not from the raw estimate.
        reportedBandwidthDown_ = static_cast<int>(b);
        down->bandwidth = static_cast<int32_t>(b);
    }
    vrl::metrix::fillPathCounts(scan, serverRelayCount(), *down);
    VRL_LOGD("报告带宽：%ld jitter:%d, me: %lld", static_cast<long>(down->bandwidth), scan.jitter, myUid_);
    own.reportDataDown(down);
    NLock lk(mutex_);
    queueItem(down);
    return down;
}

// Applies the loss-based policy limit first, then the configured limit less the reduction. Figures
// of 2000 or less skip the policy search, and policyLimitDown_ then keeps its last value; a limit
// of 0 means none was found.
int64_t VRLMetrix::limitedDownlink(int64_t b, VRLMetrixMember& own) {
    NLock lk(mutex_);
    if (b >= kPolicyCheckFrom) {
        const int lim = findPolicyBandwidthLimit(downBandStat_.data());
        policyLimitDown_ = lim;
        if (lim != 0) b = std::min<int64_t>(b, lim);
    }
    const int upper = bandwidthUpperLimit.load();
    const int reduction = bandwidthReduction_.load();
    if (b <= upper - reduction) return b;
    const int entries = static_cast<int>(participantCount());
    if (entries < kManyParticipants) return upper - reduction;
    // A large call may use more than the limit when this member's real
    // downlink shows it can.
    const int realDown = own.realBandwidthDown();
    int L = upper;
    if (realDown > L / 2) {
        if (vrl::Random::fastRandom() % kLimitLogOneIn == 0)
            VRL_LOGI("real down bandwidth %d > limit/2 %d. Enlarger it by activeParticipants size:%d. "
                     "bandwidth before adjust:%d",
                     realDown, L / 2, entries, static_cast<int>(b));
        // With a limit of 4000 and a real downlink of 2500, above the half of 2000, the limit
        // grows by max(2500, 4000) / 2 to 6000. The reduction is still taken off afterwards.
        L = std::min(L + std::max(realDown, upper) / 2, kLimitCeiling);
    }
    return std::min<int64_t>(b, L - reduction);
}

// The sender picks the transport sequence numbers that make a loss look
// abnormal: one line stands for the window's records, not one line each.
void VRLMetrix::logAbnormalLoss(const vrl::metrix::ReceivedScan& scan, const VRLMetrixDataDown& down,
                                const vrl::metrix::LossFigures& loss, int n) {
    const int64_t lastRecv = lastReceiveTimestamp_.load();
    int64_t lastLog = gLastAbnormalLog.load();
    // The exchange succeeds only if no other thread has moved the time since it was read, so
    // concurrent callers produce one line between them.
    if (!(loss.percent > kAbnormalLoss && lastRecv - lastLog >= kAbnormalLogEveryMs &&
          gLastAbnormalLog.compare_exchange_strong(lastLog, lastRecv)))
        return;
    std::string text;
    char buf[64];
    for (int t = 0; t <= scan.maxTid; ++t) {
        std::snprintf(buf, sizeof buf, "%i:(%d %d) ", t, down.expected[t], down.received[t]);
        text += buf;
    }
    std::set<long long> senders;
    for (int i = 0; i < n; ++i) senders.insert(records_[i].from);
    const long long span = n > 0 ? static_cast<long long>(records_[n - 1].arrival - records_[0].arrival) : 0;
    VRL_LOGI("Abnormal lossrate: %s records:%d senders:%zu over %lld ms", text.c_str(), n, senders.size(), span);
}

// Reports one item per sender found in the window, with targetUid naming the sender whose path
// delays it holds.
void VRLMetrix::reportRelayPerformance(const vrl::metrix::ReceivedScan& scan, int n, VRLMetrixMember& own) {
    for (auto& delays : vrl::metrix::senderPathDelays(records_.data(), n, scan.maxTid, scan.counts)) {
        auto perf = VRLMetrixDataRelayPerformance::init();
        perf->setRelayCount(scan.maxTid + 1);
        perf->targetUid = delays.from;
        for (int t = 0; t <= scan.maxTid; ++t) perf->values[t] = delays.values[t];
        VRL_LOGD("report RelayPerformance, me: %lld, relayCount: %d", static_cast<long long>(delays.from),
                 scan.maxTid + 1);
        own.reportDataRelayPerformance(perf);
        NLock lk(mutex_);
        queueItem(perf);
    }
}

void VRLMetrix::updateUpBand(VRLMetrixMember& own) {
    const int up = own.lossRateUpRecent();
    NLock lk(mutex_);
    int sent = 0;
    for (int v : sendSlots_) sent += v;
    // 60000 bytes in the slots give band 2, the one from 400 to 600 kbit/s. Amounts beyond the
    // table count in the last band, and a negative loss figure is not booked at all.
    const int idx = std::min(sent / kUpBandBytes, kBands - 1);
    if (idx >= 0 && up >= 0) updateBand(upBandStat_[idx], up);
}

void VRLMetrix::reportRtt(int maxTid, VRLMetrixMember& own) {
    auto rtt = VRLMetrixDataRTT::init();
    rtt->setRelayCount(maxTid + 1);
    const auto perPath = own.relayRTT();
    for (int t = 0; t <= maxTid; ++t) rtt->rtts[t] = perPath[t];
    own.reportDataRTT(rtt);
    NLock lk(mutex_);
    queueItem(rtt);
}

void VRLMetrix::carryRecentRecords(int n) {
    // The newest records start the next window, unmatched.
    const int keep = std::min(n, kCarriedRecords);
    // With 40 records, 24 to 39 move to 0 to 15. The source index is never below the target, so
    // copying upwards is correct even when the ranges overlap.
    for (int i = 0; i < keep; ++i) {
        records_[i] = records_[n - keep + i];
        records_[i].matched = false;
    }
    recordCount_ = keep;
}

// Slope of loss over band index in [from, to), each band weighted by its sample count. Loss of 0,
// 2, 4, 6, 8 in bands 10 to 14 with one sample each gives mean 12, var 730 - 720 = 10 and num 20,
// so a slope of 2 points per band. Fewer than 5 bands with samples give kNoSlope.
float VRLMetrix::leastSquareMethodOf(const VRLBandStatStruct_t* stat, int from, int to) const {
    if (from >= to) return kNoSlope;
    from = std::max(from, 0);
    to = std::min(to, kBands);
    int K = 0;
    int64_t W = 0, X = 0, Q = 0;
    for (int b = from; b < to; ++b) {
        if (stat[b].count == 0) continue;
        ++K;
        W += stat[b].count;
        X += static_cast<int64_t>(stat[b].count) * b;
        Q += static_cast<int64_t>(stat[b].count) * b * b;
    }
    if (K < kMinSlopeEntries || W == 0) return kNoSlope;
    const double mean = static_cast<double>(X) / static_cast<double>(W);
    const double var = static_cast<double>(Q) - static_cast<double>(X) * static_cast<double>(X) / static_cast<double>(W);
    if (var == 0) return kNoSlope;
    double num = 0;
    for (int b = from; b < to; ++b) {
        if (stat[b].count == 0) continue;
        num += stat[b].count * (b - mean) * stat[b].lossRate;
    }
    return static_cast<float>(num / var);
}

// Looks for the bandwidth above which loss rises, in two ways: the largest step in mean loss and
// the sharpest bend in its slope. Returns kbit/s, or 0 for no limit. It also ages old bands in
// stat, so the caller must hold the lock that protects them.
int VRLMetrix::findPolicyBandwidthLimit(VRLBandStatStruct_t* stat) {
    int withSamples = 0;
    for (int b = 0; b < kBands; ++b) withSamples += stat[b].count != 0 ? 1 : 0;
    if (withSamples < kMinBandsWithSamples) return 0;
    int64_t totalC = 0, totalL = 0;
    int totalN = 0;
    for (int b = 0; b < kBands; ++b) {
        totalC += stat[b].count;
        totalL += static_cast<int64_t>(stat[b].count) * stat[b].lossRate;
        totalN += stat[b].count != 0 ? 1 : 0;
    }
    int64_t diff[kBands] = {};
    int64_t PC = 0, PL = 0;
    int PN = 0;
    for (int i = 0; i < kBands; ++i) {
        PC += stat[i].count;
        PL += static_cast<int64_t>(stat[i].count) * stat[i].lossRate;
        PN += stat[i].count != 0 ? 1 : 0;
        const int64_t RC = totalC - PC, RL = totalL - PL;
        const int RN = totalN - PN;
        // The step at band i is the mean loss above it minus the mean loss up to and including it,
        // such as 30 - 4 = 26. It stays 0 where either side has too few samples to be compared.
        if (RC >= kDiffMinRightCount && RN >= kDiffMinRightBands && PC != 0 && PN >= kDiffMinLeftBands)
            diff[i] = RL / RC - PL / PC;
    }
    int h = kSearchFrom;
    int64_t best = 0;
    for (int i = kSearchFrom; i < kBands; ++i)
        if (diff[i] > best) {
            best = diff[i];
            h = i;
        }
    // Low bands need a clearer step: at h = 12 the step must exceed 15 + 8 = 23, so 26 gives a
    // limit of 2400, while from band 20 on more than 15 is enough.
    const int c1 = diff[h] > 15 + std::max(0, 20 - h) ? kBandKbps * h : 0;
    float knee[kBands] = {};
    for (int j = kSearchFrom; j <= kKneeSearchTo; ++j) {
        if (stat[j].count == 0) continue;
        const float left = leastSquareMethodOf(stat, std::max(j - kLeftWindow, 0), j + 1);
        const float right = leastSquareMethodOf(stat, j + 1, std::min(j, kRightStartCap) + kRightWindow + 1);
        // A falling left slope counts as flat, so improving loss below j cannot enlarge the bend:
        // left -0.5 and right 2 give 2, not 2.5.
        if (left > kSlopeValid && right > kSlopeValid && right > std::max(left, 0.0f)) knee[j] = right - std::max(left, 0.0f);
    }
    int s = kSearchFrom;
    float bestKnee = 0;
    for (int j = kSearchFrom; j <= kKneeSearchTo; ++j)
        if (knee[j] > bestKnee) {
            bestKnee = knee[j];
            s = j;
        }
    int result = c1;
    // A bend must be backed by a step at the same band, though a smaller one than the step search
    // asks for: at s = 15 more than 10. When both searches find a limit, the lower one applies.
    if (knee[s] > 1.0f && diff[s] > 5 + std::max(0, 20 - s)) {
        const int c2 = kBandKbps * s;
        result = c1 > 0 ? std::min(c1, c2) : c2;
    }
    if (result > 0) {
        const int64_t last = lastReceiveTimestamp_.load();
        // While a limit holds, bands from the higher of the two candidates upwards may get no new
        // samples, and their old loss would keep the limit in place. Each 30 seconds without a
        // sample halves the count, so 8 fades over 4, 2 and 1 to 0, after which the band no longer
        // takes part.
        for (int b = std::max(h, s); b < kBands; ++b) {
            if (stat[b].count != 0 && stat[b].time <= last - kBandAgeMs) {
                stat[b].count /= 2;
                // Restarts the band's age; otherwise the next search would halve it again at once.
                stat[b].time = last;
            }
        }
    }
    return result;
}
