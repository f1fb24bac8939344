/*
 * Keeps the recent measurement reports of one member in bounded queues and works out bandwidth,
 * loss, delay and jitter from them on request. The report methods append at the back; the readers
 * walk back from the newest entry and stop at the first one outside their time window, so entries
 * must arrive in time order. One lock guards the queues, the last layout and the view built from
 * it, and it must be re-entrant because readers call one another while holding it. Layout changes
 * become events, delivered only after that lock is released. Bandwidth, loss and RTT readers
 * answer -1 when nothing usable is in range.
 */
#include "VRLSdwan/Metrix/VRLMetrixMember.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {
constexpr int64_t kDownFreshMs = 9999;
// A downlink report's bandwidth when its member had no estimate that round.
constexpr int kNoEstimate = -1;
constexpr int64_t kRealDownFreshMs = 7999;
constexpr int64_t kJitterBandMs = 9999;   // four bands of 10 s
constexpr int kJitterBands = 4;
constexpr int kJitterWeights[kJitterBands] = {8, 4, 2, 1};
constexpr int kJitterDivisor = 24;
constexpr int kDampBase = 400;            // kbit/s below which no damping applies
constexpr double kDampPerJitter = 0.85;
constexpr int kDampMaxJitter = 8;
constexpr int64_t kLossFirstWindowMs = 10000;
constexpr int64_t kLossLaterWindowMs = 1499;
constexpr int64_t kLossOfPathWindowMs = 4999;
constexpr int kFewMessages = 5;           // below this a path loss is scaled down
constexpr int kUpSamplesMax = 21;
constexpr int64_t kUpFreshMs = 4000;
// One second above the age limit, so an accepted sample keeps a freshness of at least 1000 and
// bandwidthUp does not give it a zero weight.
constexpr int64_t kUpFreshnessBase = 5000;
constexpr int kUpMinReceived = 30;
constexpr int kUpCountOffset = 20;
constexpr uint32_t kUpBandwidthCap = 20000;
constexpr int64_t kUpLossWindowMs = 8000;
constexpr int64_t kUpRecentWindowMs = 1000;
constexpr int64_t kUpRecentLaterMs = 499;
constexpr int64_t kRelayPerfWindowMs = 12000;
constexpr int kPerfMeasuredMax = 999;
constexpr int kPerfSilentPenaltyDiv = 50;
constexpr int kPerfIdlePenaltyDiv = 25;
constexpr int64_t kRelayRttWindowMs = 5000;
constexpr int64_t kRttItemFreshMs = 4999;
constexpr int kRttStaleLogEvery = 40;
constexpr int kAvgRttTerms = 3;
constexpr int64_t kNackSecondMs = 1000;
constexpr int64_t kNackFiveSecondsMs = 5000;
constexpr uint32_t kDownNullLogOneIn = 25;
constexpr int64_t kNetworkInfoFreshMs = 89999;
constexpr uint64_t kHashMod = 1ull << 48;
constexpr uint64_t kHashMul = 33;
constexpr int kDecoderPairs = 8;
constexpr int kUidPrintModulo = 10000;

constexpr const char* kLayoutPrintKey = "metrix_print_layout_info";

// Read from the configuration once per process, on first use, so a later edit of the file has no
// effect until a restart. 0 when the file cannot be loaded.
int layoutPrintCount() {
    static const int fromConfig = [] {
        OXDebugConfig config(OXDebugConfig::kFileName);
        return config.Load() ? config.getInt(kLayoutPrintKey) : 0;
    }();
    return fromConfig;
}
std::atomic<int> gStaleRttCount{0};

// Shrinks only the part above 400, by 0.85 per jitter step up to eight steps. 1000 with jitter 2
// gives 600 * 0.7225 + 400 = 833. Values up to 400, the -1 of a missing figure included, pass
// unchanged.
int damp(int b, int jitter) {
    if (b <= kDampBase) return b;
    const int j = std::clamp(jitter, 0, kDampMaxJitter);
    return static_cast<int>((b - kDampBase) * std::pow(kDampPerJitter, j) + kDampBase);
}

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

uint64_t sx(int64_t v) { return static_cast<uint64_t>(v); }
}  // namespace

VRLMetrixMember::VRLMetrixMember() = default;
VRLMetrixMember::~VRLMetrixMember() = default;

std::shared_ptr<VRLMetrixMember> VRLMetrixMember::init() { return std::make_shared<VRLMetrixMember>(); }

// The caller must hold mutex_. Drops from the front, so the oldest entries go first and the back
// stays the newest.
template <typename T>
void VRLMetrixMember::appendBounded(std::deque<std::shared_ptr<T>>& q, std::shared_ptr<T> item, size_t limit) {
    q.push_back(std::move(item));
    while (q.size() > limit) q.pop_front();
}

void VRLMetrixMember::setDelegate(std::weak_ptr<VRLMetrixDelegate> d) {
    NLock lk(mutex_);
    delegate_ = std::move(d);
}

// Hands out a strong reference, so the receiver cannot vanish during the call that follows. Null
// once it is gone.
std::shared_ptr<VRLMetrixDelegate> VRLMetrixMember::delegate() const {
    NLock lk(mutex_);
    return delegate_.lock();
}

// Ignores a report equal to the newest one in these three fields, since getHitchhikeDataOfLength
// may send the last report again and its jitter and loss would count twice. The stored entry keeps
// its own timestamp, so a repeat does not make it look fresher.
void VRLMetrixMember::reportDataDown(std::shared_ptr<VRLMetrixDataDown> item) {
    if (!item) return;
    NLock lk(mutex_);
    if (!dataDowns_.empty()) {
        const auto& last = dataDowns_.back();
        if (last->bytes == item->bytes && last->duration == item->duration && last->bandwidth == item->bandwidth) return;
    }
    appendBounded(dataDowns_, std::move(item), kMaxDowns);
}

void VRLMetrixMember::reportDataUp(std::shared_ptr<VRLMetrixDataUp> item) {
    if (!item) return;
    NLock lk(mutex_);
    appendBounded(dataUps_, std::move(item), kMaxUps);
}

void VRLMetrixMember::reportDataRTT(std::shared_ptr<VRLMetrixDataRTT> item) {
    if (!item) return;
    NLock lk(mutex_);
    appendBounded(dataRTTs_, std::move(item), kMaxRTTs);
}

void VRLMetrixMember::reportDataRelayPerformance(std::shared_ptr<VRLMetrixDataRelayPerformance> item) {
    if (!item) return;
    NLock lk(mutex_);
    appendBounded(dataRelayPerformances_, std::move(item), kMaxRelayPerformances);
}

void VRLMetrixMember::reportDataNack(std::shared_ptr<VRLMetrixDataNack> item) {
    if (!item) return;
    NLock lk(mutex_);
    appendBounded(dataNacks_, std::move(item), kMaxNacks);
}

// Only returns the events; the caller delivers them once no lock is held. The first layout yields
// both the camera and the microphone state, later ones just the changes: camera off with the same
// mute state gives one event.
VRLMetrixMember::Events VRLMetrixMember::storeDataUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout) {
    Events events;
    if (!layout) return events;
    std::shared_ptr<VRLMetrixDataUILayout> previous;
    {
        NLock lk(mutex_);
        // Built from the old layout; left in place, refreshLastMemberUIOfMe would keep returning
        // it.
        uiOfMe_.reset();
        previous = lastLayout_;
        lastLayout_ = layout;
        if (!delegate_.lock()) return events;
    }
    // The lock is not needed from here on: a stored layout is replaced by a changed copy, not
    // edited in place.
    const bool cam = layout->isCameraOn();
    const bool muted = layout->isMuted();
    if (previous) {
        if (cam != previous->isCameraOn()) events.push_back(cam ? VRLDeviceStatusEventCameraOn : VRLDeviceStatusEventCameraOff);
        if (muted != previous->isMuted()) events.push_back(muted ? VRLDeviceStatusEventMicMuted : VRLDeviceStatusEventMicOpen);
    } else {
        events.push_back(cam ? VRLDeviceStatusEventCameraOn : VRLDeviceStatusEventCameraOff);
        events.push_back(muted ? VRLDeviceStatusEventMicMuted : VRLDeviceStatusEventMicOpen);
    }
    return events;
}

void VRLMetrixMember::reportDataUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout) {
    const Events events = storeDataUILayout(std::move(layout));
    if (events.empty()) return;
    const auto d = delegate();
    if (!d) return;
    for (auto e : events) d->onEvent(e, uid());
}

void VRLMetrixMember::reportDataUILayoutExtra(const shared_const_buffer& item) {
    NLock lk(mutex_);
    if (!lastLayout_) {
        VRL_LOGE("should not happen: uilayout extra should be followed by UIlayout. %lld.", uid());
        return;
    }
    // A copy, so readers holding the previous layout never see it change.
    auto updated = std::make_shared<VRLMetrixDataUILayout>(*lastLayout_);
    updated->initExtra(item);
    lastLayout_ = updated;
    uiOfMe_.reset();
}

void VRLMetrixMember::reportNetworkInfo(std::shared_ptr<VRLMetrixDataNetworkInfo> item) {
    NLock lk(mutex_);
    lastNetworkInfo_ = std::move(item);
}

std::shared_ptr<VRLMetrixDataNetworkInfo> VRLMetrixMember::getNetworkInfo() const {
    NLock lk(mutex_);
    return lastNetworkInfo_;
}

std::shared_ptr<VRLMetrixDataUILayout> VRLMetrixMember::lastUILayout() const {
    NLock lk(mutex_);
    return lastLayout_;
}

void VRLMetrixMember::reportHitchHike(int bytes, int space) {
    hitchhikeBytes_.fetch_add(bytes, std::memory_order_relaxed);
    hitchhikeSpace_.fetch_add(space, std::memory_order_relaxed);
}

// Reads and clears in one atomic step, so bytes added by another thread meanwhile are kept for the
// next call. description clears the same counters, so a total goes to whichever reader comes
// first.
int VRLMetrixMember::getHitchHike() { return hitchhikeBytes_.exchange(0); }
int VRLMetrixMember::getHitchHikeSpace() { return hitchhikeSpace_.exchange(0); }

// Sums jitter in four bands of 10 s and weights them 8, 4, 2 and 1, newest first. Jitter 3 at an
// age of 5 s and 6 at 12 s give (8 * 3 + 4 * 6) / 24 = 2. No entries give 0.
int VRLMetrixMember::jitterCount() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::serverMs();
    int64_t sums[kJitterBands] = {0, 0, 0, 0};
    for (auto it = dataDowns_.rbegin(); it != dataDowns_.rend(); ++it) {
        if (!*it) {
            VRL_LOGE("should not happen: null dataDown in dataDowns. memberMetrix of %lld", uid());
            continue;
        }
        const int64_t age = now - (*it)->timestamp;
        if (age > kJitterBandMs * kJitterBands + kJitterBands - 1) break;
        // The lower bound matters for an entry stamped well ahead of the clock, whose negative age
        // would index before the array.
        const int64_t band = std::clamp<int64_t>(age / (kJitterBandMs + 1), 0, kJitterBands - 1);
        sums[band] += (*it)->jitter;
    }
    int64_t total = 0;
    for (int i = 0; i < kJitterBands; ++i) total += kJitterWeights[i] * sums[i];
    return static_cast<int>(total / kJitterDivisor);
}

int VRLMetrixMember::bandwidthDown() {
    NLock lk(mutex_);
    const int j = jitterCount();
    const int64_t now = vrl::KitClock::serverMs();
    // A report of -1 says the member could not measure this round (its pairs
    // all arrived too close together on a fast link), not that its downlink is
    // gone: the freshest report that carries a figure stands. Taking the -1 as
    // the answer made the sender treat a watching member as absent and drop
    // its video to the idle rate every other round.
    for (auto it = dataDowns_.rbegin(); it != dataDowns_.rend(); ++it) {
        if (now - (*it)->timestamp > kDownFreshMs) break;
        if ((*it)->bandwidth != kNoEstimate) return damp((*it)->bandwidth, j);
    }
    if (vrl::Random::chance(1, kDownNullLogOneIn)) {
        if (!dataDowns_.empty())
            VRL_LOGW("bandwidthDown, dataDowns is null: %s, dataDown->timestamp: %lld, timestamp_now: %lld. user:%lld (1/25)",
                     "NO", static_cast<long long>(dataDowns_.back()->timestamp), static_cast<long long>(now), uid());
        else
            VRL_LOGW("bandwidthDown, dataDowns is nullptr. user:%lld (1/25)", uid());
    }
    return -1;
}

// Measured rate from the newest report alone: bytes * 8 over milliseconds is kbit/s, so 250000
// bytes in 1000 ms give 2000. The answer is -1 when that report is older than 7999 ms.
int VRLMetrixMember::realBandwidthDown() {
    NLock lk(mutex_);
    if (dataDowns_.empty() || vrl::KitClock::serverMs() - dataDowns_.back()->timestamp > kRealDownFreshMs) return -1;
    const auto& d = dataDowns_.back();
    // A zero window counts as 1 ms; the stored item is shared and stays as received.
    const int64_t duration = d->duration == 0 ? 1 : d->duration;
    return clampInt(static_cast<int64_t>(d->bytes) * 8 / duration);
}

int VRLMetrixMember::lossRateDown() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::serverMs();
    int64_t e = 0, r = 0;
    for (auto it = dataDowns_.rbegin(); it != dataDowns_.rend(); ++it) {
        const int64_t age = now - (*it)->timestamp;
        // Reaches back 10 s to find a first count, then only 1499 ms. If the newest counted report
        // is 6 s old, the next older one already ends the loop and the result rests on one report.
        if (age > (e == 0 ? kLossFirstWindowMs : kLossLaterWindowMs)) break;
        // received is read by the index of expected, so each report must carry at least as many
        // received entries.
        for (size_t i = 0; i < (*it)->expected.size(); ++i) {
            e += (*it)->expected[i];
            r += (*it)->received[i];
        }
    }
    if (e < 1) return -1;
    const int64_t loss = std::max<int64_t>(0, (e - r) * 100 / e);
    const int64_t b = dataDowns_.back()->bandwidth;
    // Caps the loss by the newest bandwidth: 200 allows 20, 300 allows 30, 1300 allows 70, and
    // from 2050 on the cap is 100 or more and cuts nothing.
    const int64_t cap = b <= 299 ? b / 10 : (b - 300) / 25 + 30;
    return clampInt(std::min(loss, cap));
}

int VRLMetrixMember::lossRateDownOfRelay(unsigned char path) {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::serverMs();
    int64_t e = 0, r = 0;
    for (auto it = dataDowns_.rbegin(); it != dataDowns_.rend(); ++it) {
        // A report without this path ends the search; older ones are not tried.
        if (now - (*it)->timestamp > kLossOfPathWindowMs || (*it)->expected.size() <= path) break;
        e += (*it)->expected[path];
        r += (*it)->received[path];
    }
    if (e <= 0) return -1;
    int64_t loss = std::max<int64_t>(0, (e - r) * 100 / e);
    // Softens a figure that rests on few messages: one lost of two is 50, divided by 4 gives 12.
    // At five messages the divisor is 1.
    if (e <= kFewMessages) loss /= (kFewMessages + 1 - e);
    return clampInt(loss);
}

// Averages recent uplink samples after dropping the highest quarter, then damps the mean by
// jitter. Samples marked viaPeerPath, without a bandwidth or with fewer than 30 received are left
// out, and at most the 21 newest of the others are used.
int VRLMetrixMember::bandwidthUp() {
    NLock lk(mutex_);
    const int j = jitterCount();
    const int64_t now = vrl::KitClock::serverMs();
    struct Sample {
        int64_t bandwidth, count, freshness;
    };
    std::vector<Sample> samples;
    for (auto it = dataUps_.rbegin(); it != dataUps_.rend() && samples.size() < kUpSamplesMax; ++it) {
        const auto& u = *it;
        if (u->viaPeerPath) continue;
        const int64_t age = now - u->timestamp;
        if (age > kUpFreshMs) break;
        if (u->bandwidth == 0 || u->received < kUpMinReceived) continue;
        samples.push_back({std::min(u->bandwidth, kUpBandwidthCap), u->received - kUpCountOffset, kUpFreshnessBase - age});
    }
    if (samples.empty()) return -1;
    size_t skip = 0;
    if (samples.size() >= 4) {
        skip = samples.size() / 4;
        // Only the skipped front part needs order; the rest is summed, where order does not
        // matter. Eight samples drop two, three drop none.
        std::partial_sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end(),
                          [](const Sample& a, const Sample& b) { return a.bandwidth > b.bandwidth; });
    }
    int64_t s = 0, w = 0;
    for (size_t i = skip; i < samples.size(); ++i) {
        // Whole seconds of freshness times the offset count: 50 received at an age of 500 ms weigh
        // 4 * 30 = 120, at 3500 ms only 1 * 30 = 30.
        const int64_t weight = (samples[i].freshness / 1000) * samples[i].count;
        s += weight * samples[i].bandwidth;
        w += weight;
    }
    if (w <= 0) return -1;
    return damp(clampInt(s / w), j);
}

// Shared by the three uplink loss readers. A pathFilter of -1 takes every path, otherwise just
// that tid counts. The first window applies until a count is found, the later one from then on.
int VRLMetrixMember::uplinkLoss(int64_t firstWindow, int64_t laterWindow, int pathFilter) {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::serverMs();
    int64_t e = 0, r = 0;
    for (auto it = dataUps_.rbegin(); it != dataUps_.rend(); ++it) {
        if (now - (*it)->timestamp > (e == 0 ? firstWindow : laterWindow)) break;
        if (pathFilter >= 0 && (*it)->tid != pathFilter) continue;
        e += (*it)->expected;
        r += (*it)->received;
    }
    if (e <= 0) return -1;
    const int64_t loss = (e - r) * 100 / e;
    // Adds one to the whole percentage: 190 received of 200 is 5 and becomes 6, equal counts
    // become 1, and a total loss becomes 101.
    int64_t result = loss < 0 ? 0 : loss + 1;
    if (pathFilter >= 0 && e <= kFewMessages) result /= (kFewMessages + 1 - e);
    return clampInt(result);
}

int VRLMetrixMember::lossRateUp() { return uplinkLoss(kUpLossWindowMs, kLossLaterWindowMs, -1); }
int VRLMetrixMember::lossRateUpRecent() { return uplinkLoss(kUpRecentWindowMs, kUpRecentLaterMs, -1); }
int VRLMetrixMember::lossRateUpOfRelay(unsigned char path) {
    return uplinkLoss(kLossFirstWindowMs, kLossLaterWindowMs, path);
}

// Starts from the newest report; older ones within 12 s only fill paths still silent or idle.
// nullopt when there is no report or the newest is already too old.
std::optional<VRLMetrixMember::PathDelays> VRLMetrixMember::relayPerformance() {
    NLock lk(mutex_);
    if (dataRelayPerformances_.empty()) return std::nullopt;
    const int64_t now = vrl::KitClock::serverMs();
    PathDelays out;
    bool first = true;
    for (auto it = dataRelayPerformances_.rbegin(); it != dataRelayPerformances_.rend(); ++it) {
        const int64_t age = now - (*it)->timestamp;
        if (age > kRelayPerfWindowMs) break;
        const auto& v = (*it)->values;
        const int n = std::min<int>(static_cast<int>(v.size()), kPaths);
        if (first) {
            out.fill(VRLMetrixDataRelayPerformance::kIdle);
            for (int i = 0; i < n; ++i) out[i] = v[i];
            first = false;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int older = v[i];
            if (out[i] == VRLMetrixDataRelayPerformance::kSilent) {
                // The penalty grows with age: 120 measured 5 s ago fills a silent path as 120 +
                // 100 = 220 and an idle one, below, as 120 + 200 = 320.
                if (older <= kPerfMeasuredMax) out[i] = clampInt(older + age / kPerfSilentPenaltyDiv);
            } else if (out[i] == VRLMetrixDataRelayPerformance::kIdle) {
                if (older == VRLMetrixDataRelayPerformance::kSilent)
                    out[i] = VRLMetrixDataRelayPerformance::kSilent;
                else if (older <= kPerfMeasuredMax)
                    out[i] = clampInt(older + age / kPerfIdlePenaltyDiv);
            }
        }
    }
    if (first) return std::nullopt;
    return out;
}

VRLMetrixMember::PathRTTs VRLMetrixMember::relayRTT() {
    NLock lk(mutex_);
    PathRTTs out;
    out.fill(-1);
    const int64_t now = vrl::KitClock::serverMs();
    for (auto it = dataUps_.rbegin(); it != dataUps_.rend(); ++it) {
        const auto& u = *it;
        if (u->viaPeerPath) continue;
        if (now - u->timestamp > kRelayRttWindowMs) break;
        // The walk starts at the newest, so the first value found for a path stays. The tid check
        // keeps a larger id from writing outside the array.
        if (u->tid < kPaths && out[u->tid] == -1 && u->rtt != -1) out[u->tid] = u->rtt;
    }
    return out;
}

// Takes all paths from the newest RTT item; gaps are not filled from older items, unlike in
// relayRTT.
VRLMetrixMember::PathRTTs VRLMetrixMember::RTT() {
    NLock lk(mutex_);
    PathRTTs out;
    out.fill(-1);
    if (dataRTTs_.empty()) return out;
    const auto& item = dataRTTs_.back();
    const int64_t now = vrl::KitClock::serverMs();
    if (now - item->timestamp > kRttItemFreshMs) {
        if (gStaleRttCount.fetch_add(1) % kRttStaleLogEvery == 0)
            VRL_LOGI("(1/40) drop user %lld rtt because too old. time:%lld, now:%lld\n", uid(),
                     static_cast<long long>(item->timestamp), static_cast<long long>(now));
        return out;
    }
    const size_t n = std::min<size_t>(item->rtts.size(), kPaths);
    for (size_t i = 0; i < n; ++i) out[i] = item->rtts[i];
    return out;
}

// Mean of the three lowest known RTTs, or of fewer if fewer are known: 40, 55, 70 and 300 give 55.
int VRLMetrixMember::avgRTT() {
    const PathRTTs all = RTT();
    std::vector<int> values;
    for (int16_t v : all)
        if (v != -1) values.push_back(v);
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t k = std::min<size_t>(values.size(), kAvgRttTerms);
    int64_t sum = 0;
    for (size_t i = 0; i < k; ++i) sum += values[i];
    return static_cast<int>(sum / static_cast<int64_t>(k));
}

int VRLMetrixMember::askForNackLastSecond() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::serverMs();
    int n = 0;
    for (auto it = dataNacks_.rbegin(); it != dataNacks_.rend() && now - (*it)->timestamp <= kNackSecondMs; ++it)
        if ((*it)->kind == VRLMetrixDataNack::kAskedByMe) ++n;
    return n;
}

int VRLMetrixMember::receivedNackLastFiveSecond() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::serverMs();
    int n = 0;
    for (auto it = dataNacks_.rbegin(); it != dataNacks_.rend() && now - (*it)->timestamp <= kNackFiveSecondsMs; ++it)
        if ((*it)->kind == VRLMetrixDataNack::kAskedOfMe) ++n;
    return n;
}

int VRLMetrixMember::receivedNackLastSecondWithBytesReply(int& bytes) {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::serverMs();
    int n = 0;
    int64_t sum = 0;
    for (auto it = dataNacks_.rbegin(); it != dataNacks_.rend() && now - (*it)->timestamp <= kNackSecondMs; ++it) {
        if ((*it)->kind != VRLMetrixDataNack::kAskedOfMe) continue;
        ++n;
        sum += (*it)->bytesAnswered;
    }
    bytes = clampInt(sum);
    return n;
}

// Decides whether a view counts as changed, so a new field of the info must be mixed in here
// before it can trigger an event. The arithmetic is unsigned, so overflow simply wraps.
uint64_t VRLMetrixMember::uiOfMeHashOf(const OXMemberUIOfMeInfo& i) const {
    uint64_t h = sx(i.screenWidth) * sx(i.screenHeight);
    h = (h * kHashMul + i.memberCount) % kHashMod;
    h = h * kHashMul + i.streamType + sx(i.x) + sx(i.y);
    h = (h * kHashMul + sx(i.width) + sx(i.height)) % kHashMod;
    h = h * kHashMul + (i.viewerShowsSelf ? 1 : 0);
    for (int k = 0; k < kDecoderPairs; ++k) {
        const auto& e = i.decoderCapacity.entries[k];
        // Goes through uint32_t first, or a negative codec would fill the upper half with ones and
        // hide the capability.
        const uint64_t pair = static_cast<uint32_t>(e.codec) | (static_cast<uint64_t>(static_cast<uint32_t>(e.capability)) << 32);
        h = h * kHashMul + pair;
        if (k == 1 || k == 4 || k == 7) h %= kHashMod;
    }
    return h * kHashMul + sx(i.decoderCapacity.value);
}

// Returns the cached view if there is one, whatever myUid is; the id and uiBigViewShare are read
// only on a rebuild. The change is passed out in a flag for the caller to raise, as the lock is
// still held here.
std::shared_ptr<OXMemberUIOfMeInfo> VRLMetrixMember::refreshLastMemberUIOfMe(long long myUid, bool& changed) {
    changed = false;
    NLock lk(mutex_);
    if (uiOfMe_) return uiOfMe_;
    if (!lastLayout_) return nullptr;
    auto info = std::make_shared<OXMemberUIOfMeInfo>();
    lastLayout_->refreshOXMemberUITotalInfo(*info, uid());
    lastLayout_->refreshOXMemberUIOfMeInfo(*info, myUid);
    info->bigViewShare = uiBigViewShare.load();
    if (lastLayout_->decoderCapacity) info->decoderCapacity = *lastLayout_->decoderCapacity;
    uiOfMe_ = info;
    const uint64_t h = uiOfMeHashOf(*info);
    if (h != uiOfMeHash_) {
        uiOfMeHash_ = h;
        if (delegate_.lock())
            changed = true;
        else
            uiOfMeHash_ = 0;  // report the change once a delegate is there
    }
    return info;
}

// The refresh has released its lock when onEvent runs, so the receiver may call back into this
// member.
std::shared_ptr<OXMemberUIOfMeInfo> VRLMetrixMember::getOrRefreshLastMemberUIOfMe(long long myUid) {
    bool changed = false;
    auto info = refreshLastMemberUIOfMe(myUid, changed);
    if (changed) {
        if (auto d = delegate()) d->onEvent(VRLDeviceStatusEventUIOfMeChanged, uid());
    }
    return info;
}

std::string VRLMetrixMember::layoutDesc(int count) const {
    NLock lk(mutex_);
    if (count <= 0 || !lastLayout_) return std::string();
    char buf[128];
    std::snprintf(buf, sizeof buf, "f:%u %d*%d ", static_cast<unsigned>(lastLayout_->flags), lastLayout_->screenWidth,
                  lastLayout_->screenHeight);
    std::string s = "\t        ";
    s += buf;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), lastLayout_->members.size());
    for (size_t i = 0; i < n; ++i) {
        const auto& m = lastLayout_->members[i];
        std::snprintf(buf, sizeof buf, "%lld(%d,%d %d*%d) ", static_cast<long long>(m.uid % kUidPrintModulo), m.x, m.y,
                      m.width, m.height);
        s += buf;
    }
    return s;
}

// Does more than build text: it refreshes networkInfo_, which networkInfo hands out, and clears
// the hitchhike counters. The lock is held throughout, so the figures come from one state of the
// queues.
std::string VRLMetrixMember::description(int layoutCount) {
    NLock lk(mutex_);
    const int bDown = bandwidthDown();
    const int lDown = lossRateDown();
    const auto perf = relayPerformance();
    const PathRTTs rtt = RTT();
    const int bUp = bandwidthUp();
    const int lUp = lossRateUp();
    const int avg = avgRTT();
    const int jitter = jitterCount();
    networkInfo_.avgRTT = avg;
    networkInfo_.bandwidthDown = bDown;
    networkInfo_.bandwidthUp = bUp;
    networkInfo_.lossRateUp = lUp;
    networkInfo_.lossRateDown = lDown;

    std::string s;
    char buf[512];
    if (bDown != -1) {
        // The line prints fourteen paths and the RTT line eight, so kPaths must be at least 14.
        if (perf) {
            const auto& p = *perf;
            std::snprintf(buf, sizeof buf,
                          "下行带宽:%dkbps, 下行丢包 : %d, 抖动次数 : %d, Relay : %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
                          bDown, lDown, jitter, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                          p[12], p[13]);
        } else {
            std::snprintf(buf, sizeof buf, "下行带宽:%dkbps, 下行丢包:%d, 抖动次数:%d", bDown, lDown, jitter);
        }
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "    RTT(%d):%d %d %d %d %d %d %d %d", avg, rtt[0], rtt[1], rtt[2], rtt[3], rtt[4],
                  rtt[5], rtt[6], rtt[7]);
    s += buf;
    const auto ni = lastNetworkInfo_;
    if (bUp != -1 || lUp != -1) {
        std::snprintf(buf, sizeof buf, "    上行带宽:%dkbps, 上行丢包:%d", bUp, lUp);
        s += buf;
        if (ni) {
            networkInfo_.score = static_cast<int8_t>(ni->score);
            networkInfo_.jitterBufferLoss = static_cast<int8_t>(ni->jitterBufferLoss);
        }
    } else if (ni && vrl::KitClock::serverMs() - ni->timestamp <= kNetworkInfoFreshMs) {
        // No uplink figure exists here, so the member's own network info stands in if it is at
        // most 89999 ms old. The cast makes the byte signed: 255 becomes -1.
        const int score = static_cast<int8_t>(ni->score);
        const int loss = static_cast<int8_t>(ni->lossRateUp);
        std::snprintf(buf, sizeof buf, "    上行带宽:%dkbps, 上行丢包:%d, score:%d", ni->bandwidthUp, loss, score);
        s += buf;
        networkInfo_.bandwidthUp = ni->bandwidthUp;
        networkInfo_.lossRateUp = loss;
        networkInfo_.score = score;
        networkInfo_.jitterBufferLoss = static_cast<int8_t>(ni->jitterBufferLoss);
    }
    const int hb = hitchhikeBytes_.load(), hs = hitchhikeSpace_.load();
    if (hb != 0 || hs != 0) {
        std::snprintf(buf, sizeof buf, "    Hitchhike:%d/%d", hb, hs);
        s += buf;
        hitchhikeBytes_.store(0);
        hitchhikeSpace_.store(0);
    }
    const int printCount = layoutPrintCount();
    if (layoutCount > 0 || printCount > 0) s += layoutDesc(std::max(printCount, layoutCount));
    return s;
}

// A copy, so later updates do not change what the caller holds. It shows the figures stored by the
// last description call.
std::shared_ptr<VRLNetworkInfo> VRLMetrixMember::networkInfo() const {
    NLock lk(mutex_);
    return std::make_shared<VRLNetworkInfo>(networkInfo_);
}
