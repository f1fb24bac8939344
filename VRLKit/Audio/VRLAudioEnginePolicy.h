#pragma once
// The audio engine's per-buffer and per-request decisions, kept free of
// devices, sessions and clocks so that their tables can be checked directly:
// the encoder frame length and quality for a suggested bitrate, the mixing
// threshold over the senders' levels, the silence-gating hold for a member
// count and the repeat factor's walk with the measured loss.
#include <cstdint>
#include <vector>

namespace vrl {
namespace audio {

struct FrameChoiceInput {
    int bitrate = 0;          // suggested audio bitrate (already doubled for media type 1)
    int lastFrameMs = 0;      // duration chosen for the previous buffer
    int callMode = 0;         // 1 one-to-one, 2 multiparty
    bool echoCancelActive = true;
    bool lowEndDevice = false;
    bool cpuHigh = false;
    bool muted = false;
    bool voiceActive = true;
    int participants = 0;
};

struct FrameChoice {
    int frameMs = 20;
    int quality = 0;
};

FrameChoice chooseFrame(const FrameChoiceInput& in);

// Frame-context duration mark for a frame length; false for a length the
// wire cannot carry.
bool frameMsMark(int frameMs, uint8_t& mark);

// Capacity of the level ranking table; senders beyond it are ranked as if
// silent rather than written past the table.
constexpr int kRankingTableSize = 200;
constexpr int kMaxMixNumLimit = 20;

// Threshold a sender's level must reach to be mixed: the maxMix-th largest
// level when more senders than maxMix exist, 1 otherwise (and 1 for 0).
int mixThreshold(const std::vector<int>& levels, int maxMix);

// Keep-alive interval during gated silence for a count of counted members.
int silenceHoldMs(int countedMembers);
constexpr int kDefaultSilenceHoldMs = 1000;

// One step of the per-member repeat factor for a loss rate in percent.
int nextRepeatFactor(int factor, int lossPercent);
constexpr int kMaxRepeatFactor = 5;

}  // namespace audio
}  // namespace vrl
