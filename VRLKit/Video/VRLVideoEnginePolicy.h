#pragma once
// The video engine's decisions, kept free of captures, streams, sessions and
// clocks so that their tables can be checked directly: capture sizes for a
// preset and a maximum size, the default frame rate, the codec towards a
// member, the per-frame bitrate targets from the transport's figures, the
// frame skipping and the camera rate under CPU load, and the decoder-load
// flag. The engine feeds them what it reads and applies what they answer.

#include <cstdint>
#include <functional>
#include <memory>

#include "VRLKit/Video/OXVideoSize.h"
#include "VRLKit/Video/VideoCodecTypes.h"

struct OXMemberUIOfMeInfo;

namespace vrl {
namespace video {

// ---- sizes and presets --------------------------------------------------

// The capture size a preset selects (any unknown preset: 1280 by 720).
OXVideoSize presetCaptureSize(int preset);
// The preset a capture size matches (getVideoPreset): 5, 6, 7, 4 or 0.
int presetOfCaptureSize(const OXVideoSize& size);
// The preset derived from a maximum size (setVideoPreset with preset 0):
// as presetOfCaptureSize, plus 640 by 360 giving 1.
int presetOfMaxSize(const OXVideoSize& max);
// The preset's size limited by the maximum size (both sides positive), in
// the preset's orientation.
OXVideoSize limitedCaptureSize(int preset, const OXVideoSize& max);

struct MaxSizeChoice {
    bool accepted = false;  // false: refused (nothing stored) or capped
    bool store = false;     // whether `size` is to be stored
    bool capped = false;    // capped to 720p for want of a hardware encoder
    OXVideoSize size;
};
// SetMaxVideoSize's rule; `hw264` and `cores` are only read for sizes of
// 1080p and above.
MaxSizeChoice chooseMaxVideoSize(const OXVideoSize& wanted, bool hw264, int cores);
bool isLargeMaxSize(const OXVideoSize& wanted);

// ---- frame rate ---------------------------------------------------------

struct DefaultRateInput {
    int preset = 0;
    OXVideoSize maxSize;
    bool lowEnd = false;
    bool allPreChecked = false;
    bool decodesHevc = false;  // decoder support of HEVC after the full pre-check
    bool cpuHigh = false;      // the session's isCPUHigh(); false without one
};
int defaultFrameRate(const DefaultRateInput& in);

// ---- codec towards a member ---------------------------------------------

// m_codecCategory fixed (neither -1 nor 0).
inline bool isFixedCodec(VideoCodecCategory c) { return c != VIDEO_CODEC_NONE && c != VIDEO_CODEC_AUTO; }
VideoCodecCategory decideCodec(VideoCodecCategory configured, bool hwHevcEncoder, bool isThumb,
                               const std::shared_ptr<OXMemberUIOfMeInfo>& view);
const char* supportName(int support);

// ---- per-frame send decision --------------------------------------------

// Values the transport has computed, read once per frame.
struct SendInput {
    int main = 0;            // suggestedBitrate(), kbit/s
    int thumb = 0;           // suggestedThumbBitrate(), kbit/s
    float ratio = 0;         // maxPermitBitrateExceeded()
    int permit = 0;          // maxPermitBitrate(), kbit/s
    int repair = 0;          // repairRate(), percent
    bool hasThumbStream = false;
    float thumbOverflow = 0;  // the thumbnail stream's bitrateOverflowRate()
    float mainOverflow = 0;   // the main stream's bitrateOverflowRate()
    unsigned maxAverage = 0;  // getVideoMaxAvergeBitrate(), kbit/s
    int callMode = 1;
    int participants = 0;  // members in m_activeParticipants (0 without a map)
};

enum class SendRule { None, Scaled, ThumbHalved, ThumbPaused, MainHalved };

struct SendDecision {
    bool dropAll = false;  // the frame is encoded by neither stream
    SendRule rule = SendRule::None;
    int main = 0;
    int thumb = 0;
    bool overPermit = false;
    bool encodeThumb = false;
    // Figures for the sampled logs.
    double factor = 1;  // F
    float mainOverflow = 1;
    float thumbOverflow = 1;
    int newMain = 0;
    int newThumb = 0;
};

constexpr float kDropRatio = 3.0f;
// The divisor of the paused-thumbnail rule: 1 up to repair 94, 2 from 95.
inline int thumbPauseDivisor(int repair) { return (repair + 105) / 100; }
// Draws a coin: true or false with equal chance.
using Coin = std::function<bool()>;
// Steps 3 to 8 of the send decision (the capture-demand step and the
// reachability check are the engine's). `coin` is drawn for the halved-main
// rule and for each frame of a halved thumbnail.
SendDecision decideSend(const SendInput& in, const Coin& coin);

// ---- frame skipping by CPU level ----------------------------------------

struct FrameSkip {
    bool drop = false;
    int streamRate = 0;
};
FrameSkip skipForCpuLevel(int n, int wantedRate, int level, float processCpu);

// ---- CPU level ----------------------------------------------------------

constexpr int64_t kCpuLevelFallGapMs = 5000;
enum class LevelMove { Steady, Rising, Falling, FallHeld };
struct CpuLevelStep {
    LevelMove move = LevelMove::Steady;
    int measured = 0;  // L
    int level = 0;     // the new cpuHighLoadLevel
};
int measuredCpuLevel(float totalCpuPercent);
CpuLevelStep stepCpuLevel(int old, float totalCpuPercent, int64_t now, int64_t lastChange);

// Camera rate while the level rises (L measured, newLevel the smoothed one).
int risingCameraRate(int wanted, int measured, int newLevel, int videoFramerate, int actualRate);
// Camera rate while it falls; wanted is above 0.
int fallingCameraRate(int wanted, int measured, int newLevel, int actualRate);

// ---- decoder load -------------------------------------------------------

constexpr int kGpuHighEnter = 150;
constexpr int kGpuHighStay = 80;
constexpr int64_t kGpuHighHoldMs = 5000;
struct GpuLoadStep {
    bool high = false;
    bool seenHigh = false;  // this reading counts as high (m_lastGpuHighTime = now)
    bool cleared = false;   // a high load was cleared by this reading
};
// avg is -1 when no incoming session knows its load.
GpuLoadStep stepGpuLoad(bool wasHigh, int avg, int64_t now, int64_t lastHigh);

}  // namespace video
}  // namespace vrl
