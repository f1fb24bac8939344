/*
 * Steers the microphone volume by how loud the audio is before and after filtering.
 * processRawAudio and processFilteredAudio measure a frame, getProbResult turns the measurements
 * into scores, and changeVolumeIfNeed acts on the scores, so they have to run in that order. A
 * pause set by the first or last step makes the others return early until processRawAudio lifts
 * it. Volume reads and writes on the device are posted, by default to the shared dispatch queue;
 * the cached volume and the selected microphone are asked for directly.
 */
#include "VRLKit/Audio/OXAutoAnalogLevelChecker.h"

#include <algorithm>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr int64_t kPauseMs = 500;
constexpr int64_t kChangeSpacingMs = 200;
constexpr int64_t kDeviceLifetimeMs = 300000;
constexpr int64_t kLatePauseMs = 250;  // pause length once a microphone is old
constexpr long kCountBasis = 960;       // counts are per 20 ms at 48 kHz
// Volumes the checker leaves alone.
constexpr float kMuteVolume = 0.001f;
constexpr float kQuietMiddleLow = 0.35f, kQuietMiddleHigh = 0.7f;
constexpr float kKeepLow = 0.25f, kKeepHigh = 0.75f;

}  // namespace

OXAutoAnalogLevelChecker::OXAutoAnalogLevelChecker(std::shared_ptr<VRLMicVolumePort> deviceManager,
                                                   Post post)
    : deviceManager_(std::move(deviceManager)), post_(std::move(post)) {
    if (!post_) {
        post_ = [](std::function<void()> fn) {
            VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, std::move(fn));
        };
    }
}

// Requires n above 0, which both callers check, because the mean divides by it. A sample can count
// as over only after it has passed high, so over cannot exceed highCount.
void OXAutoAnalogLevelChecker::countFrame(const short* samples, unsigned long n, int32_t& over,
                                          int32_t& highCount, int32_t& avg) const {
    int64_t o = 0, h = 0, sum = 0;
    for (unsigned long i = 0; i < n; ++i) {
        // 16-bit magnitude: -32768 stays negative and counts as neither.
        const int16_t m = static_cast<int16_t>(samples[i] < 0 ? -samples[i] : samples[i]);
        if (m > high) {
            ++h;
            if (m > overLimit) ++o;
        }
        sum += m;
    }
    const int64_t len = static_cast<int64_t>(n);
    over = static_cast<int32_t>(o * len / kCountBasis);
    highCount = static_cast<int32_t>(h * len / kCountBasis);
    avg = static_cast<int32_t>(sum / len);
}

void OXAutoAnalogLevelChecker::refreshMicrophone(int64_t seenAt) {
    if (!deviceManager_) return;
    const std::string selected = deviceManager_->getSelectedMicrophone();
    // The time restarts only when the id changes, so it marks when this microphone was first seen,
    // and changeVolumeIfNeed measures its age from there.
    if (selected != microphone) {
        microphone = selected;
        deviceSeenTime = seenAt;
    }
}

void OXAutoAnalogLevelChecker::processRawAudio(const short* samples, unsigned long n) {
    if (samples == nullptr || n == 0) return;
    const int64_t now = vrl::KitClock::steadyMs();
    lastProcessTime = now;
    if (pauseStart == 0) pauseStart = now;
    if (paused) {
        if (now - pauseStart < kPauseMs && now >= pauseStart) return;
        paused = false;
    }
    if (now - lastVolumeChangeTime >= kChangeSpacingMs && deviceManager_) {
        volume = deviceManager_->getCachedSelectedMicVolume();
        // An unknown volume is requested through a posted task so that a later frame can find it
        // in the cache; until then changeVolumeIfNeed does nothing.
        if (volume < 0) {
            refreshMicrophone(now);
            auto manager = deviceManager_;
            const std::string mic = microphone;
            post_([manager, mic] { manager->getMicrophoneVolume(mic); });
        }
        // A practically muted microphone, or one between 0.35 and 0.7, is not steered, so a pause
        // begins and the frame is not measured.
        if ((volume >= 0 && volume < kMuteVolume) ||
            (volume > kQuietMiddleLow && volume < kQuietMiddleHigh)) {
            paused = true;
            pauseStart = now;
            return;
        }
    }
    countFrame(samples, n, rawOver, rawHigh, rawAvg);
    frameSize = static_cast<int32_t>(n);
}

void OXAutoAnalogLevelChecker::processFilteredAudio(const short* samples, unsigned long n) {
    if (samples == nullptr || n == 0 || paused) return;
    countFrame(samples, n, procOver, procHigh, procAvg);
}

bool OXAutoAnalogLevelChecker::getProbResult(int& down, int& up) {
    if (paused) {
        downProb = upProb = -1;
        return false;
    }
    if (rawOver >= 101 && procOver >= 11) {
        downProb = 100;
        down = 100;
        return true;
    }
    // With rawOver 50 and procOver 5 this gives 40 + 20 = 60.
    int64_t d = std::min<int64_t>(static_cast<int64_t>(rawOver) * 80 / 100, 80) +
                std::min<int64_t>(4 * static_cast<int64_t>(procOver), 60);
    if (rawAvg > procAvg && procAvg > 6000) {
        d += std::min(rawAvg / 1000, 20) +
             std::min<int64_t>((static_cast<int64_t>(rawAvg) * 15 / procAvg) / 2, 15);
    }
    d = std::min<int64_t>(d, 100);
    // Mild signs of overload raise the score to 40, enough for the log line in changeVolumeIfNeed
    // but below the 70 that a downward step must exceed.
    if (d < 40 && (rawOver >= 10 || procAvg >= high || rawAvg >= high || rawOver + procOver >= 10)) {
        d = 40;
    }
    downProb = static_cast<int32_t>(d);
    down = downProb;

    upProb = -1;
    if (procAvg > rawAvg && rawAvg >= 1 && rawAvg <= 2999) {
        // Averages of 80 raw and 400 filtered give 150 / 3 = 50. At volume 0.04 the next two lines
        // add 10 and 50, and 110 is cut to 100.
        int64_t u = std::min<int64_t>((static_cast<int64_t>(procAvg) * 30 / rawAvg) / 3, 100);
        if (volume < 0.05f) u += 10;
        if (rawAvg <= 199 && volume > 0 && volume < 0.5f) u += rawAvg <= 99 ? 50 : 40;
        upProb = static_cast<int32_t>(u);
        if (u > 100) {
            upProb = 100;
            up = upProb;
            return true;
        }
    }
    if (rawAvg <= 499 && upProb <= 39 && procAvg > rawAvg / 2) {
        uint32_t oneIn = 1;
        if (volume > 0.8f) {
            oneIn = 30;
        } else if (volume > 0.7f) {
            oneIn = 20;
        } else if (volume > 0.6f) {
            oneIn = 10;
        }
        // Integer division turns -1 into 0, so the result lies between 40 and 43, too low for the
        // upward step in changeVolumeIfNeed.
        if (vrl::Random::chance(1, oneIn)) upProb = upProb / 10 + 40;
    }
    up = upProb;
    return true;
}

bool OXAutoAnalogLevelChecker::changeVolumeIfNeed() {
    if (paused) return false;
    if (downProb > 39 || upProb >= 40) {
        VRL_LOGI("[Over-Limit,High,Avg] Raw:[%d, %d, %d], After:[%d, %d, %d]. frameSize:%d, "
                 "volume:%d. DownProb:%d, UpProb:%d",
                 rawOver, rawHigh, rawAvg, procOver, procHigh, procAvg, frameSize,
                 static_cast<int>(volume * 100), downProb, upProb);
    }
    if (lastProcessTime - lastVolumeChangeTime < kChangeSpacingMs &&
        lastProcessTime >= lastVolumeChangeTime) {
        return false;
    }
    if (deviceSeenTime != 0 && lastProcessTime - deviceSeenTime > kDeviceLifetimeMs) {
        paused = true;
        // Setting the start 250 ms back leaves 250 of the 500 ms. A microphone seen for more than
        // five minutes comes back here after each pause, so its volume is left alone.
        pauseStart = lastProcessTime - kLatePauseMs;
        return false;
    }
    if (volume < 0 || (volume > kKeepLow && volume < kKeepHigh)) return false;

    bool downward;
    if ((volume > 0.8f && downProb > 70) || (volume > 0.75f && downProb > 80)) {
        downward = true;
    } else if ((volume < 0.1f && upProb > 80) || (volume < 0.2f && upProb > 85) ||
               (volume < 0.25f && upProb >= 100)) {
        downward = false;
    } else {
        return false;
    }
    if (!deviceManager_) return false;
    refreshMicrophone(lastProcessTime);

    // The added 0.001 keeps a volume just under a whole percent from being truncated: 0.8199999
    // gives 82 instead of 81.
    const int current = static_cast<int>((volume + 0.001f) * 100);
    int target;
    if (downward) {
        // At volume 0.9 and a score of 95 the target is 90 - 4 = 86; raising goes one percent at a
        // time.
        const int step = downProb >= 100 ? 5 : downProb >= 91 ? 4 : downProb > 80 ? 2 : 1;
        target = current - step;
    } else {
        target = current + 1;
    }
    target = std::clamp(target, 0, 100);
    VRL_LOGI("set mic volume from %d to %d by autoAnalogLevelCheck. prob:%d", current, target,
             downward ? downProb : upProb);
    auto manager = deviceManager_;
    const std::string mic = microphone;
    // The task holds its own reference to the manager and a copy of the id, since it may run after
    // this call has returned. Reading back after the set lets the cached volume become known
    // again.
    post_([manager, mic, target] {
        manager->setMicrophoneVolume(mic, static_cast<float>(target) / 100.0f);
        manager->getMicrophoneVolume(mic);
    });
    lastVolumeChangeTime = lastProcessTime;
    return true;
}
