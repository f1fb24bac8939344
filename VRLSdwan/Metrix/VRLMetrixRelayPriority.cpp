// Relay priority suggestion: one weight per path from what every member
// reports about loss and delay on it.
#include <algorithm>
#include <cstdio>

#include "VRLSdwan/Metrix/MetrixMath.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int64_t kRecomputeMs = 1001;
constexpr int kUnknownLoss = 20;
constexpr int kDelayCap = 1000;
constexpr int kStart = 99999999;
constexpr int kPeerFastDelay = 200;
constexpr int kConcentrateFrom = 71;
constexpr int kConcentrateDiv = 120;
constexpr int kPeerSlots = 8;

// Replaces each -1 with the worst known figure, so an unreported path gains nothing over a
// measured one: {3, -1, 8} becomes {3, 8, 8}. With no figure known, all n entries become 20.
void fillUnknown(int* v, int n) {
    int m = -1;
    for (int i = 0; i < n; ++i) m = std::max(m, v[i]);
    if (m == -1) m = kUnknownLoss;
    for (int i = 0; i < n; ++i)
        if (v[i] == -1) v[i] = m;
}

// Squaring favours the good paths: a score of 100 gives 100, 50 gives 25 and 15 gives 2. Scores
// from -10 to 9 still give 1, so a poor path keeps a trace of weight until it drops below -10.
int weightOf(int s) {
    if (s < -10) return 0;
    if (s < 10) return 1;
    if (s < 15) return 2;
    return s * s / 100;
}
}  // namespace

// Scores paths 0 to n - 1 under the lock and stores the weights, which the next round blends with
// its own. A call within 1001 ms of the last round gets the stored weights back. Paths from index
// r on are those beyond the server relays.
std::optional<VRLMetrix::Weights> VRLMetrix::suggestedRelayPriority() {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::wallMs();
    if (lastRelayPriorityTime_ != 0 && now - lastRelayPriorityTime_ < kRecomputeMs) return relayPriorityWeights_;
    lastRelayPriorityTime_ = now;
    const auto own = myMember_;
    if (!own) return std::nullopt;
    const int r = std::clamp(serverRelayCount(), 0, kPaths);
    const int details = relays_ ? relays_->relayDetailCount() : 0;
    const int n = std::clamp(details > 0 ? details : r + kPeerSlots, 0, kPaths);

    int loss[kPaths] = {}, delay[kPaths] = {};
    for (int i = 0; i < n; ++i) loss[i] = own->lossRateUpOfRelay(static_cast<unsigned char>(i));
    fillUnknown(loss, n);
    const int others = static_cast<int>(members_.size()) - 1;
    int contributors = 0, nonContributors = 0;
    for (const auto& [uid, m] : members_) {
        if (uid == myUid_) continue;
        if (!m) {
            VRL_LOGI("MetrixMember %lld is null", uid);
            continue;
        }
        if (vrl::metrix::isServiceUid(uid)) continue;
        int d[kPaths] = {};
        for (int i = 0; i < n; ++i) d[i] = m->lossRateDownOfRelay(static_cast<unsigned char>(i));
        fillUnknown(d, n);
        // Adds this member's part of the average downlink loss to our own uplink loss. With three
        // entries in members_, others is 2, so an own loss of 10 and reports of 8 and 6 give 10 +
        // 4 + 3 = 17.
        for (int i = 0; i < n; ++i) loss[i] = std::min(100, loss[i] + d[i] / std::max(others, 1));
        const auto p = m->relayPerformance();
        if (!p) {
            ++nonContributors;
            continue;
        }
        ++contributors;
        for (int i = 0; i < n; ++i) {
            const int v = (*p)[i];
            if (v > kDelayCap)
                delay[i] += kDelayCap;
            else if (v >= 0)
                delay[i] += v;
            else
                VRL_LOGW("ERROR relay performance value %d of relay:%d for member:%lld", v, i, uid);
        }
    }
    if (contributors > 0) {
        for (int i = 0; i < n; ++i) delay[i] /= contributors;
        // Confidence 2 needs at least as many members with figures as without. Below that, 3
        // against 20 still gives 1, because 3 exceeds 23 / 10 = 2.
        if (contributors >= nonContributors)
            relayPriorityConfidence_ = 2;
        else
            relayPriorityConfidence_ = contributors > (contributors + nonContributors) / 10 ? 1 : 0;
    } else {
        if (const auto p = own->relayPerformance())
            for (int i = 0; i < n; ++i) delay[i] = (*p)[i];
        relayPriorityConfidence_ = 0;
    }
    int minLoss = kStart, minDelay = kStart;
    for (int i = 0; i < n; ++i) {
        minLoss = std::min(minLoss, loss[i]);
        minDelay = std::min(minDelay, delay[i]);
    }
    for (int i = 0; i < n; ++i) {
        loss[i] -= minLoss;
        delay[i] -= minDelay;
    }
    for (int i = r; i < n; ++i)
        if (delay[i] < kPeerFastDelay) delay[i] = delay[i] * 9 / 10;
    for (int i = 0; i < n; ++i) {
        // Loss and delay are relative to the best path here. Loss 5 and delay 52 score 100 - 10 -
        // 20 = 70, which weightOf turns into 49.
        const int64_t s64 = 100 - 2 * static_cast<int64_t>(loss[i]) - 2 * static_cast<int64_t>(delay[i] / 5);
        const int w = weightOf(static_cast<int>(std::clamp<int64_t>(s64, -1000, 100)));
        const int p = relayPriorityWeights_[i];
        // Falls faster than it rises: from 90 towards 30 gives (90 + 60) / 3 = 50, from 20 towards
        // 60 gives 40. A rise to a weight below 6 is taken at once.
        relayPriorityWeights_[i] = p > w ? (p + 2 * w) / 3 : (w < 6 ? w : (p + w) / 2);
    }
    int serverSum = 0;
    for (int i = 0; i < r; ++i) serverSum += relayPriorityWeights_[i];
    // Keeps up to three server relays usable when nearly all of them scored zero.
    if (serverSum < 2)
        for (int i = 0; i < std::min(3, r); ++i) relayPriorityWeights_[i] = 1;
    if (r > 0) {
        // Capping k at r keeps the pick among the real entries of sorted.
        const int k = std::min(std::clamp(static_cast<int>(participantCount()), 3, 4), r);
        std::array<int, kPaths> sorted{};
        for (int i = 0; i < r; ++i) sorted[i] = relayPriorityWeights_[i];
        std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end(), std::greater<int>());
        const int kth = sorted[k - 1];
        // Once the kth best server relay reaches 71, weaker ones shrink further: 70 becomes 4900 /
        // 120 = 40 and 30 becomes 7. The shrunk weights are what the next round smooths from.
        if (kth >= kConcentrateFrom)
            for (int i = 0; i < r; ++i)
                if (relayPriorityWeights_[i] < kth)
                    relayPriorityWeights_[i] = relayPriorityWeights_[i] * relayPriorityWeights_[i] / kConcentrateDiv;
    }
    std::string text = "Relay: ";
    char buf[64];
    for (int i = 0; i < n; ++i) {
        if (i == r) text += "\n";
        std::snprintf(buf, sizeof buf, "%d(L:%d,P:%d)   ", relayPriorityWeights_[i], loss[i], delay[i]);
        text += buf;
    }
    std::snprintf(buf, sizeof buf, " (+%d,+%d)", minLoss, minDelay);
    text += buf;
    relayPriorityText_ = text;
    return relayPriorityWeights_;
}

std::vector<int> VRLMetrix::relayPriority() const {
    NLock lk(mutex_);
    const int r = std::clamp(serverRelayCount(), 0, kPaths);
    return std::vector<int>(relayPriorityWeights_.begin(), relayPriorityWeights_.begin() + r);
}
