#include "VRLSdwan/Metrix/MetrixReceivedStages.h"

#include <algorithm>
#include <map>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace vrl {
namespace metrix {

namespace {

constexpr int kFirstCountedRecord = 17;
constexpr int kMinGapMs = 300;
constexpr int kGapFactor = 10;
constexpr int kJitterLogAbove = 5;
constexpr int kSeqJump = 80;
constexpr int kPairLookAhead = 29;
constexpr uint64_t kSmallSampleBytes = 300;
constexpr int64_t kTinyGapMin = 1;
constexpr int64_t kTinyGapMax = 10;
constexpr uint64_t kBytesPerKbitMs = 128;  // bytes/s to kbit/s: x 8 / 1000 ... as x 1000 / 128
constexpr int kRiseWeight = 4;
constexpr int kMaxRiseStep = 6000;
constexpr int kBandKbps = 200;
constexpr int kMinSenderRecords = 8;
constexpr size_t kManySenders = 10;

// Keeps the sequence range of path `t` up to date with `seq`; a jump far
// outside it restarts the path's count.
void trackSequence(ReceivedScan& s, int t, uint16_t seq) {
    uint16_t& lo = s.lowSeq[t];
    uint16_t& hi = s.highSeq[t];
    if (lo == 0 && hi == 0) {
        lo = hi = seq;
        return;
    }
    const auto dh = static_cast<int16_t>(seq - hi);
    const auto dl = static_cast<int16_t>(seq - lo);
    if (dh > kSeqJump || dl < -kSeqJump) {
        // The sender picks the sequence numbers, and can make every message
        // jump: one line per interval, with a count.
        VRL_LOG_SAMPLED(VRL_LOGI,
                        "p2p: reset count of umsg from tid:%d with tseq change more than normal, tseq:%d max:%d, min:%d, "
                        "it should happen on p2pRelay for a short while when member state change.",
                        t, seq, hi, lo);
        s.counts[t] = 0;
        lo = hi = 0;
        return;
    }
    if (dh > 0) hi = seq;
    if (dl < 0) lo = seq;
}

// For record `i` of a server path: marks the second copy of the message in
// the next records; when `i` is itself a first copy, the bytes in between
// and the gap become a pair sample.
void matchCopy(ReceivedScan& s, VRLReceivedUmsgRecord* rec, int i, int n) {
    const VRLReceivedUmsgRecord& r = rec[i];
    const int last = std::min(i + kPairLookAhead, n - 1);
    uint64_t between = 0;
    for (int k = i + 1; k <= last; ++k) {
        VRLReceivedUmsgRecord& o = rec[k];
        if (r.matched) {
            if (o.tid == r.tid && o.tseq == r.tseq && !o.matched) {
                o.matched = true;
                s.duplicates[r.tid] += 1;
                return;
            }
        } else {
            between += o.size;
            if (o.tid == r.tid && o.tseq == r.tseq) {
                o.matched = true;
                s.samples.push_back(PairSample{between, o.arrival - r.arrival});
                return;
            }
        }
    }
}

}  // namespace

int64_t jitterGapMs(int64_t spanMs, int n) { return std::max<int64_t>(kMinGapMs, kGapFactor * (spanMs / (n / 2))); }

ReceivedScan scanReceived(VRLReceivedUmsgRecord* rec, int n, int64_t gapMs, int serverRelays) {
    ReceivedScan s;
    for (int i = 0; i < n; ++i) {
        const VRLReceivedUmsgRecord& r = rec[i];
        if (i >= kFirstCountedRecord) {
            s.bytes += r.size;
            if (r.arrival - rec[i - 1].arrival > gapMs) {
                ++s.jitter;
                if (s.jitter > kJitterLogAbove)
                    VRL_LOGW("too many jitter count:%d. p:%d, u1 time:%lld, u0 time:%lld", s.jitter, i,
                             static_cast<long long>(r.arrival), static_cast<long long>(rec[i - 1].arrival));
            }
        }
        const int t = r.tid;
        s.maxTid = std::max(s.maxTid, t);
        s.counts[t] += 1;
        trackSequence(s, t, r.tseq);
        if (t < serverRelays) matchCopy(s, rec, i, n);
    }
    return s;
}

std::optional<int64_t> pairBandwidthKbps(const std::vector<PairSample>& samples) {
    if (samples.size() < 2) return std::nullopt;
    int64_t gapSum = 0;
    for (const auto& s : samples) gapSum += s.gapMs;
    // Samples with few bytes, long gaps (twice the mean) or gaps of a few ms
    // say nothing about the link.
    const int64_t M = 2 * gapSum / static_cast<int64_t>(samples.size());
    uint64_t V = 0;
    int64_t T = 0;
    size_t kept = 0;
    for (const auto& s : samples) {
        if (s.bytesBetween <= kSmallSampleBytes || s.gapMs >= M || (s.gapMs >= kTinyGapMin && s.gapMs <= kTinyGapMax))
            continue;
        V += s.bytesBetween;
        T += s.gapMs;
        ++kept;
    }
    // Nothing survived the filter (every pair arrived 0-10 ms apart on a
    // fast link): no estimate this round, as with too few samples.
    if (kept == 0) return std::nullopt;
    if (T <= 0) T = 1;
    const uint64_t raw = (V * 1000 / static_cast<uint64_t>(T)) / kBytesPerKbitMs;
    return static_cast<int64_t>(std::min<uint64_t>(raw, INT32_MAX));
}

int64_t smoothDownlinkKbps(int64_t raw, int64_t previous) {
    if (raw > previous) return (kRiseWeight * previous + std::min(raw, previous + kMaxRiseStep)) / (kRiseWeight + 1);
    return (raw + 2 * previous) / 3;
}

void fillPathCounts(const ReceivedScan& scan, int serverRelays, VRLMetrixDataDown& down) {
    for (int t = 0; t <= scan.maxTid; ++t) {
        const int span2 = 2 * static_cast<int16_t>(scan.highSeq[t] - scan.lowSeq[t]);
        int e = 0;
        const bool seen = !(scan.lowSeq[t] == 0 && scan.highSeq[t] == 0);
        // Server paths carry every message twice; the first one counts once more.
        if (seen && span2 > 0 && span2 <= INT16_MAX) e = span2 + (t < serverRelays ? 1 : 0);
        down.expected[t] = static_cast<int16_t>(e);
        down.received[t] = static_cast<int16_t>(scan.counts[t] - scan.duplicates[t]);
    }
}

LossFigures lossOf(const VRLMetrixDataDown& down, int maxTid) {
    LossFigures f;
    int64_t E = 0, R = 0;
    for (int t = 0; t <= maxTid; ++t) {
        E += down.expected[t];
        R += down.received[t];
    }
    f.expected = E == 0 ? 1 : E;
    f.received = R == 0 ? 1 : R;
    f.percent = (f.expected - f.received) * 100 / f.expected;
    return f;
}

int64_t downBandIndex(int64_t bytes, int64_t spanMs, const LossFigures& loss) {
    const int64_t w = spanMs == 0 ? 1 : spanMs;
    const int64_t rate = (bytes * 1000 / w) / static_cast<int64_t>(kBytesPerKbitMs);
    // The rate the sender sent at: what arrived scaled up by the loss.
    return std::clamp<int64_t>((loss.expected * rate / loss.received) / kBandKbps, 0, VRLMetrix::kBands - 1);
}

namespace {

struct SenderRecords {
    int count = 0;
    uint16_t pathCount[VRLMetrix::kPaths] = {};
    int64_t pathDelaySum[VRLMetrix::kPaths] = {};
    int64_t baseArrival = 0;
    uint16_t baseSentTime = 0;
};

}  // namespace

std::vector<SenderPathDelays> senderPathDelays(const VRLReceivedUmsgRecord* rec, int n, int maxTid,
                                               const std::array<int, VRLMetrix::kPaths>& counts) {
    std::map<int64_t, SenderRecords> senders;
    for (int i = 0; i < n; ++i) {
        const auto& r = rec[i];
        if (r.sentTime == 0) continue;
        auto it = senders.find(r.from);
        if (it == senders.end()) {
            it = senders.emplace(r.from, SenderRecords{}).first;
            it->second.baseArrival = r.arrival;
            it->second.baseSentTime = r.sentTime;
        }
        auto& F = it->second;
        F.count += 1;
        F.pathCount[r.tid] += 1;
        // Delay relative to the sender's first record; its 16-bit clock wraps.
        F.pathDelaySum[r.tid] += (r.arrival - F.baseArrival) - static_cast<int16_t>(r.sentTime - F.baseSentTime);
    }
    std::vector<SenderPathDelays> out;
    const size_t S = senders.size();
    for (const auto& [from, F] : senders) {
        if (F.count < kMinSenderRecords) continue;
        // With many senders, one with a small share of the records is skipped.
        if (S >= kManySenders && static_cast<size_t>(n) / (3 * S / 2) > static_cast<size_t>(F.count)) continue;
        int64_t delay[VRLMetrix::kPaths] = {};
        int64_t lowest = INT64_MAX;
        bool any = false;
        for (int t = 0; t <= maxTid; ++t) {
            if (F.pathCount[t] == 0) continue;
            delay[t] = F.pathDelaySum[t] / F.pathCount[t];
            lowest = std::min(lowest, delay[t]);
            any = true;
        }
        if (!any) continue;
        SenderPathDelays d;
        d.from = from;
        d.values.resize(static_cast<size_t>(maxTid) + 1);
        for (int t = 0; t <= maxTid; ++t) {
            if (F.pathCount[t] != 0) {
                d.values[t] = static_cast<int16_t>(std::min<int64_t>(delay[t] - lowest, INT16_MAX));
            } else {
                d.values[t] = counts[t] != 0 ? VRLMetrixDataRelayPerformance::kSilent
                                             : VRLMetrixDataRelayPerformance::kIdle;
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace metrix
}  // namespace vrl
