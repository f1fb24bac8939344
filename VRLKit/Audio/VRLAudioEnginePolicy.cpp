/*
 * Turns call conditions into audio settings with functions that keep no state of their own. The
 * caller holds the history and passes it back in: the last frame length to chooseFrame, the last
 * factor to nextRepeatFactor. Both use it to keep a value from flipping when the input hovers near
 * a limit.
 */
#include "VRLKit/Audio/VRLAudioEnginePolicy.h"

#include <algorithm>

#include "VRLKit/Audio/VRLAudioFrameContext.h"

namespace vrl {
namespace audio {
namespace {

constexpr int kQualityPerKbps = 40;
constexpr int kMaxQuality = 12;
constexpr int kMaxMultipartyQuality = 9;
constexpr int kLowEndCpuHighQuality = 3;
constexpr int kSilenceGateQuality = 4;
constexpr int kFiveMsAbove = 300;
constexpr int kFiveMsKeepAbove = 240;
constexpr int kLossLow = 3;
constexpr int kLossHigh = 11;

}  // namespace

// Later steps override earlier ones, so their order matters: bitrate sets the base, then come the
// multiparty cap, the 5 ms case, CPU relief and finally silence.
FrameChoice chooseFrame(const FrameChoiceInput& in) {
    const int b = in.bitrate;
    const int p = in.lastFrameMs;
    FrameChoice c;
    if (b < 30) {
        c = {40, 0};
    } else if (b < 60) {
        // A previous 40 ms is kept here, while shorter lengths rise to 20.
        c = {std::max(p, 20), 1};
    } else if (b < 80) {
        c = {20, 1};
    } else if (b < 100) {
        c = {p > 10 ? 20 : 10, 1};
    } else if (b < 120) {
        c = {p > 10 ? 20 : 10, 2};
    } else if (b < 140) {
        c = {10, 3};
    } else {
        // Integer division: 250 gives quality 6, and the cap of 12 is reached at 480.
        c = {10, std::min(b / kQualityPerKbps, kMaxQuality)};
    }
    if (in.callMode == 2) c.quality = std::min(c.quality, kMaxMultipartyQuality);
    // Above 300 the 5 ms length is entered, above 240 it is only kept: 270 gives 5 ms after a 5 ms
    // buffer, otherwise 10.
    if (in.callMode == 1 && !in.echoCancelActive &&
        (b > kFiveMsAbove || (b > kFiveMsKeepAbove && p == 5))) {
        c.frameMs = 5;
    }
    if (in.lowEndDevice) {
        if (in.cpuHigh) c.quality = std::min(c.quality, kLowEndCpuHighQuality);
        c.frameMs = std::max(c.frameMs, 20);
    } else if (in.cpuHigh) {
        c.frameMs = std::max(c.frameMs, 20);
    }
    // Tested on the final quality, so a cap applied above can bring a high bitrate in here. Muting
    // keeps the quality; silence drops it to 0.
    if (c.quality <= kSilenceGateQuality && in.participants >= 2) {
        if (in.muted) {
            c.frameMs = 40;
        } else if (!in.voiceActive) {
            c.frameMs = 40;
            c.quality = 0;
        }
    }
    return c;
}

bool frameMsMark(int frameMs, uint8_t& mark) {
    switch (frameMs) {
        case 5: mark = VRLAudioExtraAttributeMs5; return true;
        case 10: mark = VRLAudioExtraAttributeMs10; return true;
        case 20: mark = VRLAudioExtraAttributeMs20; return true;
        case 40: mark = VRLAudioExtraAttributeMs40; return true;
        default: return false;
    }
}

int mixThreshold(const std::vector<int>& levels, int maxMix) {
    // With m at most 20 and more than m levels present, table[m - 1] is always filled. Levels 5,
    // 9, 0, 7 with maxMix 2 give 7.
    const int m = std::clamp(maxMix, 1, kMaxMixNumLimit);
    if (static_cast<int>(levels.size()) <= m) return 1;
    // Partial selection over a fixed table: only the first m positions are
    // ordered, and never more than the table holds.
    int table[kRankingTableSize];
    const int n = std::min(static_cast<int>(levels.size()), kRankingTableSize);
    for (int i = 0; i < n; ++i) table[i] = levels[static_cast<size_t>(i)];
    for (int i = 0; i < m; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (table[j] > table[i]) std::swap(table[i], table[j]);
        }
    }
    const int t = table[m - 1];
    return t == 0 ? 1 : t;
}

int silenceHoldMs(int countedMembers) {
    if (countedMembers < 10) return 1000;
    if (countedMembers < 20) return 1500;
    if (countedMembers < 30) return 2000;
    return 2500;
}

// Losses of 4 to 10 percent hold the factor; outside that band it moves one step per call, between
// 0 and 5.
int nextRepeatFactor(int factor, int lossPercent) {
    if (lossPercent <= kLossLow) return factor > 0 ? factor - 1 : factor;
    if (lossPercent >= kLossHigh) return factor <= kMaxRepeatFactor - 1 ? factor + 1 : factor;
    return factor;
}

}  // namespace audio
}  // namespace vrl
