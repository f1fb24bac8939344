/*
 * Turns captured PCM blocks of varying size into encoded frames for the delegate. Each capture
 * call checks the device time stamp and appends the block to the ring; whole frames are then cut
 * from it and pass through the filters, muting, the recording tap, voice and level tracking, and
 * finally the decision to send. A remainder shorter than a frame waits in the ring for the next
 * call. captureMutex_ guards the encoder, time stamps and levels, and filterLock the filter list.
 * Capture takes filterLock while holding captureMutex_, so other code must not take them in the
 * opposite order.
 */
#include "VRLKit/Audio/VRLAudioSessionOut.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr int kSlackMs = 40;           // tolerated jitter of device time stamps
constexpr int kFutureWarnMs = 20;
constexpr int kPastRestartMs = 800;
constexpr int kPastRestartLinuxMs = 400;
constexpr int kFarPastRepairMs = 1000;
constexpr int kRingDriftWarnMs = 150;
constexpr int kLevelStride = 20;        // every 20th sample feeds the level
constexpr int kVadSlowFactor = 60;
constexpr int kLevelSlowFactor = 10;
constexpr float kVadOn = 0.2f;
constexpr float kVadOff = 0.1f;
constexpr int kSilentLogOneIn = 250;
constexpr int kFilterOrderCheckEvery = 100;

// Frames per 20 ms, which scales the smoothing weights so that short frames do not make the levels
// move faster; 40 ms frames count as 1.
int framesPerUnit(int ms) { return ms == 5 ? 4 : ms == 10 ? 2 : 1; }

}  // namespace

std::shared_ptr<VRLAudioSessionOut> VRLAudioSessionOut::init(int sampleRate, int frameMs) {
    auto s = std::make_shared<VRLAudioSessionOut>(sampleRate);
    vrl::LockGuard captureLock(s->captureMutex_);
    s->ringBuffer = std::make_shared<VRLRingBuffer>();
    s->ringBuffer->setSampleRate(sampleRate);
    s->opus = VRLOpus::initWithSampleRate(sampleRate, frameMs);
    s->lastOutputTime = vrl::KitClock::serverMs();
    return s;
}

VRLAudioSessionOut::VRLAudioSessionOut(const int& rate)
    : sampleRate(rate), codecMetrix(std::make_shared<OXAudioCodecMetrix>()) {}

VRLAudioSessionOut::~VRLAudioSessionOut() {
    const VRLPublicIndicator sent = codecMetrix->bitrateIndicator(codecMetrix->bitrate.count());
    if (callQuality && !sent.unset) callQuality->setLocalAudioOutput(sent);
    codecMetrix->stop();
    codecMetrix->reset();
}

void VRLAudioSessionOut::addFilter(std::shared_ptr<VRLAudioFilterProtocol> filter) {
    if (!filter) return;
    vrl::RecursiveLockGuard lock(filterLock);
    // The echo canceller goes to the front and other filters to the end, so those run in the order
    // they were added.
    if (filter->filterType() == VRLAudioFilterProtocol::kEchoCancellation) {
        filters.insert(filters.begin(), std::move(filter));
    } else {
        filters.push_back(std::move(filter));
    }
}

void VRLAudioSessionOut::removeFilter(const std::shared_ptr<VRLAudioFilterProtocol>& filter) {
    vrl::RecursiveLockGuard lock(filterLock);
    auto it = std::find(filters.begin(), filters.end(), filter);
    if (it != filters.end()) filters.erase(it);
}

bool VRLAudioSessionOut::replaceFilter(const std::shared_ptr<VRLAudioFilterProtocol>& old,
                                       std::shared_ptr<VRLAudioFilterProtocol> replacement) {
    // Taken although the original design did not: the filter loop reads the
    // list on the capture thread while the engine replaces on another.
    vrl::RecursiveLockGuard lock(filterLock);
    auto it = std::find(filters.begin(), filters.end(), old);
    if (it == filters.end() || !replacement) return false;
    *it = std::move(replacement);
    return true;
}

bool VRLAudioSessionOut::hasFilter(const std::shared_ptr<VRLAudioFilterProtocol>& filter) {
    vrl::RecursiveLockGuard lock(filterLock);
    return std::find(filters.begin(), filters.end(), filter) != filters.end();
}

// The encoder and its settings are the capture thread's, which encodes under
// the capture lock; the engine sets the quality from that thread before each
// capture, the application and the call from theirs, while a music-mode
// switch may replace the encoder.
void VRLAudioSessionOut::setAudioQuality(int q) {
    vrl::LockGuard captureLock(captureMutex_);
    if (opus) opus->setQuality(q);
}

int VRLAudioSessionOut::getAudioQuality() const {
    vrl::LockGuard captureLock(captureMutex_);
    return opus ? opus->getQuality() : 0;
}

bool VRLAudioSessionOut::isMusicMode() const {
    vrl::LockGuard captureLock(captureMutex_);
    return musicModeLocked();
}

bool VRLAudioSessionOut::musicModeLocked() const { return opus && !opus->isVoice(); }

void VRLAudioSessionOut::setMusicMode(bool music) {
    vrl::LockGuard captureLock(captureMutex_);
    if (!opus || music == musicModeLocked()) return;
    // The new encoder takes over the frame duration. Asking for the mode already in use returns
    // above and keeps the encoder with its state.
    auto next = VRLOpus::initWithSampleRate(sampleRate, opus->getFrameMs());
    if (next) next->setVoice(!music);
    opus = next;
}

void VRLAudioSessionOut::cleanInputTimestamp() {
    // A restarted back-end may already deliver on its new capture thread.
    vrl::LockGuard captureLock(captureMutex_);
    // Zero means no earlier stamp: the next capture skips the comparison with the last block and
    // works out the ring time afresh.
    lastInputTimestamp = 0;
    ringTimestamp = 0;
}

// Returns the time to use for this block, after comparing the stamp with the one expected from the
// last block and then with the wall clock. ok only becomes the capture call's return value; the
// audio is processed either way.
int64_t VRLAudioSessionOut::checkTimestamp(int64_t ts, int64_t now, int dur, bool& ok) {
    const int64_t last = lastInputTimestamp;
    if (ts == 0) ts = now;
    // With last = 1000 and a 20 ms block, stamps from 960 to 1060 are accepted. The first stamp
    // after a reset has nothing to be compared with.
    if (!(last == 0 || (ts >= last - kSlackMs && ts <= last + dur + kSlackMs))) {
        VRL_LOGW("AEC: wrong timestamp due to last timestamp. last:%lld, data:%lld, diff:%lld, curr:%lld, "
                 "data_curr diff:%lld, data duration:%d. isMute:%d",
                 static_cast<long long>(last), static_cast<long long>(ts), static_cast<long long>(ts - last),
                 static_cast<long long>(now), static_cast<long long>(std::llabs(ts - now)), dur, isMute ? 1 : 0);
        // Both branches clear ok, so a stamp outside the window fails the call once it is over 400
        // ms behind the clock.
        if (ts < now - kPastRestartMs) {
            ok = false;
            VRL_LOGE("AEC: input audio timestamp < curr timestamp - 800 (%lldms): %lld,%lld",
                     static_cast<long long>(now - ts), static_cast<long long>(ts), static_cast<long long>(now));
        } else if (ts < now - kPastRestartLinuxMs) {
            ok = false;
            VRL_LOGE("AEC: input audio timestamp < curr timestamp - 400 (%lldms) in MacOS: %lld,%lld",
                     static_cast<long long>(now - ts), static_cast<long long>(ts), static_cast<long long>(now));
        }
        const int64_t gap = std::llabs(now - ts);
        // The usual repair is last + dur, which keeps the stamps continuous. Now and then the wall
        // clock is taken instead, so a long run of repaired stamps is pulled back to real time.
        if (gap < kSlackMs && vrl::Random::chance(1, 40)) {
            ts = now;
        } else if (gap <= kFutureWarnMs && std::llabs(ts - last) > kPastRestartMs) {
            ts = now;
        } else {
            ts = vrl::Random::chance(1, 80) ? now : last + dur;
        }
    }
    if (ts > now + kSlackMs) {
        VRL_LOGW("AEC: input audio timestamp > curr timestamp +40 (%lldms):%lld,%lld",
                 static_cast<long long>(ts - now), static_cast<long long>(ts), static_cast<long long>(now));
        ts = now + kSlackMs;
    } else if (ts > now + kFutureWarnMs) {
        VRL_LOGW("AEC: input audio timestamp > curr timestamp +20 (%lldms):%lld,%lld",
                 static_cast<long long>(ts - now), static_cast<long long>(ts), static_cast<long long>(now));
    } else if (ts >= now - kSlackMs) {
        // plausible
    } else if (ts < now - kPastRestartMs && ok) {
        VRL_LOGE("AEC: input audio timestamp < curr timestamp - 800 (%lldms): %lld,%lld",
                 static_cast<long long>(now - ts), static_cast<long long>(ts), static_cast<long long>(now));
        // A first stamp this old fails the call. Later, if the last stamp is over 1000 ms behind
        // as well, the time moves to the clock in about one call out of four and is otherwise
        // kept.
        if (last == 0) {
            ok = false;
        } else if (last < now - kFarPastRepairMs && vrl::Random::chance(1, 4)) {
            ts = now;
        }
    } else if (vrl::Random::chance(1, 8)) {
        VRL_LOGW("AEC: (1/8) input audio timestamp < curr timestamp - 40 (%lldms): %lld,%lld",
                 static_cast<long long>(now - ts), static_cast<long long>(ts), static_cast<long long>(now));
    }
    return ts;
}

void VRLAudioSessionOut::runFilters(char* frame, int bytes, int64_t frameTs, int32_t delayMs) {
    // Held for the whole pass, so a filter cannot leave the list while it runs; adding, removing
    // and replacing from other threads wait until the frame is done.
    vrl::RecursiveLockGuard lock(filterLock);
    if (seqid % kFilterOrderCheckEvery == 1 && filters.size() >= 2 &&
        filters.front()->filterType() != VRLAudioFilterProtocol::kEchoCancellation) {
        for (size_t i = 0; i < filters.size(); ++i) {
            if (filters[i]->filterType() == VRLAudioFilterProtocol::kEchoCancellation) {
                VRL_LOGE("MUST NOT: AEC filter is not first filter,now in index:%i", static_cast<int>(i));
                break;
            }
        }
    }
    for (const auto& f : filters) {
        // Filters that do not ask to be skipped still get the microphone signal while muted,
        // because the frame is silenced only after this pass.
        if (isMute && f->skipWhileMuted()) continue;
        const int type = f->filterType();
        // The echo canceller takes the frame's capture time; other filter
        // kinds of the same type code get the plain call.
        auto* aec = type == VRLAudioFilterProtocol::kEchoCancellation ? dynamic_cast<VRLAudioFilterAEC3*>(f.get())
                                                                      : nullptr;
        if (aec) {
            aec->filterAudio(frame, bytes, false, frameTs, delayMs);
        } else {
            f->filterAudio(frame, bytes);
        }
        if (type == VRLAudioFilterProtocol::kNoiseSuppression) {
            if (auto* ns = dynamic_cast<VRLAudioFilterRnnoise*>(f.get())) vadProbability = ns->getVadRatio();
        }
    }
}

void VRLAudioSessionOut::trackVoice(int k) {
    const float p = vadProbability;
    float& s = vadSmoothed;
    // Fast attack: from 0, a probability of 1 gives 0.5, which is above 0.2, so a single clearly
    // voiced frame opens the gate.
    if (p > s) {
        s = (p + s) / 2;
    } else {
        // Slow release: with k = 1 and no voice, the value shrinks by a factor of 60/61 a frame.
        // From 1.0 it takes about 140 frames, or 2.8 s at 20 ms, to get below 0.1, so short pauses
        // do not close the gate. Between 0.1 and 0.2 the state stays as it was.
        const float w = static_cast<float>(kVadSlowFactor * k);
        s = (p + w * s) / (w + 1);
    }
    if (s > kVadOn && !vadActive) {
        vadActive = true;
        if (dtxEnabled) VRL_LOGI("audio vadActive -> YES，有语音活动，开始发送音频");
        else VRL_LOGI("audio vadActive: YES while dtxEnabled is false");
    } else if (s < kVadOff && vadActive) {
        vadActive = false;
        if (dtxEnabled) VRL_LOGI("audio vadActive -> NO，短时无语音活动，可以停止发送音频帧");
        else VRL_LOGI("audio vadActive: NO while dtxEnabled is false");
    }
}

bool VRLAudioSessionOut::isVadActive() const {
    vrl::LockGuard captureLock(captureMutex_);
    return vadActive;
}

int32_t VRLAudioSessionOut::getLevelForTesting() const {
    vrl::LockGuard captureLock(captureMutex_);
    return level;
}

int32_t VRLAudioSessionOut::getTotalDurationForTesting() const {
    vrl::LockGuard captureLock(captureMutex_);
    return totalDuration;
}

int64_t VRLAudioSessionOut::getRingTimestampForTesting() const {
    vrl::LockGuard captureLock(captureMutex_);
    return ringTimestamp;
}

int VRLAudioSessionOut::frameLevel(const short* pcm, int n) const {
    if (isMute || n < kLevelStride) return 0;
    long long sum = 0;
    for (int i = 0; i < n; i += kLevelStride) sum += std::abs(static_cast<int>(pcm[i]));
    return static_cast<int>(sum / (n / kLevelStride));
}

std::shared_ptr<VRLOpus> VRLAudioSessionOut::encoderForTesting() {
    vrl::LockGuard captureLock(captureMutex_);
    return opus;
}

void VRLAudioSessionOut::encodeAndSend(const short* pcm, int n, int ms, int a,
                                       const std::shared_ptr<VRLAudioFrameContext>& ctx) {
    int code = 0;
    // Picks the largest code whose amplitude does not exceed a, which needs the table in ascending
    // order: a = 100 gives code 4 (70), since code 5 starts at 110.
    for (int v = 0; v < VRLAudioFrameContext::kVolumeCodes; ++v) {
        if (VRLAudioFrameContext::vTable[v] <= a) code = v;
    }
    ctx->setVolume(isMute ? 0 : code);
    std::vector<char> out(static_cast<size_t>(std::max(n, 1)));
    const int len = opus ? opus->encode(pcm, out.data(), n) : 0;
    // A negative result is an encoder error: nothing is sent for this frame,
    // and no sequence number is spent on it.
    if (len < 0) {
        VRL_LOG_SAMPLED(VRL_LOGW, "audio encode failed: %d", len);
        return;
    }
    shared_const_buffer payload(out.data(), static_cast<size_t>(len));
    if (level > 0) codecMetrix->bitrate.addValue(len);
    lastOutputTime = vrl::KitClock::serverMs();
    const int16_t seq = ++seqid;
    // Grows only with encoded frames, so the initial silence is measured in encoded audio, not in
    // captured audio.
    totalDuration += ms;
    lastOutputResult = delegate ? delegate->outputAudioData(payload, ctx, seq) : -1;
}

bool VRLAudioSessionOut::processNewAudioCaptureData(OXAudioBuffer buffer,
                                                    std::shared_ptr<VRLAudioFrameContext> context) {
    vrl::LockGuard captureLock(captureMutex_);
    if (!context) context = std::make_shared<VRLAudioFrameContext>();
    if (!opus || !ringBuffer) return true;
    const int ms = context->frameMs();
    opus->setFrameMs(ms);
    const int k = framesPerUnit(ms);
    // Read after setFrameMs, because the frame size goes with the duration. A size of 0 must
    // return before the divisions by frameBytes.
    const int n = opus->getEncFrameSize();
    const int frameBytes = 2 * n;
    if (n <= 0) return true;
    const int bytes = static_cast<int>(std::min<uint64_t>(buffer.bytes, static_cast<uint64_t>(ringBuffer->capacity())));
    const int dur = bytes * ms / frameBytes;
    const int bufferedBefore = ringBuffer->availableDataSize();
    const int avaDuration = bufferedBefore * ms / frameBytes;
    const int64_t now = vrl::KitClock::wallMs();
    bool ok = true;
    const int64_t ts = checkTimestamp(buffer.timestampMs, now, dur, ok);

    if (buffer.data && bytes > 0) ringBuffer->putData(static_cast<const char*>(buffer.data), bytes);

    // Whole frames per block. While sending, seqid grows by about this much per call, so the
    // division below makes the ring time re-anchor on roughly one call in four and not follow
    // every jitter of the device stamps.
    const int step = dur > ms ? dur / ms : 1;
    // ringTimestamp is the time of the oldest sample in the ring. An empty ring takes the block's
    // own stamp; with 10 ms left over and ts = 5000 the oldest sample dates from 4990.
    if (avaDuration == 0) {
        ringTimestamp = ts;
    } else if (ringTimestamp == 0 ||
               (bufferedBefore < frameBytes && (seqid / step) % 4 == 0)) {
        ringTimestamp = ts - avaDuration;
    } else if (std::llabs(ringTimestamp - ts) > kRingDriftWarnMs) {
        VRL_LOGW("maybe wrong ringbuffer timestamp:%lld. data timestamp:%lld, avaDuration:%d. audio seqid:%d",
                 static_cast<long long>(ringTimestamp), static_cast<long long>(ts), avaDuration, int(seqid.load()));
    }
    lastInputTimestamp = ts;

    std::vector<char> frame(static_cast<size_t>(frameBytes));
    auto* pcm = reinterpret_cast<short*>(frame.data());
    while (ringBuffer->hasFrameOfSize(frameBytes)) {
        ringBuffer->getFrame(frame.data(), frameBytes);
        const int64_t frameTs = ringTimestamp;
        if (levelChecker && !isMute) levelChecker->processRawAudio(pcm, static_cast<unsigned long>(n));
        // Stays 1 when no noise suppressor runs, so unmuted frames after the initial silence then
        // count as voice.
        vadProbability = 1.0f;
        runFilters(frame.data(), frameBytes, frameTs, buffer.delayMs);
        if (!isMute && levelChecker) levelChecker->processFilteredAudio(pcm, static_cast<unsigned long>(n));
        // Clearing comes after the filters, so they get real input during the initial silence.
        // Zeroing vadSmoothed as well makes trackVoice drop vadActive at once, without the slow
        // release.
        if (isMute || totalDuration < kInitialSilenceMs) {
            std::memset(frame.data(), 0, frame.size());
            vadProbability = 0;
            vadSmoothed = 0;
        }
        voiceActivity_.store(vadProbability, std::memory_order_relaxed);
        if (recordDispatch) recordDispatch->inputSample(shared_const_buffer(frame.data(), frame.size()), ringTimestamp);
        ringTimestamp += ms;
        trackVoice(k);

        const int a = frameLevel(pcm, n);
        // With a = 1100, one 20 ms frame (k = 1) moves the level from 0 to 100; two 10 ms frames
        // (k = 2) move it to 52 and then 101, so the pace per unit of time is about the same.
        level = (a + kLevelSlowFactor * k * level) / (kLevelSlowFactor * k + 1);
        if (++levelCount >= kLevelSlowFactor * k) {
            levelCount = 0;
            if (level != lastReportedLevel) {
                lastReportedLevel = level;
                if (delegate) delegate->reportAudioVolumeOfSelf(level);
            }
        }
        if (levelChecker && !isMute) {
            int down = 0, up = 0;
            if (levelChecker->getProbResult(down, up)) levelChecker->changeVolumeIfNeed();
        }

        bool send = !isMute && (!dtxEnabled || vadActive);
        if (!send) {
            // A silent frame still goes out when the last output returned 0, or when
            // silenceSendIntervalMs has passed since the last encoded frame.
            send = lastOutputResult == 0 || vrl::KitClock::serverMs() - lastOutputTime >= silenceSendIntervalMs;
            if (!send && vrl::Random::chance(1, kSilentLogOneIn)) VRL_LOGD("静音不发送. silent audio\n");
        }
        if (send) encodeAndSend(pcm, n, ms, a, context);
    }
    return ok;
}
