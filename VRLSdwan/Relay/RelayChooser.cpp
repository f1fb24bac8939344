/*
 * Draws a relay path at random in proportion to its weight, either among all registered candidates
 * or among up to three strong ones. selectBestPriorRelay draws from what selectBestRelays returns
 * and turns to selectPriorRelay when that is empty; both draws weigh paths through pathWeight.
 * Records and priorities are held by reference, so they must outlive the chooser and stay
 * unchanged during a call. A record's index has to equal its position in the records, because
 * pathWeight looks priorities up by index and selectBestRelays by position.
 */
#include "VRLSdwan/Relay/RelayChooser.h"

#include <algorithm>
#include <atomic>

#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// A peer path at this priority or above is scaled up by the spare bandwidth.
constexpr int kHighPriority = 61;
constexpr int kMarginForOwnRelay = 50;
constexpr int kOwnRelayBase = 30;
constexpr long long kServerBytesFloor = 40000;
constexpr long long kBytesPerStep = 1000;
constexpr int kHighPriorityDivisor = 80;
constexpr int kPercent = 100;

// Shared by all choosers of the process, hence atomic. Each message has its own counter, so a
// burst of one does not thin the other.
std::atomic<unsigned> gPriorZeroSumCount{0};
std::atomic<unsigned> gBestZeroSumCount{0};

bool thinned(std::atomic<unsigned>& counter) {
    // fetch_add returns the old count, so the first call logs, then the 51st, the 101st and so on.
    return counter.fetch_add(1) % RelayChooser::kZeroSumLogEvery == 0;
}

}  // namespace

int RelayChooser::candidateCount() const {
    // The cap at kMaxPaths keeps positions inside the cumulative arrays, the records' size keeps
    // them inside records_.
    return std::min({facts_.candidates, static_cast<int>(records_.size()), kMaxPaths});
}

int RelayChooser::priorityOf(int index) const {
    return index >= 0 && index < kMaxPaths ? priorities_[static_cast<size_t>(index)] : 0;
}

std::shared_ptr<VRLRelayDetail> RelayChooser::first() const { return records_.empty() ? nullptr : records_[0]; }

// A peer path whose member is gone weighs its bare priority, like a server path. Integer division
// rounds down, so a small weight can vanish: ratio 1 at priority 60 gives 60 / 100 = 0.
int RelayChooser::pathWeight(const std::shared_ptr<VRLRelayDetail>& r) const {
    const int c = priorityOf(r->index);
    if (!r->isP2pRelay) return c;
    const auto m = r->participant();
    if (!m) return c;
    int ratio = m->relayRatio.load();
    if (c < kHighPriority) return ratio * c / kPercent;
    // Priority 90 turns a ratio of 50 into (90 - 30) * 50 / 30 = 100.
    if (m->uid.load() == facts_.ownUid && facts_.marginRatio > kMarginForOwnRelay)
        ratio = (c - kOwnRelayBase) * ratio / kOwnRelayBase;
    // Unknown traffic, -1, does not pass this test. With 70000 bytes, priority 80 and a ratio of
    // 50 at this point, f is 30, below the cap of 2 * 80 - 80 = 80, so the ratio becomes 50 + 15 =
    // 65.
    if (facts_.serverOnlyBytes > kServerBytesFloor) {
        const int f = static_cast<int>((facts_.serverOnlyBytes - kServerBytesFloor) / kBytesPerStep);
        ratio = ratio + ratio * std::min(f, 2 * c - kHighPriorityDivisor) / kPercent;
    }
    return ratio * c / kHighPriorityDivisor;
}

// Weights 30, 0 and 70 give running sums 30, 30 and 100: a draw of 0 to 29 takes the first path,
// 30 to 99 the third. The result can be null, and when no path is registered it is the first
// record as it stands.
std::shared_ptr<VRLRelayDetail> RelayChooser::selectPriorRelay() const {
    const int n = candidateCount();
    if (n <= 0) return first();
    std::array<int, kMaxPaths> cumulative{};
    int sum = 0, registeredCount = 0;
    for (int i = 0; i < n; ++i) {
        const auto& r = records_[static_cast<size_t>(i)];
        if (!r || !r->isTurnRegistered()) continue;
        sum += std::max(0, pathWeight(r));
        cumulative[static_cast<size_t>(i)] = sum;
        ++registeredCount;
    }
    if (registeredCount == 0) return first();
    if (sum <= 0) {
        if (thinned(gPriorZeroSumCount)) {
            const auto& w = cumulative;
            VRL_LOGE("sump should not be 0. but 0. sum array:%d,%d,%d,%d, %d,%d,%d,%d, %d,%d,%d,%d, %d,%d,%d,%d. rc:%d",
                     w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14],
                     w[15], n);
        }
        return nullptr;
    }
    const int x = static_cast<int>(vrl::Random::fastRandom() % static_cast<uint32_t>(sum));
    std::shared_ptr<VRLRelayDetail> last;
    for (int i = 0; i < n; ++i) {
        const auto& r = records_[static_cast<size_t>(i)];
        if (!r || !r->isTurnRegistered()) continue;
        last = r;
        if (cumulative[static_cast<size_t>(i)] > x) return r;
    }
    // x is below sum, so this is reached only when registrations changed after the sums were
    // built.
    return last ? last : first();
}

std::vector<std::shared_ptr<VRLRelayDetail>> RelayChooser::selectBestRelays() const {
    const int n = candidateCount();
    std::array<int, kBestSlots> slot{0, 1, 2};
    auto registeredAt = [&](int index) {
        return index < n && records_[static_cast<size_t>(index)] &&
               records_[static_cast<size_t>(index)]->isTurnRegistered();
    };
    for (int i = kBestSlots; i < n; ++i) {
        int challenged;
        if (!registeredAt(slot[0])) {
            challenged = 0;
        } else if (!registeredAt(slot[1])) {
            challenged = 1;
        } else if (!registeredAt(slot[2])) {
            challenged = 2;
        } else {
            // Both comparisons are strict, so on equal priorities the earlier slot is challenged.
            // Slots at 40, 70 and 50 challenge the 40.
            challenged = priorityOf(slot[1]) < priorityOf(slot[0]) ? 1 : 0;
            if (priorityOf(slot[2]) < priorityOf(slot[static_cast<size_t>(challenged)])) challenged = 2;
        }
        const int held = slot[static_cast<size_t>(challenged)];
        if (priorityOf(i) > priorityOf(held) || !registeredAt(held)) slot[static_cast<size_t>(challenged)] = i;
    }
    int best = 0;
    for (int s : slot)
        if (s < n) best = std::max(best, priorityOf(s));
    // Exactly half is not enough: a best of 90 leaves out 45 and keeps 46. A best of 0 lets
    // nothing pass, and the result is empty.
    const int threshold = best / 2;
    std::vector<std::shared_ptr<VRLRelayDetail>> out;
    for (int s : slot)
        if (registeredAt(s) && priorityOf(s) > threshold) out.push_back(records_[static_cast<size_t>(s)]);
    return out;
}

std::shared_ptr<VRLRelayDetail> RelayChooser::selectBestPriorRelay() const {
    const auto best = selectBestRelays();
    if (best.empty()) return selectPriorRelay();
    std::array<int, kBestSlots> cumulative{};
    int sum = 0;
    for (size_t i = 0; i < best.size(); ++i) {
        sum += std::max(0, pathWeight(best[i]));
        cumulative[i] = sum;
    }
    if (sum <= 0) {
        if (thinned(gBestZeroSumCount)) {
            auto addr = [&](size_t i) { return i < best.size() ? best[i]->address->c_str() : "-"; };
            auto idx = [&](size_t i) { return i < best.size() ? static_cast<int>(best[i]->index) : 0; };
            VRL_LOGE("sump should not be 0. but 0. sum array:%d,%d,%d,%d, bestNumber:%d. best:%s,%s,%s. %d,%d,%d",
                     cumulative[0], cumulative[1], cumulative[2], 0, static_cast<int>(best.size()), addr(0), addr(1),
                     addr(2), idx(0), idx(1), idx(2));
        }
        return nullptr;
    }
    const int x = static_cast<int>(vrl::Random::fastRandom() % static_cast<uint32_t>(sum));
    std::shared_ptr<VRLRelayDetail> last;
    for (size_t i = 0; i < best.size(); ++i) {
        // Checked again because a registration may have been lost since the selection; if all
        // were, the draw starts over among all candidates.
        if (!best[i]->isTurnRegistered()) continue;
        last = best[i];
        if (cumulative[i] > x) return best[i];
    }
    return last ? last : selectPriorRelay();
}
