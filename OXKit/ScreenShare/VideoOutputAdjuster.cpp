/*
 * Decides for each captured image whether it is encoded, and on the way steers the stream's
 * bitrate, size and frame rate from the transport's measures. An image enters through
 * onNewVideoCaptureDataCheckFrameRate, which picks the video or the document policy by the current
 * mode. Each policy turns the suggested bitrates into a target, applies it through the stream
 * port, and usually ends in frameGate, which spreads the encoded images evenly. Both policies
 * share the frame credit, so it carries over when the mode changes. The accepted frame rates
 * depend on the capture rate and must be rebuilt through setCaptureFrameRate when that changes.
 */
#include "OXKit/ScreenShare/VideoOutputAdjuster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {
// Frame rates every capture rate offers to the document policy.
constexpr int kBaseAcceptedRates[] = {2, 3, 4};
constexpr int kMinFrameRate = 2;
// The exceed ratio above which the session is far over its permitted maximum.
constexpr double kPermitRatioLimit = 3.0;
constexpr double kMaxVideoBoost = 1.1;
// A bitrate change is worth making once it exceeds 5 % of the average
// (average bit/s / 20000 is 5 % in kbit/s).
constexpr double kBitrateChangeDivisor = 20000.0;
// A rise covers a fifth of the gap per step, while a cut goes to the goal at once: from 400
// towards 500 the next value is 420.
constexpr double kUpStepShare = 0.2;
constexpr double kRealBitrateCatchUp = 0.5;
// At or below this permit a video stream gets at most a quarter of it, so 2000 allows 500; above
// it the permit sets no bound.
constexpr int kPermitUnrestrictedKbps = 2560;
constexpr int kPermitShareDivisor = 4;
// Video mode: the size halves below these targets (large screens get more).
constexpr int64_t kLargeFullSizePixels = 1382400;
constexpr int kHalveBelowLargeKbps = 513;
constexpr int kHalveBelowKbps = 385;
// The gap between this share and the restore share keeps the size from flipping back and forth.
// With a half limit of 500, halving needs a goal of 450 or less and the full size returns from
// 700; between them the size stays.
constexpr double kHalveShareOfHalfLimit = 0.9;
constexpr double kRestoreShareOfHalfLimit = 1.4;
constexpr int kSizeAlignment = 16;
// Video mode: above this every image is encoded.
constexpr int kAlwaysEncodeKbps = 256;
constexpr double kLowRateImageShare = 0.8;
constexpr uint32_t kVideoLogOneIn = 10;
constexpr uint32_t kDocumentLogOneIn = 15;
// Document mode: boosts while traffic is below the suggestion.
constexpr double kDocumentPermitHeadroom = 1.2;
constexpr int kBoostBelowKbps = 1000000;
constexpr int kSmallBoostBelowKbps = 1100000;
constexpr double kBoost = 1.2;
constexpr double kSmallBoost = 1.1;
constexpr double kMaxOfAverage = 1.2;
constexpr double kPermitShareForBitrate = 0.5;
// Document mode: frame-rate cuts on repair-rate jumps.
constexpr int kHighRepairJump = 41;
constexpr int kRepairJump = 21;
constexpr int kThirdRateFromCapture = 16;
constexpr int kHalfRateFromCapture = 11;
constexpr int kHighRepairRate = 35;
constexpr double kHighRepairRateFactor = 0.5;
// adjustFrameRateAndBitrate: how far a lower frame rate may raise the bitrate.
constexpr double kPerFrameShare = 0.8;
constexpr double kMaxPerFrameBoost = 5.8;
constexpr int kMaxBoostedKbps = 4096;
constexpr double kKeepLargestRateAbove = 0.8;
constexpr double kLargestRateAbove = 1.5;
constexpr int kThumbHalfRateFromCapture = 16;
constexpr int kGopSeconds = 5;
constexpr int kHalveWhenRateAtMost = 3;
constexpr int kBitsPerByte = 8;
constexpr int64_t kMsPerSecond = 1000;

int64_t NowMs() { return vrl::KitClock::wallMs(); }

// Rounds up to the next multiple of 16 and leaves exact multiples alone: 540 becomes 544, 960
// stays 960. Meant for sizes of zero or more.
int RoundUp16(int value) { return (value + kSizeAlignment - 1) / kSizeAlignment * kSizeAlignment; }
}  // namespace

std::shared_ptr<VideoOutputAdjuster> VideoOutputAdjuster::init(std::shared_ptr<ShareStreamPort> stream,
                                                               std::shared_ptr<ShareEnginePort> engine,
                                                               const OXVideoSize& full_size) {
    // A stream is required because the policies use it without a check. A null engine is accepted,
    // but then both policies turn down every image.
    if (!stream) throw std::invalid_argument("session out should be a valid ScreenRecord session out");
    auto adjuster = std::make_shared<VideoOutputAdjuster>(std::move(stream), full_size);
    adjuster->engine_ = std::move(engine);
    return adjuster;
}

VideoOutputAdjuster::VideoOutputAdjuster(std::shared_ptr<ShareStreamPort> stream, const OXVideoSize& full_size)
    : stream_(std::move(stream)), full_size_(full_size) {
    // Fills accepted_ before the first image, since the document policy takes its last element
    // without testing for an empty list.
    setCaptureFrameRate(kDefaultCaptureFrameRate);
}

// Builds the reduced rates the document policy may choose. For 30 the divisors add 15, 10 and 6,
// then steps of two from 17 to 27 follow, giving 2, 3, 4, 6, 10, 15, 17, 19, 21, 23, 25, 27.
void VideoOutputAdjuster::setCaptureFrameRate(int fps) {
    capture_frame_rate_ = fps;
    std::vector<int> rates(std::begin(kBaseAcceptedRates), std::end(kBaseAcceptedRates));
    struct Divisor {
        int divisor;
        int min_rate;
        bool strictly_above;
    };
    // c / k is offered when c divides evenly and is high enough for it.
    constexpr Divisor kDivisors[] = {{2, 11, true}, {3, 17, true}, {4, 24, false}, {5, 30, false}, {6, 36, false}};
    for (const auto& d : kDivisors) {
        const bool high_enough = d.strictly_above ? fps > d.min_rate : fps >= d.min_rate;
        if (fps % d.divisor == 0 && high_enough) rates.push_back(fps / d.divisor);
    }
    const int largest = *std::max_element(rates.begin(), rates.end());
    for (int r = largest + 2; r <= fps - 2; r += 2) rates.push_back(r);
    // The capture rate itself is the fallback when no reduced rate fits, so it must not be among
    // them. At most one of 2, 3 and 4 can go here, so the list can't become empty.
    rates.erase(std::remove(rates.begin(), rates.end(), fps), rates.end());
    // Ascending order is a rule of the list: the searches take the first rate that fits, and
    // back() stands for the largest.
    std::sort(rates.begin(), rates.end());
    accepted_ = std::move(rates);
    std::string text;
    for (int r : accepted_) text += std::to_string(r) + ",";
    VRL_LOGI("accept frame rate for caputreFramerate %d is %s.", fps, text.c_str());
}

// The bitrate wanted at the full capture rate; the document policy scales it down in proportion
// for each reduced rate. At 0 no reduced rate is picked by that comparison.
void VideoOutputAdjuster::setWanttedBitrateKbps(int kbps) {
    wanted_kbps_ = kbps;
    VRL_LOGI("this: %p, kbps: %d", static_cast<void*>(this), kbps);
}

bool VideoOutputAdjuster::SetScreenShareMode(int mode) {
    VRL_LOGI("this: %p, mode: %d", static_cast<void*>(this), mode);
    mode_.store(mode);
    return true;
}

bool VideoOutputAdjuster::onNewVideoCaptureDataCheckFrameRate(bool is_key_frame, bool is_thumbnail) {
    if (mode_.load() == kScreenShareVideo) return checkVideo(is_key_frame, is_thumbnail);
    // Any mode value other than kScreenShareVideo gets the document policy, as SetScreenShareMode
    // stores what it is given without checking it.
    return checkDocument(is_key_frame, is_thumbnail);
}

// A measured rate counts only when it lies above 0 and below the capture rate. A stream without
// metrics, or with a still empty second, is therefore treated as running at full capture rate.
int VideoOutputAdjuster::CalcRealFrameRate() const {
    ShareStreamCodecMetrics m;
    if (stream_ && stream_->codecMetrics(m) && m.inputFramesLastSecond > 0 &&
        m.inputFramesLastSecond < capture_frame_rate_) {
        return m.inputFramesLastSecond;
    }
    return capture_frame_rate_;
}

// Adds this image's share to a running credit and encodes once the credit rounds to at least 1.
// With 0.4 per image the credit runs 0.4, 0.8 (encode, leaving -0.2), 0.2, 0.6 (encode, leaving
// -0.4), 0.0: two images in five.
bool VideoOutputAdjuster::frameGate(double allowance, bool is_key_frame, bool forced) {
    frame_credit_ += allowance;
    const double n = std::nearbyint(frame_credit_);
    if (n > 0 || is_key_frame || forced) {
        // The whole rounded amount is taken off, so an allowance above 1 builds up no backlog. A
        // key or forced image that passes with n at 0 costs nothing, and the credit stays for the
        // next one.
        frame_credit_ -= n;
        return true;
    }
    return false;
}

// True when neither the last measured bitrate nor the bytes since the last tick show any output;
// the gate then forces an image so a silent stream starts sending. Without metrics the answer is
// false, as silence can't be established.
bool VideoOutputAdjuster::idleStreamProbe() const {
    ShareStreamCodecMetrics m;
    if (!stream_ || !stream_->codecMetrics(m)) return false;
    if (m.outputBitrateLast > 0) return false;
    // Scales the partial second to bit/s: 500 bytes in 250 ms give 16000. The floor of 1 ms avoids
    // dividing by zero right after a tick.
    const int64_t current = m.bytesThisSecond * kBitsPerByte * kMsPerSecond / std::max<int64_t>(1, m.msSinceLastTick);
    return current <= 0;
}

bool VideoOutputAdjuster::checkVideo(bool is_key_frame, bool is_thumbnail) {
    ShareTransportMeasures t;
    // Without measures the image is dropped, key frame or not, and no bitrate or size is touched.
    if (!engine_ || !engine_->transportMeasures(t)) return false;
    const double exceed = t.maxPermitBitrateExceeded;
    const int64_t traffic = t.trafficOut * kBitsPerByte;
    const int suggested_main = t.suggestedMainKbps;
    const int suggested_thumb = t.suggestedThumbKbps;
    const int permit = t.maxPermitBitrateKbps;
    const int max_average = engine_->maxAverageBitrateKbps();
    const int limit = is_thumbnail ? max_average / 2 : max_average;
    const int half_limit = max_average / 2;
    const int64_t average = stream_->averageBitrate();
    const int64_t real = stream_->realBitrate();
    const int real_fps = CalcRealFrameRate();
    const int own_suggested = is_thumbnail ? suggested_thumb : suggested_main;

    // This suggestion value is a signal and not a target, so it returns before bitrate and size
    // are adjusted. At 15 images a second each adds 1/15, so one in fifteen passes.
    if (own_suggested == kOneImagePerSecondKbps) {
        return frameGate(1.0 / std::max(1, real_fps), is_key_frame, idleStreamProbe());
    }
    // Video mode only logs this and carries on with a reduced target; document mode drops the
    // image in the same case.
    if (exceed > kPermitRatioLimit) {
        VRL_LOGW("this: %p, limit: %f, max limit: %f, traffic out: %d", static_cast<void*>(this), exceed,
                 kPermitRatioLimit, static_cast<int>(traffic));
    }

    const int sum = suggested_main + suggested_thumb;
    double boost = 1.0;
    // The boost needs both unused suggestion and a permit over twice the sum. With a sum of 600, a
    // permit of 1600 and traffic of 400, the ratio 1.5 is capped at 1.1.
    if (traffic < sum && sum < permit / 2) {
        // No traffic at all counts as far below: the largest boost.
        boost = traffic > 0 ? std::min(static_cast<double>(sum) / static_cast<double>(traffic), kMaxVideoBoost)
                            : kMaxVideoBoost;
    }
    int target = static_cast<int>((is_thumbnail ? suggested_thumb : suggested_main) * boost);
    if (exceed > 1) target = static_cast<int>(target / exceed);
    const int real_kbps = static_cast<int>(real / kMsPerSecond);
    int toward_real = target;
    // Goes only halfway from the real bitrate to the target, so a stream that sends little isn't
    // given the full amount: real 400 and target 600 give 500.
    if (real_kbps < target) toward_real = target - static_cast<int>((target - real_kbps) * kRealBitrateCatchUp);
    const int permitted =
        permit > kPermitUnrestrictedKbps ? toward_real : std::min(toward_real, permit / kPermitShareDivisor);
    const int goal = std::min(permitted, limit);

    // Resizing is for the main stream alone. It uses the goal before the hold times below, so the
    // size can change while the bitrate still waits.
    if (!is_thumbnail) adjustVideoSize(goal, half_limit);

    const int average_kbps = static_cast<int>(average / kMsPerSecond);
    int new_kbps = 0;
    const int64_t now = NowMs();
    if (std::abs(goal - average_kbps) > average / kBitrateChangeDivisor) {
        // Both directions measure their hold time from the last change of either kind, so a cut
        // also delays the next rise.
        if (goal < average_kbps && now - last_bitrate_change_ms_ > kBitrateDownHoldMs) {
            new_kbps = goal;
        } else if (goal > average_kbps && now - last_bitrate_change_ms_ > kBitrateUpHoldMs) {
            new_kbps = average_kbps + static_cast<int>((goal - average_kbps) * kUpStepShare);
        }
        // Zero means no change was chosen, which includes a goal of 0; the average then stays as
        // it was. The floor on the next line applies to cuts as well as rises.
        if (new_kbps > 0) {
            new_kbps = std::max(new_kbps, kMinAverageKbps);
            stream_->setAverageBitrate(static_cast<int64_t>(new_kbps) * kMsPerSecond);
            last_bitrate_change_ms_ = now;
            if (vrl::Random::chance(1, kVideoLogOneIn)) {
                VRL_LOGI("this: %p, type: %s, max permit bitrate: %d, suggested: (%d, %d, %d, %d, %d, %d, %d), "
                         "adjust: %f, adjust: %d, real bitrate: %d, old average: %d, current average: %d",
                         static_cast<void*>(this), is_thumbnail ? "thumb" : "main", permit, goal, suggested_main,
                         static_cast<int>(suggested_main * boost), target, toward_real, permitted, goal, boost,
                         new_kbps, real_kbps, average_kbps, static_cast<int>(stream_->averageBitrate() / kMsPerSecond));
            }
        }
    }

    // Takes the larger of old and new, so just after a cut this image is still judged by the old
    // average. When nothing changed, new_kbps is 0 and the old average wins.
    const int effective = std::max(new_kbps, average_kbps);
    if (effective > kAlwaysEncodeKbps) return true;
    // No measured real bitrate yet: nothing says the stream sends too much.
    const double real_share = real_kbps > 0 ? std::min(1.0, static_cast<double>(effective) / real_kbps) : 1.0;
    // At an effective 128 the base share is 0.4; a real bitrate of 256 halves it to 0.2, one image
    // in five. Sending more than the average thus thins out the images.
    const double allowance = effective * kLowRateImageShare / kAlwaysEncodeKbps * real_share;
    return frameGate(allowance, is_key_frame, false);
}

// Halves or restores the main stream's size, with a hold time between changes. For 1920x1080 the
// half size is 960x544 after rounding, and the 513 threshold applies because of the area; 1280x720
// uses 385.
void VideoOutputAdjuster::adjustVideoSize(int goal, int half_limit) {
    const int64_t now = NowMs();
    if (now - last_size_change_ms_ < kSizeChangeHoldMs) return;
    const int halve_below = full_size_.area() >= kLargeFullSizePixels ? kHalveBelowLargeKbps : kHalveBelowKbps;
    OXVideoSize wanted;
    bool chosen = false;
    if (goal <= kHalveShareOfHalfLimit * half_limit && goal < halve_below) {
        wanted = OXVideoSize{RoundUp16(static_cast<int>(full_size_.width * 0.5)),
                             RoundUp16(static_cast<int>(full_size_.height * 0.5))};
        chosen = true;
    } else if (goal >= kRestoreShareOfHalfLimit * half_limit) {
        wanted = full_size_;
        chosen = true;
    }
    // Leaving here without storing the time means that a size already in place doesn't restart the
    // hold.
    if (!chosen || wanted == stream_->outputSize()) return;
    stream_->setOutputSize(wanted);
    last_size_change_ms_ = now;
    VRL_LOGI("this: %p, type: %s, suggested: %d, size: (%dx%d)", static_cast<void*>(this), "main", goal, wanted.width,
             wanted.height);
}

bool VideoOutputAdjuster::checkDocument(bool is_key_frame, bool is_thumbnail) {
    ShareTransportMeasures t;
    if (!engine_ || !engine_->transportMeasures(t)) return false;
    const double exceed = t.maxPermitBitrateExceeded;
    const int64_t traffic = t.trafficOut * kBitsPerByte;
    const int permit = t.maxPermitBitrateKbps;
    if (exceed > kPermitRatioLimit) {
        VRL_LOGW("maxPermitBitrateExceeded %d,but %d in the second, video frame not send.", permit,
                 static_cast<int>(traffic));
        // Returns before the credit grows and before any bitrate change; key frames are dropped
        // too.
        return false;
    }
    const int suggested_main = t.suggestedMainKbps;
    const int suggested_thumb = t.suggestedThumbKbps;
    const int sum = suggested_main + suggested_thumb;
    double boost = 1.0;
    if (traffic < sum && permit > kDocumentPermitHeadroom * sum) {
        if (suggested_main < kBoostBelowKbps) {
            boost = kBoost;
        } else if (suggested_main < kSmallBoostBelowKbps) {
            boost = kSmallBoost;
        }
    }
    int target = static_cast<int>((is_thumbnail ? suggested_thumb : suggested_main) * boost);
    if (exceed > 1) target = static_cast<int>(target / exceed);
    const int max_average = engine_->maxAverageBitrateKbps();
    // A maximum of 1 or less is taken as no limit. Unlike in video mode, a thumbnail is held to
    // the same maximum as the main stream.
    if (max_average > 1) target = std::min(target, max_average);

    // Without a positive target the bitrate and frame rate of earlier images stay in force, and
    // the image still goes on to the gate.
    if (target > 0) {
        int kbps = adjustFrameRateAndBitrate(exceed, target);
        // Comes after the call above because that may raise the bitrate for a lower frame rate;
        // half the permit bounds the raised value.
        kbps = std::min(kbps, static_cast<int>(permit * kPermitShareForBitrate));
        const double virtual_kbps = kbps * bitrate_multiplier_;
        const int64_t average = stream_->averageBitrate();
        const int average_kbps = static_cast<int>(average / kMsPerSecond);
        const int whole = static_cast<int>(virtual_kbps);
        // The same 5 % threshold as in video mode, but without hold times: at an average of 400 a
        // difference of more than 20 is applied at once, up or down.
        if (std::fabs(virtual_kbps - average_kbps) > average / kBitrateChangeDivisor) {
            stream_->setAverageBitrate(static_cast<int64_t>(whole) * kMsPerSecond);
            // Leaves a fifth of headroom for peaks within the permit: 500 with a permit of 2000
            // gives 600. When rounding or the permit leaves no headroom, the stream's old maximum
            // stays.
            const int max_kbps = std::min(static_cast<int>(whole * kMaxOfAverage), permit);
            if (max_kbps > whole) stream_->setMaxBitrate(static_cast<int64_t>(max_kbps) * kMsPerSecond);
        } else if (!is_thumbnail && vrl::Random::chance(1, kDocumentLogOneIn)) {
            VRL_LOGI("this: %p, current screen capture video %s bitrate suggest real:%d, max permit: %d. virtual:%d. "
                     "current virtual:%d. realAndPermitRatio:%f, lastSecSendBit:%d,multiply:%f,frameRate:%d,cap:%d, "
                     "wanttedBitrate:%d, limit:%d",
                     static_cast<void*>(this), "main", target, permit, whole, average_kbps, exceed,
                     static_cast<int>(traffic), bitrate_multiplier_, frame_rate_, capture_frame_rate_, wanted_kbps_,
                     max_average);
        }
        if (stream_->isThumbnail() != is_thumbnail) {
            VRL_LOGE("wrong is thumb value:%d, with sessionout isthumb:%d", is_thumbnail ? 1 : 0,
                     stream_->isThumbnail() ? 1 : 0);
        }
    }

    const int c = capture_frame_rate_;
    const int jump = t.repairRateJump;
    // These cuts follow adjustFrameRateAndBitrate because it sets frame_rate_ anew and would
    // overwrite them. At a capture rate of 16 a third is 5, and the first accepted rate at or
    // above that is 8.
    if (jump >= kHighRepairJump && c >= kThirdRateFromCapture) {
        if (frame_rate_ > c / 3) {
            auto it = std::find_if(accepted_.begin(), accepted_.end(), [c](int r) { return r >= c / 3; });
            frame_rate_ = it != accepted_.end() ? *it : c / 2;
            frame_credit_ = 0;
        }
    } else if ((jump >= kHighRepairJump && c >= kHalfRateFromCapture) ||
               (jump >= kRepairJump && jump < kHighRepairJump && c >= kHalfRateFromCapture)) {
        if (frame_rate_ > c / 2) {
            frame_rate_ = c / 2;
            frame_credit_ = 0;
        }
    }

    const int own_suggested = is_thumbnail ? suggested_thumb : suggested_main;
    const int images = own_suggested == kOneImagePerSecondKbps ? 1 : AdjustFrameRateFromRepairRate();
    // A real frame rate of 0 would make every image a whole frame's credit.
    const int real_fps = std::max(1, CalcRealFrameRate());
    // The wanted images are spread over those that really arrive: 10 wanted of 20 arriving give
    // 0.5 each, so every second one passes. If fewer arrive than are wanted, all pass.
    return frameGate(static_cast<double>(images) / real_fps, is_key_frame, idleStreamProbe());
}

// Picks the lowest accepted rate whose share of the wanted bitrate exceeds what is available. With
// capture rate 30, 1500 wanted and 400 available, 6 needs 300 and 10 needs 500, so 10 is taken.
// The boost is 30 * 0.8 / 10 = 2.4, which raises the result to 960.
int VideoOutputAdjuster::adjustFrameRateAndBitrate(double exceed_ratio, int kbps) {
    const int c = capture_frame_rate_;
    const int per_second = std::max(1, c);
    bool found = false;
    for (int r : accepted_) {
        if (static_cast<int>(static_cast<int64_t>(r) * wanted_kbps_ / per_second) > kbps) {
            frame_rate_ = r;
            const double per_frame_boost = std::min(c * kPerFrameShare / r, kMaxPerFrameBoost);
            // The outer max keeps the result from falling below the input, as the boost drops
            // under 1 for rates near the capture rate and the cap may lie below kbps.
            kbps = std::max(kbps, std::min(static_cast<int>(kbps * per_frame_boost), kMaxBoostedKbps));
            found = true;
            break;
        }
    }
    // The bitrate covers every reduced rate. Above 1.5 the largest one is used, and once there it
    // is kept until the ratio falls to 0.8 or below; otherwise the full capture rate returns. The
    // gap prevents switching on every image.
    if (!found) {
        const int largest = accepted_.back();
        if (exceed_ratio > kLargestRateAbove) {
            frame_rate_ = largest;
        } else if (!(exceed_ratio > kKeepLargestRateAbove && frame_rate_ == largest)) {
            frame_rate_ = c;
        }
    }
    // Comes last so it bounds whichever rate was chosen. The bitrate is not recomputed, so a
    // thumbnail's fewer images share the same amount.
    if (stream_ && stream_->isThumbnail() && c >= kThumbHalfRateFromCapture && frame_rate_ > c / 2) {
        frame_rate_ = c / 2;
    }
    return kbps;
}

// Gives the rate for this image without storing it, so the halving ends as soon as the repair rate
// is back at 35 or less. Halves round up, 15 to 8, and the result is at least 2.
int VideoOutputAdjuster::AdjustFrameRateFromRepairRate() {
    ShareTransportMeasures t;
    if (!engine_ || !engine_->transportMeasures(t)) return frame_rate_;
    const double factor = t.repairRate > kHighRepairRate ? kHighRepairRateFactor : 1.0;
    return std::max(kMinFrameRate, static_cast<int>(std::lround(frame_rate_ * factor)));
}

// The divisor must not be 0. Each side is cut to a whole number before rounding up: 1920x1080 by 3
// gives 640x368.
OXVideoSize VideoOutputAdjuster::roundTo(const OXVideoSize& size, double divisor) {
    return OXVideoSize{RoundUp16(static_cast<int>(size.width / divisor)),
                       RoundUp16(static_cast<int>(size.height / divisor))};
}

// Five seconds' worth of images at the current rate, so 10 gives 50; the answer moves whenever the
// document policy changes the rate.
int VideoOutputAdjuster::getGopSize() const { return kGopSeconds * frame_rate_; }

// At 3 images a second or fewer both sides are halved by integer division, without rounding to 16
// as elsewhere: 1920x1080 becomes 960x540.
OXVideoSize VideoOutputAdjuster::calculateCurrentOutputSize(const OXVideoSize& size, int frame_rate) const {
    if (frame_rate > kHalveWhenRateAtMost) return size;
    return OXVideoSize{size.width / 2, size.height / 2};
}

double VideoOutputAdjuster::getPermitRatioLimit() const { return kPermitRatioLimit; }

int VideoOutputAdjuster::adjustByPermitRatio(double ratio, int value) const {
    // Zero would divide by zero, so the value passes unchanged. A ratio above 1 lowers it, 1000 at
    // 1.25 to 800, and one below 1 raises it.
    if (ratio == 0) return value;
    return static_cast<int>(value / ratio);
}
