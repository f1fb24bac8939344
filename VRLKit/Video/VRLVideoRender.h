#pragma once
// Paces one remote member's received video. Frames are released one at a
// time on the scheduler's own strand, following the sender's frame timing,
// sped up when the video lags the member's audio and held back while it runs
// ahead; the next frame is not released before the previous one is reported
// decoded. Long backlogs are cut to the newest key frame, and the queue has a
// hard bound, so a peer cannot make it grow without limit.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Video/VRLVideoAudioPort.h"
#include "VRLKit/Video/VRLVideoRenderDelegate.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLVideoRender : public std::enable_shared_from_this<VRLVideoRender> {
public:
    enum State { kStateNew = 0, kStateScheduling = 1, kStateWaitingDecode = 2, kStateIdle = 3 };
    // Entry bits of the per-sequence flag table.
    static constexpr uint8_t kFlagKey = 0x80;
    static constexpr uint8_t kFlagHeld = 0x40;
    static constexpr uint8_t kFlagHidden = 0x20;
    static constexpr uint8_t kFlagLevelMask = 0x0F;
    // Most frames queued at once; beyond it the oldest are cut (see putFrame).
    static constexpr size_t kMaxQueuedFrames = 200;

    VRLVideoRender(std::shared_ptr<VRLVideoRenderDelegate> delegate, long long uid,
                   std::shared_ptr<VRLVideoAudioPort> audioEngine);
    ~VRLVideoRender();
    VRLVideoRender(const VRLVideoRender&) = delete;
    VRLVideoRender& operator=(const VRLVideoRender&) = delete;

    void putFrame(std::shared_ptr<VRLRenderFrame> f);
    void onFrameDecoded();
    bool deleteToIFrame();
    void renderSchedule();

    // Written and read by the incoming session.
    void setDelegate(std::shared_ptr<VRLVideoRenderDelegate> d);
    std::shared_ptr<VRLVideoRenderDelegate> getDelegate() const;
    // The next frame has no frame before it to follow (its decoder was let
    // go): it goes at once.
    void forgetPreviousFrame();
    int getLateness() const { return lateness.load(); }
    std::shared_ptr<VRLCallQuality> callQuality;

    // Observation for logs and tests.
    int state() const;
    size_t queuedFramesForTesting() const;
    uint8_t seqFlagForTesting(uint16_t seq) const;
    int lastNextDelayMsForTesting() const { return lastNextDelay_.load(); }
    // The per-frame text the destructor logs, from the flags so far.
    std::string videoLogText(int* first = nullptr) const;

    const long long uid;

private:
    struct Times {
        int64_t lastStateTime = 0;
        int64_t waitingTime = 0;
        int64_t firstDecodeDelay = 0;
        int64_t lastRunTime = 0;
        int64_t decodeFinishTime = 0;
    };

    void post();
    void releaseTask(std::shared_ptr<VRLRenderFrame> f, int delayMs);
    void keepNewestKeyFrameOnly();
    void trimToBound() VRL_REQUIRES(mutex);
    int audioAdjustedDiff(const VRLRenderFrame& f, uint16_t& playing, int& frameMs) const;

    // Steps of renderSchedule.
    struct Pace {
        // A frame was paced before this one: the spacing below is real.
        bool hasPrevious = false;
        int rawInterval = 0;  // sender's spacing, may be negative
        int interval = 0;     // the same, not below 0
        int capped = 0;       // the same, at most kMaxRemoteInterval
        int64_t local = 0;    // ms since the last release here
    };
    struct Timing {
        int lagMs = 0;
        int speed = 0;
        int delayMs = 0;
    };
    bool readyToSchedule();
    std::shared_ptr<VRLRenderFrame> headFrame(size_t& queued);
    bool holdBackAhead(VRLRenderFrame& f, int audioDiff, uint16_t playing, size_t queued);
    Pace measurePace(const VRLRenderFrame& f, size_t queued);
    Timing releaseTiming(int delta, bool videoAhead, int frameMs, const Pace& p, size_t queued);
    void reportFreeze(const Pace& p);
    void recordSpeedLevel(const VRLRenderFrame& f, int delta, const Pace& p, const Timing& t, size_t queued);
    int catchUpBacklog(VRLRenderFrame& f, int delta, const Pace& p, const Timing& t, uint16_t playing,
                       size_t queued);

    mutable vrl::Mutex delegateMutex_;
    std::shared_ptr<VRLVideoRenderDelegate> delegate_ VRL_GUARDED_BY(delegateMutex_);
    mutable vrl::RecursiveMutex mutex;
    std::deque<std::shared_ptr<VRLRenderFrame>> frames VRL_GUARDED_BY(mutex);
    // The sender's stamp of the last frame paced, with kHasPreviousStamp set;
    // 0 while there is none. Every 16-bit stamp, 0 included, is a real one,
    // so "none" is a bit of its own.
    static constexpr uint32_t kHasPreviousStamp = 1u << 16;
    static constexpr uint32_t kStampMask = 0xFFFFu;
    std::atomic<uint32_t> previousStamp{0};
    VRLStrand queue;
    std::atomic<uint16_t> lastRenderSeq{0};
    // One entry per 16-bit sequence number; written on the receive thread and
    // the strand, so the entries are atomic bytes.
    std::unique_ptr<std::atomic<uint8_t>[]> seqFlags;
    std::atomic<int64_t> lastRenderTime;
    std::shared_ptr<VRLVideoAudioPort> audioEngine;
    std::atomic<bool> hideNext{false};
    std::atomic<int> lateness{0};
    Times times VRL_GUARDED_BY(mutex);
    int stateValue VRL_GUARDED_BY(mutex) = kStateNew;
    std::atomic<bool> waitingForDecode{false};
    std::atomic<int> lastNextDelay_{0};
};
