// Received-message statistics: sent-byte slots, the ring of received stream
// messages and the periodic computation of the downlink report, relay
// performance, RTT item and loss-by-band statistics.
#include <algorithm>
#include <map>

#include "VRLSdwan/Metrix/MetrixBytes.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {
constexpr int kTypeKeepAlive = 0;
constexpr int kCountedTypes[] = {20, 30, 31, 50, 51, 60, 62};
constexpr int kSlotMs = 100;
constexpr int kSecondMs = 1000;
constexpr int64_t kComputeEveryMs = 501;
constexpr int kComputeMinRecords = 33;
constexpr int kCarriedRecords = 16;
constexpr int kFirstCountedRecord = 17;
constexpr int kMinGapMs = 300;
constexpr int kGapFactor = 10;
constexpr int kJitterLogAbove = 5;
constexpr int kSeqJump = 80;
constexpr int kPairLookAhead = 29;
constexpr int kPeerSlots = 8;
constexpr uint64_t kSmallSampleBytes = 300;
constexpr int64_t kTinyGapMin = 1;
constexpr int64_t kTinyGapMax = 10;
constexpr uint64_t kBytesPerKbitMs = 128;  // bytes/s to kbit/s: x 8 / 1000 ... as x 1000 / 128
constexpr int kRiseWeight = 4;
constexpr int kMaxRiseStep = 6000;
constexpr int kPolicyCheckFrom = 2001;
constexpr int kManyParticipants = 7;
constexpr int kLimitCeiling = 30000;
constexpr int kAbnormalLoss = 85;
constexpr int64_t kAbnormalLogEveryMs = 10001;
constexpr int kMinReceivedForBand = 21;
constexpr int kBandKbps = 200;
constexpr int kBandMaxCount = 9;
constexpr int kBandMeanOver = 5;
constexpr int kMinSenderRecords = 8;
constexpr size_t kManySenders = 10;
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
constexpr float kSlopeValid = -9999.0f;
constexpr int64_t kBandAgeMs = 30001;

std::atomic<int64_t> gLastAbnormalLog{0};

bool isCounted(int type) { return std::find(std::begin(kCountedTypes), std::end(kCountedTypes), type) != std::end(kCountedTypes); }

struct VRLMetrixFrom {
    int count = 0;
    uint16_t pathCount[VRLMetrix::kPaths] = {};
    int64_t pathDelaySum[VRLMetrix::kPaths] = {};
    int64_t pathDelay[VRLMetrix::kPaths] = {};
    int64_t baseArrival = 0;
    uint16_t baseSentTime = 0;
};
}  // namespace

void VRLMetrix::processSendUmsg(const MetrixUdpMessageFacts& message) {
    if (!isCounted(message.type)) return;
    NLock lk(mutex_);
    const int slot = (message.sentTime % kSecondMs) / kSlotMs;
    if (slot == sendSlotIndex_) {
        sendSlotBytes_ += message.wireSize();
    } else {
        sendSlots_[sendSlotIndex_] = sendSlotBytes_;
        sendSlotIndex_ = slot;
        sendSlotBytes_ = 0;
    }
}

void VRLMetrix::processReceivedUmsg(const MetrixUdpMessageFacts& message) {
    if (message.type != kTypeKeepAlive && !isCounted(message.type)) return;
    const int64_t now = vrl::KitClock::serverMs();
    std::weak_ptr<VRLMetrix> weak = weak_from_this();
    VRLDispatch::sharedInst.runOnQueue(VRLDispatch::sharedInst.SerialQ, [weak, now, message] {
        if (auto self = weak.lock()) self->recordReceived(message, now);
    });
    readUplinkReports(message);
}

void VRLMetrix::recordReceived(const MetrixUdpMessageFacts& message, long long now) {
    moveLastReceiveTimestampForward(now);
    // Path indexes beyond the per-path tables never come from our relay socket.
    if (message.type != kTypeKeepAlive && message.tid < kPaths && recordCount_ < kRecords) {
        lastReceiveTime16_ = static_cast<int>(now & 0xFFFF);
        records_[recordCount_++] = {false, message.tid, message.tseq, message.wireSize(), now, message.from,
                                    message.sentTime};
    }
    computeMetrix(now);
}

void VRLMetrix::readUplinkReports(const MetrixUdpMessageFacts& message) {
    const shared_const_buffer& extra = message.extra;
    if (extra.empty()) return;
    const uint8_t* p = extra.bytes();
    int n = static_cast<int>(extra.size());
    const auto hex = [&] { return vrl::metrix::hexText(extra.bytes(), extra.size()); };
    while (n >= VRLMetrixData::kHeaderSize) {
        const int len = vrl::metrix::readBE16(p + 1);
        n -= VRLMetrixData::kHeaderSize;
        if (len == 0 || len > n) {
            VRL_LOGW("error with extra item size %d,len:%d, extra:%s from:%lld tid:%d", len,
                     static_cast<int>(extra.size()), hex().c_str(), static_cast<long long>(message.from), message.tid);
            return;
        }
        const uint8_t kind = p[0];
        const uint8_t* body = p + VRLMetrixData::kHeaderSize;
        if (kind == VRLMetrixDataUp::kExtraKindMetrixItem) {
            if (!myMember_) return;
            if (body[0] == VRLMetrixDataTypeUp) {
                auto up = VRLMetrixDataUp::initWithData(shared_const_buffer(body, static_cast<size_t>(len)));
                if (!up) {
                    VRL_LOGW("%s", "metrix extra Up 解析失败");
                } else {
                    if (up->bandwidth > kUpDampFrom)
                        up->bandwidth = static_cast<uint32_t>((up->bandwidth - kUpDampFrom) * kUpDamp + kUpDampFrom);
                    const int64_t cap = static_cast<int64_t>(kUpperLimitFactor) *
                                        (bandwidthUpperLimit.load() - bandwidthReduction_.load());
                    up->bandwidth = static_cast<uint32_t>(std::clamp<int64_t>(std::min<int64_t>(up->bandwidth, cap), 0, UINT32_MAX));
                    if (up->tid >= serverRelayCount()) up->viaPeerPath = true;
                    myMember_->reportDataUp(up);
                }
            } else {
                VRL_LOGW("unknown extra metrix type %d, extra:%s from:%lld tid:%d", body[0], hex().c_str(),
                         static_cast<long long>(message.from), message.tid);
            }
        } else {
            VRL_LOGW("unknown extra type %d, extra:%s from:%lld tid:%d", kind, hex().c_str(),
                     static_cast<long long>(message.from), message.tid);
        }
        p += VRLMetrixData::kHeaderSize + len;
        n -= len;
    }
}

void VRLMetrix::updateBand(VRLBandStatStruct_t& band, int loss) {
    if (band.count <= kBandMaxCount) band.count += 1;
    const int m = std::min(band.count, kBandMeanOver);
    band.lossRate = ((m - 1) * band.lossRate + std::max(loss, 0)) / m;
    band.time = lastReceiveTimestamp_.load();
}

void VRLMetrix::computeMetrix(long long now) {
    const int N = recordCount_;
    if (!((now - lastComputeTime_ >= kComputeEveryMs && N >= kComputeMinRecords) || N >= kRecords)) return;
    lastComputeTime_ = now;
    if (vrl::Random::fastRandom() % kComputeLogOneIn == 0) VRL_LOGI("(1/5) start computeMetrix, usPointer: %d", N);
    auto& rec = records_;
    const int64_t span = rec[N - 1].arrival - rec[0].arrival;
    const int64_t G = std::max<int64_t>(kMinGapMs, kGapFactor * (span / (N / 2)));
    const int srv = serverRelayCount();

    int c[kPaths] = {}, d[kPaths] = {};
    uint16_t lo[kPaths] = {}, hi[kPaths] = {};
    int maxTid = 0, j = 0;
    int64_t B = 0;
    std::vector<std::pair<uint64_t, int64_t>> samples;
    for (int i = 0; i < N; ++i) {
        auto& r = rec[i];
        if (i >= kFirstCountedRecord) {
            B += r.size;
            if (r.arrival - rec[i - 1].arrival > G) {
                ++j;
                if (j > kJitterLogAbove)
                    VRL_LOGW("too many jitter count:%d. p:%d, u1 time:%lld, u0 time:%lld", j, i,
                             static_cast<long long>(r.arrival), static_cast<long long>(rec[i - 1].arrival));
            }
        }
        const int t = r.tid;
        maxTid = std::max(maxTid, t);
        c[t] += 1;
        if (lo[t] == 0 && hi[t] == 0) {
            lo[t] = hi[t] = r.tseq;
        } else {
            const auto dh = static_cast<int16_t>(r.tseq - hi[t]);
            const auto dl = static_cast<int16_t>(r.tseq - lo[t]);
            if (dh > kSeqJump || dl < -kSeqJump) {
                VRL_LOGI("p2p: reset count of umsg from tid:%d with tseq change more than normal, tseq:%d max:%d, min:%d, "
                         "it should happen on p2pRelay for a short while when member state change.",
                         t, r.tseq, hi[t], lo[t]);
                c[t] = 0;
                lo[t] = hi[t] = 0;
            } else {
                if (dh > 0) hi[t] = r.tseq;
                if (dl < 0) lo[t] = r.tseq;
            }
        }
        if (t < srv) {
            const int last = std::min(i + kPairLookAhead, N - 1);
            uint64_t S = 0;
            for (int k = i + 1; k <= last; ++k) {
                auto& o = rec[k];
                if (r.matched) {
                    if (o.tid == r.tid && o.tseq == r.tseq && !o.matched) {
                        o.matched = true;
                        d[t] += 1;
                        break;
                    }
                } else {
                    S += o.size;
                    if (o.tid == r.tid && o.tseq == r.tseq) {
                        o.matched = true;
                        samples.emplace_back(S, o.arrival - r.arrival);
                        break;
                    }
                }
            }
        }
    }
    const auto own = myMember_;
    if (!own) return;
    if (relays_ && maxTid > srv + kPeerSlots && relays_->relayDetailCount() < maxTid)
        VRL_LOGE("An impossible error!!!: maxTid=%d server relayCount=%d, detailed relay cnt:%d", maxTid, srv,
                 relays_->relayDetailCount());

    auto down = VRLMetrixDataDown::init();
    down->setRelayCount(maxTid + 1);
    down->bytes = static_cast<int32_t>(std::min<int64_t>(B, INT32_MAX));
    down->duration = static_cast<int16_t>(span);
    down->jitter = static_cast<int8_t>(std::min(j, static_cast<int>(INT8_MAX)));
    if (samples.size() < 2) {
        down->bandwidth = -1;
    } else {
        int64_t gapSum = 0;
        for (const auto& s : samples) gapSum += s.second;
        const int64_t M = 2 * gapSum / static_cast<int64_t>(samples.size());
        uint64_t V = 0;
        int64_t T = 0;
        size_t kept = 0;
        for (const auto& s : samples) {
            if (s.first <= kSmallSampleBytes || s.second >= M || (s.second >= kTinyGapMin && s.second <= kTinyGapMax))
                continue;
            V += s.first;
            T += s.second;
            ++kept;
        }
        // Nothing survived the filter (every pair arrived 0-10 ms apart on a
        // fast link): no estimate this round, as with too few samples.
        if (kept == 0) {
            down->bandwidth = -1;
        } else {
            if (T <= 0) T = 1;
            const uint64_t raw = (V * 1000 / static_cast<uint64_t>(T)) / kBytesPerKbitMs;
            const int64_t prev = reportedBandwidthDown_.load();
            const auto rawK = static_cast<int64_t>(std::min<uint64_t>(raw, INT32_MAX));
            int64_t b = rawK > prev ? (kRiseWeight * prev + std::min(rawK, prev + kMaxRiseStep)) / (kRiseWeight + 1)
                                    : (rawK + 2 * prev) / 3;
            NLock lk(mutex_);
            if (b >= kPolicyCheckFrom) {
                const int lim = findPolicyBandwidthLimit(downBandStat_.data());
                policyLimitDown_ = lim;
                if (lim != 0) b = std::min<int64_t>(b, lim);
            }
            const int upper = bandwidthUpperLimit.load();
            const int reduction = bandwidthReduction_.load();
            if (b > upper - reduction) {
                const int entries = static_cast<int>(participantCount());
                if (entries >= kManyParticipants) {
                    const int realDown = own->realBandwidthDown();
                    int L = upper;
                    if (realDown > L / 2) {
                        if (vrl::Random::fastRandom() % kLimitLogOneIn == 0)
                            VRL_LOGI("real down bandwidth %d > limit/2 %d. Enlarger it by activeParticipants size:%d. "
                                     "bandwidth before adjust:%d",
                                     realDown, L / 2, entries, static_cast<int>(b));
                        L = std::min(L + std::max(realDown, upper) / 2, kLimitCeiling);
                    }
                    b = std::min<int64_t>(b, L - reduction);
                } else {
                    b = upper - reduction;
                }
            }
            reportedBandwidthDown_ = static_cast<int>(b);
            down->bandwidth = static_cast<int32_t>(b);
        }
    }
    for (int t = 0; t <= maxTid; ++t) {
        const int span2 = 2 * static_cast<int16_t>(hi[t] - lo[t]);
        int e = 0;
        if (!(lo[t] == 0 && hi[t] == 0) && span2 > 0 && span2 <= INT16_MAX) e = span2 + (t < srv ? 1 : 0);
        down->expected[t] = static_cast<int16_t>(e);
        down->received[t] = static_cast<int16_t>(c[t] - d[t]);
    }
    VRL_LOGD("报告带宽：%ld jitter:%d, me: %lld", static_cast<long>(down->bandwidth), j, myUid_);
    own->reportDataDown(down);
    {
        NLock lk(mutex_);
        queueItem(down);
    }

    int64_t E = 0, R = 0;
    for (int t = 0; t <= maxTid; ++t) {
        E += down->expected[t];
        R += down->received[t];
    }
    if (E == 0) E = 1;
    if (R == 0) R = 1;
    const int64_t loss = (E - R) * 100 / E;
    const int64_t lastRecv = lastReceiveTimestamp_.load();
    int64_t lastLog = gLastAbnormalLog.load();
    if (loss > kAbnormalLoss && lastRecv - lastLog >= kAbnormalLogEveryMs &&
        gLastAbnormalLog.compare_exchange_strong(lastLog, lastRecv)) {
        for (int i = 0; i < N; ++i)
            VRL_LOGI("tid:%d tseq:%d from:%lld sent:%d arrival:%lld", rec[i].tid, rec[i].tseq,
                     static_cast<long long>(rec[i].from), rec[i].sentTime, static_cast<long long>(rec[i].arrival));
        std::string text;
        char buf[64];
        for (int t = 0; t <= maxTid; ++t) {
            std::snprintf(buf, sizeof buf, "%i:(%d %d) ", t, down->expected[t], down->received[t]);
            text += buf;
        }
        VRL_LOGI("Abnormal lossrate: %s", text.c_str());
    }
    if (R >= kMinReceivedForBand) {
        const int64_t w = span == 0 ? 1 : span;
        const int64_t rate = (B * 1000 / w) / static_cast<int64_t>(kBytesPerKbitMs);
        const int64_t idx = std::clamp<int64_t>((E * rate / R) / kBandKbps, 0, kBands - 1);
        NLock lk(mutex_);
        updateBand(downBandStat_[idx], static_cast<int>(std::clamp<int64_t>(loss, INT32_MIN, INT32_MAX)));
    }

    std::map<int64_t, VRLMetrixFrom> senders;
    for (int i = 0; i < N; ++i) {
        const auto& r = rec[i];
        if (r.sentTime == 0) continue;
        auto it = senders.find(r.from);
        if (it == senders.end()) {
            it = senders.emplace(r.from, VRLMetrixFrom{}).first;
            it->second.baseArrival = r.arrival;
            it->second.baseSentTime = r.sentTime;
        }
        auto& F = it->second;
        F.count += 1;
        F.pathCount[r.tid] += 1;
        F.pathDelaySum[r.tid] += (r.arrival - F.baseArrival) - static_cast<int16_t>(r.sentTime - F.baseSentTime);
    }
    const size_t S = senders.size();
    for (auto& [from, F] : senders) {
        if (F.count < kMinSenderRecords) continue;
        if (S >= kManySenders && static_cast<size_t>(N) / (3 * S / 2) > static_cast<size_t>(F.count)) continue;
        int64_t lowest = INT64_MAX;
        bool any = false;
        for (int t = 0; t <= maxTid; ++t) {
            if (F.pathCount[t] == 0) continue;
            F.pathDelay[t] = F.pathDelaySum[t] / F.pathCount[t];
            lowest = std::min(lowest, F.pathDelay[t]);
            any = true;
        }
        if (!any) continue;
        auto perf = VRLMetrixDataRelayPerformance::init();
        perf->setRelayCount(maxTid + 1);
        perf->targetUid = from;
        for (int t = 0; t <= maxTid; ++t) {
            if (F.pathCount[t] != 0) {
                F.pathDelay[t] -= lowest;
                perf->values[t] = static_cast<int16_t>(std::min<int64_t>(F.pathDelay[t], INT16_MAX));
            } else {
                perf->values[t] = c[t] != 0 ? VRLMetrixDataRelayPerformance::kSilent : VRLMetrixDataRelayPerformance::kIdle;
            }
        }
        VRL_LOGD("report RelayPerformance, me: %lld, relayCount: %d", static_cast<long long>(from), maxTid + 1);
        own->reportDataRelayPerformance(perf);
        NLock lk(mutex_);
        queueItem(perf);
    }

    const int up = own->lossRateUpRecent();
    {
        NLock lk(mutex_);
        int sent = 0;
        for (int v : sendSlots_) sent += v;
        const int idx = std::min(sent / kUpBandBytes, kBands - 1);
        if (idx >= 0 && up >= 0) updateBand(upBandStat_[idx], up);
    }

    auto rtt = VRLMetrixDataRTT::init();
    rtt->setRelayCount(maxTid + 1);
    const auto perPath = own->relayRTT();
    for (int t = 0; t <= maxTid; ++t) rtt->rtts[t] = perPath[t];
    own->reportDataRTT(rtt);
    {
        NLock lk(mutex_);
        queueItem(rtt);
    }

    const int keep = std::min(N, kCarriedRecords);
    for (int i = 0; i < keep; ++i) {
        rec[i] = rec[N - keep + i];
        rec[i].matched = false;
    }
    recordCount_ = keep;
}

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
    const int c1 = diff[h] > 15 + std::max(0, 20 - h) ? kBandKbps * h : 0;
    float knee[kBands] = {};
    for (int j = kSearchFrom; j <= kKneeSearchTo; ++j) {
        if (stat[j].count == 0) continue;
        const float left = leastSquareMethodOf(stat, std::max(j - kLeftWindow, 0), j + 1);
        const float right = leastSquareMethodOf(stat, j + 1, std::min(j, kRightStartCap) + kRightWindow + 1);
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
    if (knee[s] > 1.0f && diff[s] > 5 + std::max(0, 20 - s)) {
        const int c2 = kBandKbps * s;
        result = c1 > 0 ? std::min(c1, c2) : c2;
    }
    if (result > 0) {
        const int64_t last = lastReceiveTimestamp_.load();
        for (int b = std::max(h, s); b < kBands; ++b) {
            if (stat[b].count != 0 && stat[b].time <= last - kBandAgeMs) {
                stat[b].count /= 2;
                stat[b].time = last;
            }
        }
    }
    return result;
}
