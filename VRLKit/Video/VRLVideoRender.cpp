#include "VRLKit/Video/VRLVideoRender.h"

#include <algorithm>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr size_t kSeqSpace = 65536;
constexpr uint16_t kSeqWrapSoon = 65501;
constexpr int64_t kWaitingLogMs = 101;
constexpr size_t kDecodeCheckMinQueue = 3;
constexpr int kDecodeCheckEvery = 10;
constexpr int kRunLogEvery = 50;
constexpr int64_t kRunLogMinMs = 100;
// The video may run this many audio frames ahead (more with long frames).
constexpr int kAheadTolerance = 3;
constexpr int kAheadToleranceLongFrames = 5;
constexpr int kLongAudioFrameMs = 20;
constexpr int kNoAudioDiffLimit = 100;
constexpr int kDefaultAudioFrameMs = 10;
constexpr size_t kHoldBackMaxQueue = 5;
constexpr int kHoldBackDelayMs = 10;
constexpr int kMaxRemoteInterval = 200;
constexpr int64_t kLongLocalGapMs = 400;
constexpr int64_t kLongGapDiffMs = 151;
constexpr int kShortRemoteInterval = 79;
constexpr int64_t kLongLocalGapDebugMs = 301;
constexpr int kSpeedDivisor = 30;
constexpr int kLagForAudioDelayMs = 270;
constexpr int kMaxSpeed = 8;
constexpr int kMaxAudioDelaySteps = 28;
constexpr int kSpeedForLateness = 3;
constexpr int kMaxDelayMs = 1000;
constexpr int kFallbackDelayMs = 33;
constexpr int64_t kFreezeMs = 151;
constexpr int kTopSpeedLevel = 9;
constexpr int kSpeedLevelLogFrom = 8;
constexpr int kLevelSaturatesAbove = 89;
constexpr size_t kBacklogMinQueue = 16;
constexpr int kBacklogMinLagMs = 1501;
constexpr size_t kBacklogDropQueue = 41;
constexpr int kImmediateDelayMs = 2;
constexpr int kLateByMs = 120;
constexpr int kMaybeLateByMs = 90;
constexpr int kLatenessPerDroppedFrame = 35;

int16_t asSigned(uint16_t v) { return static_cast<int16_t>(v); }

// Lagging frames are hidden one time in m, m growing with the lateness.
int hideOneIn(int lateness) {
    if (lateness > 1000) return 7;
    if (lateness > 700) return 6;
    if (lateness > 500) return 5;
    if (lateness > 300) return 4;
    if (lateness > 200) return 3;
    return 2;
}

}  // namespace

VRLVideoRender::VRLVideoRender(std::shared_ptr<VRLVideoRenderDelegate> delegate, long long uid_,
                               std::shared_ptr<VRLVideoAudioPort> audio)
    : uid(uid_),
      delegate_(std::move(delegate)),
      queue(VRLDispatch::sharedInst().createQueue()),
      seqFlags(new std::atomic<uint8_t>[kSeqSpace]),
      lastRenderTime(vrl::KitClock::wallMs()),
      audioEngine(std::move(audio)) {
    for (size_t i = 0; i < kSeqSpace; ++i) seqFlags[i].store(0, std::memory_order_relaxed);
}

VRLVideoRender::~VRLVideoRender() {
    int first = 1;
    const std::string text = videoLogText(&first);
    VRL_LOGI("VideoLog of %lld (%d-%hu):\n%s", uid, first, static_cast<unsigned short>(lastRenderSeq.load()),
             text.c_str());
    if (callQuality) {
        callQuality->reportVideoSeqs(uid, text);
        callQuality->videoCatonModel.end(vrl::KitClock::wallMs(), uid);
    }
}

void VRLVideoRender::setDelegate(std::shared_ptr<VRLVideoRenderDelegate> d) {
    vrl::LockGuard lk(delegateMutex_);
    delegate_ = std::move(d);
}

std::shared_ptr<VRLVideoRenderDelegate> VRLVideoRender::getDelegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return delegate_;
}

void VRLVideoRender::forgetPreviousFrame() { previousStamp.store(0); }

int VRLVideoRender::state() const {
    vrl::RecursiveLockGuard lk(mutex);
    return stateValue;
}

size_t VRLVideoRender::queuedFramesForTesting() const {
    vrl::RecursiveLockGuard lk(mutex);
    return frames.size();
}

uint8_t VRLVideoRender::seqFlagForTesting(uint16_t seq) const { return seqFlags[seq].load(); }

void VRLVideoRender::post() {
    auto self = shared_from_this();
    VRLDispatch::sharedInst().runOnQueue(queue, [self] { self->renderSchedule(); });
}

// ---- queueing ----------------------------------------------------------------

void VRLVideoRender::putFrame(std::shared_ptr<VRLRenderFrame> f) {
    if (!f) return;
    if (!f->context) f->context = std::make_shared<VRLVideoFrameContext>();
    vrl::RecursiveLockGuard lk(mutex);
    frames.push_back(f);
    if (f->seq >= kSeqWrapSoon && seqFlags[1].load() != 0) {
        for (size_t i = 0; i < kSeqSpace; ++i) seqFlags[i].store(0, std::memory_order_relaxed);
    }
    if (f->context->isIFrame()) {
        seqFlags[f->seq].fetch_or(kFlagKey);
        if (callQuality) callQuality->reportIFrame(uid);
    }
    if (frames.size() > kMaxQueuedFrames) trimToBound();

    const int64_t now = vrl::KitClock::wallMs();
    if (stateValue == kStateNew || stateValue == kStateIdle) {
        if (times.lastStateTime != 0) {
            times.waitingTime = now - times.lastStateTime;
            if (times.waitingTime >= kWaitingLogMs)
                VRL_LOGI("put videoSeq:%d  audioSeq:%d of user %lld. waiting size:%d while render waitingTime:%lld, "
                         "last state time:%lld. start time:%lld. decodeFinishTime:%lld",
                         f->seq, f->context->audioSeq, uid, static_cast<int>(frames.size()),
                         static_cast<long long>(times.waitingTime), static_cast<long long>(times.lastStateTime),
                         static_cast<long long>(lastRenderTime.load()),
                         static_cast<long long>(times.decodeFinishTime));
        }
        times.lastStateTime = now;
        stateValue = kStateScheduling;
        post();
        return;
    }
    if (stateValue == kStateWaitingDecode && !waitingForDecode.load()) {
        stateValue = kStateScheduling;
        times.lastStateTime = now;
        post();
    }
    const int16_t sseq = asSigned(f->seq);
    if (frames.size() < kDecodeCheckMinQueue || sseq % kDecodeCheckEvery != 0) return;
    auto d = getDelegate();
    if (waitingForDecode.load() && d && d->isLastFrameDecoded()) {
        VRL_LOGI("put videoSeq:%d  audioSeq:%d of user %lld. waiting size:%d. state:%d, last run time:%lld", f->seq,
                 f->context->audioSeq, uid, static_cast<int>(frames.size()), stateValue,
                 static_cast<long long>(times.lastRunTime));
        VRL_LOGW("decode check: last frame of user %lld decoded but OnFrameDecoded hasn't been called. force call it.",
                 uid);
        onFrameDecoded();
    } else if (sseq % kRunLogEvery == 0 && now - times.lastRunTime >= kRunLogMinMs) {
        VRL_LOGI("put videoSeq:%d  audioSeq:%d of user %lld. waiting size:%d. state:%d, last run time:%lld", f->seq,
                 f->context->audioSeq, uid, static_cast<int>(frames.size()), stateValue,
                 static_cast<long long>(times.lastRunTime));
    }
}

void VRLVideoRender::trimToBound() {
    // A peer that sends faster than its frame timing claims
    // would otherwise grow the queue for the whole call.
    const size_t before = frames.size();
    if (deleteToIFrame()) hideNext.store(true);
    int dropped = 0;
    while (frames.size() > kMaxQueuedFrames) {
        frames.erase(frames.begin() + 1);
        ++dropped;
    }
    if (dropped > 0) {
        hideNext.store(true);
        if (auto d = getDelegate()) d->reportSkipFrameNumber(dropped);
    }
    VRL_LOGW("render queue of user %lld over %d frames: %d cut", uid, static_cast<int>(kMaxQueuedFrames),
             static_cast<int>(before - frames.size()));
}

// ---- decode reports ----------------------------------------------------------

void VRLVideoRender::onFrameDecoded() {
    const int64_t now = vrl::KitClock::wallMs();
    {
        vrl::RecursiveLockGuard lk(mutex);
        if (times.firstDecodeDelay == 0) {
            times.decodeFinishTime = now;
            times.firstDecodeDelay = now - lastRenderTime.load();
        }
    }
    bool expected = true;
    if (!waitingForDecode.compare_exchange_strong(expected, false)) return;
    vrl::RecursiveLockGuard lk(mutex);
    if (stateValue != kStateWaitingDecode) return;
    times.lastStateTime = now;
    if (frames.empty()) {
        stateValue = kStateIdle;
        return;
    }
    stateValue = kStateScheduling;
    post();
}

bool VRLVideoRender::deleteToIFrame() {
    vrl::RecursiveLockGuard lk(mutex);
    size_t k = 0;
    for (size_t i = frames.size(); i-- > 1;) {
        if (frames[i]->context && frames[i]->context->isIFrame()) {
            k = i;
            break;
        }
    }
    if (k < 2) return false;
    VRL_LOGI("视频累积过多删除帧%d of %d. user:%lld", static_cast<int>(k), static_cast<int>(frames.size()), uid);
    frames.erase(frames.begin() + 1, frames.begin() + static_cast<std::ptrdiff_t>(k - 1));
    lateness.fetch_sub(kLatenessPerDroppedFrame * static_cast<int>(k - 1));
    if (auto d = getDelegate()) d->reportSkipFrameNumber(static_cast<int>(k - 1));
    return true;
}

// ---- scheduling --------------------------------------------------------------

void VRLVideoRender::keepNewestKeyFrameOnly() {
    vrl::RecursiveLockGuard lk(mutex);
    std::shared_ptr<VRLRenderFrame> key;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if ((*it)->context && (*it)->context->isIFrame()) {
            key = *it;
            break;
        }
    }
    if (key && frames.size() >= 2) {
        frames.clear();
        frames.push_back(key);
    } else if (!key) {
        frames.clear();
    }
    stateValue = kStateIdle;
    times.lastStateTime = vrl::KitClock::wallMs();
}

int VRLVideoRender::audioAdjustedDiff(const VRLRenderFrame& f, uint16_t& playing, int& frameMs) const {
    if (!audioEngine) {
        playing = f.context->audioSeq;
        frameMs = kDefaultAudioFrameMs;
        return 0;
    }
    playing = audioEngine->getCurrentPlayingSeqidOf(uid);
    frameMs = audioEngine->getAudioFrameMsOf(uid);
    const int d = asSigned(static_cast<uint16_t>(playing - f.context->audioSeq));
    int a = d + kAheadTolerance;
    if (frameMs > kLongAudioFrameMs && a < 0) a = d + kAheadToleranceLongFrames;
    if (playing == 0 && (a < -kNoAudioDiffLimit || a > kNoAudioDiffLimit)) a = 0;
    return a;
}

// False when this pass must end: no delegate (the queue is cut to its newest
// key frame), or a frame is still being decoded (the state says so and the
// decode's end schedules again).
bool VRLVideoRender::readyToSchedule() {
    for (;;) {
        if (!getDelegate()) {
            keepNewestKeyFrameOnly();
            return false;
        }
        if (!waitingForDecode.load()) return true;
        vrl::RecursiveLockGuard lk(mutex);
        if (stateValue != kStateScheduling) {
            VRL_LOGE("should not happen: render of user:%lld in %d state but called renderSchedule", uid, stateValue);
            return false;
        }
        if (waitingForDecode.load()) {
            stateValue = kStateWaitingDecode;
            times.lastStateTime = vrl::KitClock::wallMs();
            return false;
        }
        VRL_LOGI("call renderSchedule again as %lld already decoded.", uid);
    }
}

// The head of the queue and the queue's length; none (and the idle state)
// when the queue is empty.
std::shared_ptr<VRLRenderFrame> VRLVideoRender::headFrame(size_t& queued) {
    vrl::RecursiveLockGuard lk(mutex);
    if (frames.empty()) {
        stateValue = kStateIdle;
        times.lastStateTime = vrl::KitClock::wallMs();
        return nullptr;
    }
    queued = frames.size();
    return frames.front();
}

// A frame ahead of its audio waits while the queue is short: the pass ends
// and comes back after kHoldBackDelayMs.
bool VRLVideoRender::holdBackAhead(VRLRenderFrame& f, int audioDiff, uint16_t playing, size_t queued) {
    if (queued > kHoldBackMaxQueue || audioDiff >= 0) return false;
    const uint32_t oneIn = audioDiff == -1 ? 100 : (audioDiff == -2 ? 40 : 30);
    if (vrl::Random::chance(1, oneIn))
        VRL_LOGI("(1/30)视频超前暂不播，视频: %d 音频: %d, delta:%d, bufFrameNum:%d. user:%lld", f.context->audioSeq,
                 playing, audioDiff, static_cast<int>(queued), uid);
    // The task is armed first: it cannot run before this handler ends,
    // and whoever sees the flag sees the task armed.
    lastNextDelay_.store(kHoldBackDelayMs);
    releaseTask(nullptr, kHoldBackDelayMs);
    seqFlags[f.seq].fetch_or(kFlagHeld);
    return true;
}

// The sender's spacing of this frame against the local time since the last
// release, with a warning when either is unusually long.
VRLVideoRender::Pace VRLVideoRender::measurePace(const VRLRenderFrame& f, size_t queued) {
    Pace p;
    const int64_t now = vrl::KitClock::wallMs();
    const uint32_t previous = previousStamp.exchange(kHasPreviousStamp | f.context->timeLow);
    p.hasPrevious = (previous & kHasPreviousStamp) != 0;
    p.rawInterval = asSigned(static_cast<uint16_t>(f.context->timeLow - (previous & kStampMask)));
    p.interval = std::max(p.rawInterval, 0);
    // A release follows the sender's spacing from the frame before it. A
    // frame with none before it (a new scheduler, or the first after the
    // session let its decoder go) has no spacing to follow: one counted
    // from nothing is only the low bits of the sender's clock, so by their
    // sign the call's first picture waited nothing or the longest spacing,
    // and the pacing then carried that wait as every later frame's delay for
    // many seconds. Such a frame goes at once.
    p.capped = p.hasPrevious ? std::min(p.interval, kMaxRemoteInterval) : 0;
    p.local = now - lastRenderTime.load();
    if (p.local > kLongLocalGapMs || p.local - p.capped >= kLongGapDiffMs) {
        VRL_LOGW("user %lld video frame time interval (remote): %d, or duration (local):%d or diff too long (>200ms)",
                 uid, p.rawInterval, static_cast<int>(p.local));
        if (p.capped <= kShortRemoteInterval && p.local >= kLongLocalGapDebugMs) {
            vrl::RecursiveLockGuard lk(mutex);
            VRL_LOGW("debug info: last state time:%lld, wait frame time:%lld, decoderCost:%lld. start time:%lld. "
                     "waiting frame:%d",
                     static_cast<long long>(times.lastStateTime), static_cast<long long>(times.waitingTime),
                     static_cast<long long>(times.firstDecodeDelay), static_cast<long long>(lastRenderTime.load()),
                     static_cast<int>(queued));
        }
    }
    return p;
}

// The speed-up from the lag behind audio (handing what it cannot absorb to
// the audio side as extra delay), the lateness it accumulates, and the delay
// before this frame's release.
VRLVideoRender::Timing VRLVideoRender::releaseTiming(int delta, bool videoAhead, int frameMs, const Pace& p,
                                                     size_t queued) {
    Timing t;
    t.lagMs = frameMs * delta;
    t.speed = t.lagMs / kSpeedDivisor;
    if (t.lagMs >= kLagForAudioDelayMs) {
        t.speed = kMaxSpeed;
        if (audioEngine)
            audioEngine->setVideoDelayExtra(std::min(t.lagMs / kSpeedDivisor, kMaxAudioDelaySteps) - kMaxSpeed, uid);
    }
    // Frames queued behind this one are video the viewer gets late by their
    // spacing. Paced only by the sender's spacing that backlog (the start of
    // a call leaves one) would never shrink: unless the video already runs
    // ahead of its audio, it is a lag to catch up like one behind the audio.
    if (!videoAhead && queued > 1) {
        const int backlogMs = static_cast<int>(std::min<size_t>(queued - 1, kBacklogDropQueue)) * p.capped;
        t.speed = std::max(t.speed, backlogMs >= kLagForAudioDelayMs ? kMaxSpeed : backlogMs / kSpeedDivisor);
    }
    if (queued == 1) t.speed = std::min(t.speed, 1);
    if (t.speed <= kSpeedForLateness) {
        lateness.store(0);
    } else {
        lateness.store(std::max<int>(0, static_cast<int>(lateness.load() + p.local - p.capped)));
    }
    t.delayMs = static_cast<int>(p.capped - p.local - 1 - t.speed - lateness.load());
    if (t.delayMs < 0) t.delayMs = 0;
    if (t.delayMs > kMaxDelayMs) {
        VRL_LOGW("wrong render nextDelay. delta:%d,frameTimestampInterval:%d, delay:%d,duration:%d. nextDelayMs:%d, "
                 "bufFrameNum:%d, frameIntervalDurationDiffTime:%d, user:%lld.",
                 delta, p.capped, t.speed, static_cast<int>(p.local), t.delayMs, static_cast<int>(queued),
                 lateness.load(), uid);
        t.delayMs = kFallbackDelayMs;
    }
    return t;
}

void VRLVideoRender::reportFreeze(const Pace& p) {
    if (!callQuality || p.local - p.interval < kFreezeMs) return;
    const int freeze = static_cast<int>(p.local - p.interval);
    callQuality->videoCatonModel.setFreezeDuration(freeze, uid);
    VRL_LOGI("[video]caton interval:%d", freeze);
    if (p.hasPrevious) callQuality->reportVideoCatonDuration(uid, freeze);
}

void VRLVideoRender::recordSpeedLevel(const VRLRenderFrame& f, int delta, const Pace& p, const Timing& t,
                                      size_t queued) {
    const int v = delta <= kLevelSaturatesAbove ? delta / 10 + 1 : kTopSpeedLevel;
    seqFlags[f.seq].fetch_add(static_cast<uint8_t>(v));
    if (v >= kSpeedLevelLogFrom && vrl::Random::chance(1, 4))
        VRL_LOGI("video fastplay:%d, delta:%d,frameTimestampInterval:%d, delay:%d,duration:%lld. nextDelayMs:%d, "
                 "bufFrameNum:%d, frameIntervalDurationDiffTime:%d, user:%lld. (1/4)",
                 v, delta, p.capped, t.speed, static_cast<long long>(p.local), t.delayMs, static_cast<int>(queued),
                 lateness.load(), uid);
}

// A long queue far behind audio catches up: at kBacklogDropQueue it drops to
// the next key frame, below that it hides frames and releases at once.
// Returns the release delay to use.
int VRLVideoRender::catchUpBacklog(VRLRenderFrame& f, int delta, const Pace& p, const Timing& t, uint16_t playing,
                                   size_t queued) {
    if (queued < kBacklogMinQueue || t.lagMs < kBacklogMinLagMs) return t.delayMs;
    if (queued >= kBacklogDropQueue) {
        if (deleteToIFrame()) hideNext.store(true);
        return t.delayMs;
    }
    const int late = lateness.load();
    const bool hide = late < 101 || vrl::Random::u32() % static_cast<uint32_t>(hideOneIn(late)) == 0;
    if (hide) {
        seqFlags[f.seq].fetch_or(kFlagHidden);
        f.context->setFlag(VRLVideoFrameFlagNotRenderToScreen);
        VRL_LOGI("视频滞后不渲染：du:%d delta:%d, bufNum:%d, frameInterval:%d 视频：%d  音频：%d. user:%lld",
                 static_cast<int>(p.local + 1), delta, static_cast<int>(queued), p.capped, f.context->audioSeq,
                 playing, uid);
    } else {
        VRL_LOGI("视频滞后：du:%d delta:%d, bufNum:%d, frameInterval:%d 视频：%d  音频：%d. user:%lld",
                 static_cast<int>(p.local + 1), delta, static_cast<int>(queued), p.capped, f.context->audioSeq,
                 playing, uid);
    }
    return 0;
}

void VRLVideoRender::renderSchedule() {
    if (!readyToSchedule()) return;
    size_t queued = 0;
    const std::shared_ptr<VRLRenderFrame> f = headFrame(queued);
    if (!f) return;
    if (hideNext.exchange(false)) f->context->setFlag(VRLVideoFrameFlagNotRenderToScreen);
    lastRenderSeq.store(f->seq);

    uint16_t playing = 0;
    int frameMs = 0;
    const int audioDiff = audioAdjustedDiff(*f, playing, frameMs);
    if (holdBackAhead(*f, audioDiff, playing, queued)) return;
    const int delta = std::max(audioDiff, 0);

    const Pace pace = measurePace(*f, queued);
    const Timing timing = releaseTiming(delta, audioDiff < 0, frameMs, pace, queued);
    reportFreeze(pace);
    recordSpeedLevel(*f, delta, pace, timing, queued);
    const int delayMs = catchUpBacklog(*f, delta, pace, timing, playing, queued);

    lastNextDelay_.store(delayMs);
    // Armed before the head is removed (it runs on this strand, so not
    // before this handler ends): an observer that sees the queue shrink
    // knows the release is on its way.
    releaseTask(f, delayMs);
    vrl::RecursiveLockGuard lk(mutex);
    if (!frames.empty() && frames.front() == f) frames.pop_front();
}

void VRLVideoRender::releaseTask(std::shared_ptr<VRLRenderFrame> f, int delayMs) {
    {
        vrl::RecursiveLockGuard lk(mutex);
        if (times.lastRunTime == 0) times.lastRunTime = vrl::KitClock::wallMs();
    }
    std::weak_ptr<VRLVideoRender> weak = shared_from_this();
    auto task = [weak, f, delayMs] {
        auto self = weak.lock();
        if (!self) return;
        const int64_t now = vrl::KitClock::wallMs();
        {
            vrl::RecursiveLockGuard lk(self->mutex);
            const int64_t e = now - std::max(self->times.lastStateTime, self->times.lastRunTime);
            if (e > delayMs + kLateByMs || (e > delayMs + kMaybeLateByMs && vrl::Random::chance(1, 4)))
                VRL_LOGW("render of %lld run time delayed:%d, should be nextDelayMs:%d", self->uid,
                         static_cast<int>(e), delayMs);
        }
        if (f) {
            self->lastRenderTime.store(now);
            self->waitingForDecode.store(true);
            if (auto d = self->getDelegate()) {
                d->readyToRenderVideoFrame(f);
            } else {
                self->waitingForDecode.store(false);
            }
            vrl::RecursiveLockGuard lk(self->mutex);
            self->times.firstDecodeDelay = 0;
            self->times.decodeFinishTime = 0;
        }
        {
            vrl::RecursiveLockGuard lk(self->mutex);
            self->times.lastRunTime = now;
        }
        self->renderSchedule();
    };
    if (delayMs <= kImmediateDelayMs) {
        VRLDispatch::sharedInst().runOnQueue(queue, std::move(task));
    } else {
        VRLDispatch::sharedInst().scheduleOnQueue(queue, std::move(task), static_cast<unsigned long long>(delayMs));
    }
}

std::string VRLVideoRender::videoLogText(int* first) const {
    const int r = lastRenderSeq.load();
    int j = r;
    if (r < 2) {
        j = 1;
    } else {
        for (int k = 1; k < r; ++k) {
            if (seqFlags[k].load() != 0) {
                j = k;
                break;
            }
        }
    }
    if (first) *first = j;
    std::string text;
    for (int k = j; k < r; ++k) {
        const uint8_t e = seqFlags[k].load();
        if (e == 0) {
            text += "0";
            continue;
        }
        if (e & kFlagKey) text += "<I>";
        if (e & kFlagHeld) text += "-";
        if (e & kFlagHidden) text += "d";
        text += std::to_string(e & kFlagLevelMask);
    }
    return text;
}
