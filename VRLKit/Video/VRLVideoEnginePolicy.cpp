/*
 * Turns sizes, device abilities and load readings into the engine's choices of capture size, frame
 * rate, codec and what to send. The functions keep no state between calls: the caller holds
 * earlier levels and times and passes them in again. Sizes and presets share one numeric scale, on
 * which the default rate combines the preset with the size limit. For CPU load, stepCpuLevel
 * smooths a reading into a level, and the camera rate functions take both a measured and a new
 * level to choose a rate.
 */
#include "VRLKit/Video/VRLVideoEnginePolicy.h"

#include <algorithm>

#include "VRLSdwan/Metrix/OXMemberUIOfMeInfo.h"

namespace vrl {
namespace video {

namespace {

constexpr OXVideoSize kSize360{640, 360};
constexpr OXVideoSize kSize480{848, 480};
constexpr OXVideoSize kSize720{1280, 720};
constexpr OXVideoSize kSize1080{1920, 1080};
constexpr OXVideoSize kSize2160{3840, 2160};
constexpr OXVideoSize kSizeVga{640, 480};
constexpr int kLine480 = 480;
constexpr int kWide480Min = 848;
constexpr int kWide480Max = 864;

// Indexed by preset, 0 to 7. Presets 0 and 3 count as level 5, in line with presetCaptureSize,
// which gives them 1280 by 720.
constexpr int kPresetLevel[] = {5, 1, 4, 5, 4, 5, 6, 7};
// Indexed by level and ends at 6, so a level must be range-checked before it is used here; level 7
// takes kNoHevcRate instead.
constexpr int kRateByLevel[] = {20, 24, 24, 20, 24, 20, 18};
constexpr int kDesktopRate = 30;
constexpr int kNoHevcRate = 15;

// The thumbnail needs about this many kbit/s for a frame to be worth sending.
constexpr double kThumbFloorKbps = 24;
constexpr float kOverPermitRatio = 0.3f;
constexpr int kPermitKeepsShape = 500;
constexpr int kRepairKeepsShape = 31;
constexpr int kRepairHalvesThumb = 59;
constexpr float kRatioTwo = 2.0f;
constexpr double kThumbHalveShare = 0.6;
constexpr double kThumbPauseShare = 0.8;

int longSide(const OXVideoSize& s) { return std::max(s.width, s.height); }
int shortSide(const OXVideoSize& s) { return std::min(s.width, s.height); }
// Matches either orientation, provided that ref itself is given as landscape.
bool sidesAre(const OXVideoSize& s, const OXVideoSize& ref) {
    return longSide(s) == ref.width && shortSide(s) == ref.height;
}
bool isWide480(const OXVideoSize& s) {
    return shortSide(s) == kLine480 && longSide(s) >= kWide480Min && longSide(s) <= kWide480Max;
}
bool isLandscape(const OXVideoSize& s) { return s.width >= s.height; }

}  // namespace

OXVideoSize presetCaptureSize(int preset) {
    switch (preset) {
        case 1: return kSize360;
        case 2:
        case 4: return kSize480;
        case 6: return kSize1080;
        case 7: return kSize2160;
        default: return kSize720;
    }
}

// Gives 0 for a size that matches no preset. That includes 640 by 360, which presetOfMaxSize adds
// for limits.
int presetOfCaptureSize(const OXVideoSize& size) {
    if (sidesAre(size, kSize720)) return 5;
    if (sidesAre(size, kSize1080)) return 6;
    if (sidesAre(size, kSize2160)) return 7;
    if (isWide480(size)) return 4;
    return 0;
}

int presetOfMaxSize(const OXVideoSize& max) {
    const int p = presetOfCaptureSize(max);
    if (p != 0) return p;
    return sidesAre(max, kSize360) ? 1 : 0;
}

// Keeps the preset's orientation even when the limit is given the other way round. Preset 6 is
// 1920 by 1080; with a limit of 720 by 1280 the sides are compared crosswise and the result is
// 1280 by 720. If either side is too long the whole limit is taken, not a scaled size. A limit
// without positive sides does not apply.
OXVideoSize limitedCaptureSize(int preset, const OXVideoSize& max) {
    const OXVideoSize p = presetCaptureSize(preset);
    if (max.width <= 0 || max.height <= 0) return p;
    if (isLandscape(p) == isLandscape(max)) {
        if (p.width > max.width || p.height > max.height) return max;
        return p;
    }
    if (p.width > max.height || p.height > max.width) return OXVideoSize{max.height, max.width};
    return p;
}

bool isLargeMaxSize(const OXVideoSize& wanted) { return wanted.area() >= kSize1080.area(); }

// A size without positive sides returns before store is set. A large size on a device with at most
// two cores and no hardware H.264 is stored as 1280 by 720 and marked capped, without accepted
// being set.
MaxSizeChoice chooseMaxVideoSize(const OXVideoSize& wanted, bool hw264, int cores) {
    constexpr int kFewCores = 2;
    MaxSizeChoice c;
    if (wanted.width <= 0 || wanted.height <= 0) return c;
    c.store = true;
    if (isLargeMaxSize(wanted) && !hw264 && cores <= kFewCores) {
        c.capped = true;
        c.size = kSize720;
        return c;
    }
    c.accepted = true;
    // Only the wide 480-line sizes snap to the encoders' 848; matching on the
    // area alone would also turn 720 by 576 into a wide size.
    if (sidesAre(wanted, OXVideoSize{kWide480Max, kLine480})) {
        // The orientation asked for is kept: 480 by 864 becomes 480 by 848.
        c.size = wanted.width == kLine480 ? OXVideoSize{kLine480, kWide480Min} : kSize480;
        return c;
    }
    c.size = wanted;
    return c;
}

// Reduces the preset to the lower of its own level and that of the size limit, then looks up a
// rate. Preset 6 with a limit of 1280 by 720 gives min(6, 5) = 5: that is 20 when all checks are
// done and HEVC cannot be decoded, or 12 on a low-end device, 10 if its CPU is busy. Without a
// limit the raw preset number serves as the level.
int defaultFrameRate(const DefaultRateInput& in) {
    int level = in.preset;
    if (in.maxSize.width > 0 && in.maxSize.height > 0) {
        if (level >= 0 && level <= 7) level = kPresetLevel[level];
        const int64_t a = in.maxSize.area();
        int sizeLevel = 1;
        if (a >= kSize2160.area()) {
            sizeLevel = 7;
        } else if (a >= kSize1080.area()) {
            sizeLevel = 6;
        } else if (a >= kSize720.area()) {
            sizeLevel = 5;
        } else if (a >= kSizeVga.area()) {
            sizeLevel = 4;
        }
        level = std::min(level, sizeLevel);
    }
    if (!in.lowEnd) {
        if (in.allPreChecked && !in.decodesHevc) {
            return level >= 0 && level <= 6 ? kRateByLevel[level] : kNoHevcRate;
        }
        return kDesktopRate;
    }
    switch (level) {
        case 1:
        case 2:
        case 4: return in.cpuHigh ? 12 : 15;
        case 0:
        case 3:
        case 5: return in.cpuHigh ? 10 : 12;
        default: return in.cpuHigh ? 8 : 10;
    }
}

// The tests run from strongest to weakest: a fixed setting wins, then the lack of a hardware HEVC
// encoder forces H.264, then the receiver's view decides. With no usable view the main stream
// prefers H.265 and the thumbnail H.264.
VideoCodecCategory decideCodec(VideoCodecCategory configured, bool hwHevcEncoder, bool isThumb,
                               const std::shared_ptr<OXMemberUIOfMeInfo>& view) {
    const VideoCodecCategory preferred = isThumb ? VIDEO_CODEC_H264 : VIDEO_CODEC_H265;
    if (isFixedCodec(configured)) return configured;
    if (!hwHevcEncoder) return VIDEO_CODEC_H264;
    if (!view) return preferred;
    const int st = view->streamType;
    if (st != 0) {
        // Configured is not a fixed codec at this point, so for these stream types the choice is
        // handed back still open.
        if (!isThumb && (st == 2 || st == 4)) return configured;
        if (isThumb && (st == 1 || st == 3)) return configured;
    }
    const auto& cap = view->decoderCapacity;
    int h264 = 0;
    int hevc = 0;
    for (const auto& e : cap.entries) {
        // The first empty entry ends the list. If a codec is listed twice, the later entry counts.
        if (e.codec == VIDEO_CODEC_NONE) break;
        if (e.codec == VIDEO_CODEC_H264) h264 = e.capability;
        if (e.codec == VIDEO_CODEC_H265) hevc = e.capability;
    }
    // An empty list, or one without H.264, is not taken as evidence about HEVC, and the preference
    // stands.
    if (cap.entries[0].codec == VIDEO_CODEC_NONE || h264 == 0) return preferred;
    if (hevc == VIDEO_CODEC_SUPPORT_NONE) return VIDEO_CODEC_H264;
    // With software HEVC decoding alone, the lowest bit of value decides whether H.265 is used.
    if (hevc == VIDEO_CODEC_SUPPORT_SOFTWARE) return (cap.value & 1) ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    return VIDEO_CODEC_H265;
}

const char* supportName(int support) {
    switch (support) {
        case VIDEO_CODEC_SUPPORT_SOFTWARE: return "soft";
        case VIDEO_CODEC_SUPPORT_HARDWARE: return "hard";
        case VIDEO_CODEC_SUPPORT_BOTH: return "both";
        default: return "none";
    }
}

// Beyond kDropRatio nothing is sent. Between 1 and that, both bitrates are divided by the ratio,
// and with a small permit and heavy repair one of three stricter rules applies, tried from the
// mildest. The maximum average and the thumbnail conditions are applied afterwards in each case
// that was not dropped.
SendDecision decideSend(const SendInput& in, const Coin& coin) {
    SendDecision d;
    d.main = in.main;
    d.thumb = in.thumb;
    const double ratio = in.ratio;
    if (in.ratio > kDropRatio) {
        d.dropAll = true;
        return d;
    }
    bool thumbAllowed = true;
    bool thumbHalved = false;
    if (in.ratio > 1.0f) {
        if (in.permit > kPermitKeepsShape || in.repair < kRepairKeepsShape) {
            d.rule = SendRule::Scaled;
            d.main = static_cast<int>(d.main / ratio);
            d.thumb = static_cast<int>(d.thumb / ratio);
        } else {
            // Equals 100 / (100 - repair), the growth that repair data causes. At repair 50 the
            // factor is 2, so a main rate of 1200 at ratio 1.5 becomes 1200 / 1.5 / 2 = 400.
            const double f = static_cast<double>(in.repair) / (100 - in.repair) + 1;
            const double t = std::max(1.0, static_cast<double>(in.thumbOverflow));
            d.factor = f;
            d.thumbOverflow = static_cast<float>(t);
            if (in.repair <= kRepairHalvesThumb && in.ratio < kRatioTwo && in.hasThumbStream &&
                kThumbFloorKbps * t * f / 100 <= kThumbHalveShare * in.permit) {
                d.rule = SendRule::ThumbHalved;
                d.newMain = static_cast<int>((d.main / ratio) / f);
                d.newThumb = static_cast<int>(((d.thumb / ratio) / t) / f);
                d.main = std::min(d.main, d.newMain);
                d.thumb = std::min(d.thumb, d.newThumb);
                thumbHalved = true;
            } else {
                const double m = std::max(1.0, static_cast<double>(in.mainOverflow));
                d.mainOverflow = static_cast<float>(m);
                if (in.ratio < kRatioTwo && kThumbFloorKbps * m * f <= kThumbPauseShare * in.permit) {
                    d.rule = SendRule::ThumbPaused;
                    const int divisor = thumbPauseDivisor(in.repair);
                    d.newMain = static_cast<int>(((d.main / ratio) / m) / divisor);
                    d.main = std::min(d.main, d.newMain);
                    thumbAllowed = false;
                    thumbHalved = true;
                } else {
                    d.rule = SendRule::MainHalved;
                    d.newMain = static_cast<int>(((d.main / ratio) / m) / f);
                    // Here the coin decides over the whole frame, whereas for a halved thumbnail
                    // it is tossed further down. An empty coin does not drop the frame.
                    if (coin && coin()) {
                        d.dropAll = true;
                        return d;
                    }
                    d.main = std::min(d.main, d.newMain);
                    thumbAllowed = false;
                    thumbHalved = true;
                }
            }
        }
    }
    d.overPermit = in.ratio >= kOverPermitRatio;
    d.main = static_cast<int>(std::min<int64_t>(d.main, in.maxAverage));
    constexpr int kMultiparty = 2;
    constexpr int kThumbMembers = 2;
    // The coin comes last, so it is tossed just when the thumbnail is otherwise allowed and
    // halved. An empty coin then means no thumbnail.
    d.encodeThumb = in.participants > kThumbMembers && in.callMode == kMultiparty && thumbAllowed &&
                    (!thumbHalved || (coin && coin()));
    if (d.encodeThumb && in.hasThumbStream) d.thumb = static_cast<int>(std::min<int64_t>(d.thumb, in.maxAverage));
    return d;
}

// Drops by frame number and reports the rate that remains. Dropping thirds skips frames 0, 3 and 6
// and turns 30 into 20; dropping halves turns 15 into 7 by integer division. At level 10 a slow
// stream loses just a third while this process itself is not busy.
FrameSkip skipForCpuLevel(int n, int wantedRate, int level, float processCpu) {
    constexpr int kSlowRate = 20;
    constexpr float kProcessBusy = 50;
    FrameSkip s;
    s.streamRate = wantedRate;
    const bool thirds = level == 8 || level == 9 ||
                        (level == 10 && wantedRate < kSlowRate && processCpu <= kProcessBusy);
    if (thirds) {
        s.drop = n % 3 == 0;
        s.streamRate = wantedRate * 2 / 3;
    } else if (level == 10) {
        s.drop = n % 2 == 0;
        s.streamRate = wantedRate / 2;
    }
    return s;
}

int measuredCpuLevel(float totalCpuPercent) {
    constexpr int kMaxLevel = 10;
    // Rounds to the nearest ten: 74 percent gives 7 and 75 gives 8.
    const int l = static_cast<int>((totalCpuPercent + 5) / 10);
    return std::max(0, std::min(kMaxLevel, l));
}

CpuLevelStep stepCpuLevel(int old, float totalCpuPercent, int64_t now, int64_t lastChange) {
    CpuLevelStep s;
    s.measured = measuredCpuLevel(totalCpuPercent);
    s.level = old;
    const int l = s.measured;
    if (old < l) {
        s.move = LevelMove::Rising;
        // Moves three quarters of the way up: from 4 with a reading of 8 it gives (24 + 4) / 4 =
        // 7. The extra 1 above level 7 lets 8 reach 9, where truncation would hold it at 8. From 7
        // with a reading of 8 the level stays 7, though the move is still reported as rising.
        s.level = (3 * l + old + (old > 7 ? 1 : 0)) / 4;
    } else if (old > l) {
        if (now - lastChange >= kCpuLevelFallGapMs) {
            s.move = LevelMove::Falling;
            // Falls about two thirds of the way, from 9 to 7 for a reading of 5. A reading one
            // below the old level leaves it unchanged, which damps flicker.
            s.level = (old + 2 * l + 2) / 3;
        } else {
            s.move = LevelMove::FallHeld;
        }
    }
    return s;
}

// Lowers the wanted rate by a small step, then fits it to the measured level. Wanted 24 gives 21;
// at level 8 that is cut to 12, and if the camera already runs at 12 it becomes 11, so that the
// rate really drops. The final minimum keeps a rising load from speeding up the camera.
int risingCameraRate(int wanted, int measured, int newLevel, int videoFramerate, int actualRate) {
    int w = videoFramerate;
    if (wanted >= 21) {
        w = wanted - 3;
    } else if (wanted >= 11) {
        w = wanted - 2;
    } else if (wanted >= 4) {
        w = wanted - 1;
    } else if (wanted >= 1) {
        w = wanted;
    }
    int t = w;
    switch (measured) {
        case 4:
        case 5:
            if (w >= 20) {
                t = w;
            } else if (w >= 18 || w <= 0) {
                t = 18;
            } else {
                t = 15;
            }
            break;
        case 6:
        case 7:
            if (w >= 15) {
                t = 15;
            } else if (w >= 12) {
                t = 12;
            }
            break;
        case 8:
            t = w == 11 ? 10 : std::min(w, 12);
            if (t >= 4 && t == actualRate) --t;
            break;
        case 9: t = std::min(w, newLevel > 7 ? 6 : 8); break;
        case 10: t = (newLevel > 8 && w > 3) ? 3 : w; break;
        default: break;
    }
    return std::min(t, actualRate);
}

// Raises the rate in steps when load falls. Wanted 10 gives 13, which level 4 lifts to 15 and
// level 6 leaves at 13. At level 8 a rate of 5 or less gains just one frame.
int fallingCameraRate(int wanted, int measured, int newLevel, int actualRate) {
    int t = 0;
    if (measured == 8 && wanted <= 5) {
        t = wanted + 1;
    } else {
        const int x = wanted < 6 ? wanted + 2 : (wanted <= 11 ? wanted + 3 : wanted + 4);
        const int y = (x < 6 && measured < 8) ? 6 : x;
        if (measured <= 2) {
            t = std::max(y, 24);
        } else if (measured <= 4) {
            t = std::max(y, 15);
        } else if (measured == 5) {
            t = y < 10 ? 10 : std::max(y, 12);
        } else {
            t = y;
        }
    }
    // Never exceeds the actual rate, and stays one below it while the smoothed level is still
    // above 7.
    if (t > actualRate) t = (newLevel > 7 && actualRate > 3) ? actualRate - 1 : actualRate;
    return t;
}

// Uses two thresholds so that the state does not flap: entering needs more than kGpuHighEnter,
// staying needs at least kGpuHighStay. Below that, a high state lasts until more than
// kGpuHighHoldMs has passed since lastHigh, and cleared marks the step in which it ends.
GpuLoadStep stepGpuLoad(bool wasHigh, int avg, int64_t now, int64_t lastHigh) {
    GpuLoadStep s;
    if (avg > kGpuHighEnter || (wasHigh && avg >= kGpuHighStay)) {
        s.high = true;
        s.seenHigh = true;
        return s;
    }
    s.high = wasHigh;
    if (wasHigh && now - lastHigh > kGpuHighHoldMs) {
        s.high = false;
        s.cleared = true;
    }
    return s;
}

}  // namespace video
}  // namespace vrl
