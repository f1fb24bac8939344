#pragma once
// Per-minute stall rate of every remote member's audio or video.
//
// Engine and call-manager events open and close session and freeze periods;
// each call-status tick advances every member's window, and a full window
// appends one value: 0..100 the share of session time the medium stood
// still, -1 no session time, -2 the member left (or never joined).

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "VRLKit/CallQuality/VRLXLAProtocol.h"
#include "VRLSdwan/Utils/VRLMutex.h"

struct VRLQXLACatonModel {
    bool isAudio = false;
    bool enabled = false;
    bool stopped = false;
    int32_t missCount = 0;
    int64_t freezeTotal = 0;
    int64_t measuredFreezeTotal = 0;
    int64_t sessionTime = 0;
    int64_t sessionStart = 0;
    int64_t freezeStart = 0;
    std::vector<int32_t> values;
    bool left = true;
    int32_t window = VRLXLAProtocol::kMinuteTicks;
    int32_t tickCount = 0;

    // Closes the window at `nowMs` and appends its value when it has one.
    void calculate(int64_t nowMs);
    // One step of the owner's tick for this model alone.
    void tick();
};

class VRLQXLACaton : public VRLXLAProtocol {
public:
    // Shortest audio and video freezes that count, ms.
    static constexpr int64_t kMinAudioFreezeMs = 201;
    static constexpr int64_t kMinVideoFreezeMs = 601;

    VRLQXLACaton() = default;
    VRLQXLACaton(const VRLQXLACaton&) = delete;
    VRLQXLACaton& operator=(const VRLQXLACaton&) = delete;

    // true for the audio object (the default), false for the video object.
    void setMediaKind(bool isAudio);
    bool isAudio() const;

    void setEnable(bool enable, int64_t timeMs, int64_t uid);
    void start(int64_t timeMs, int64_t uid);
    void end(int64_t timeMs, int64_t uid);
    void endAllWithTime(int64_t timeMs);
    void startFreeze(int64_t timeMs, int64_t uid);
    void endFreeze(int64_t timeMs, int64_t uid);
    void setFreezeDuration(int32_t durationMs, int64_t uid);
    void stop();
    std::vector<int32_t> result(int64_t uid);
    // Calls fn(uid, last value or -1) for every member, lock held.
    void lastLostRate(const std::function<void(int64_t, float)>& fn);
    void tick();
    void clear();

    void startTimerFirst(int32_t window, int64_t uid) override;
    void leavedTime(int64_t timeMs, int64_t uid) override;
    void joinUid(int64_t uid) override;

private:
    VRLQXLACatonModel& model(int64_t uid) VRL_REQUIRES(mutex_);
    int64_t minFreezeMs() const VRL_REQUIRES(mutex_);

    mutable vrl::RecursiveMutex mutex_;
    bool mediaIsAudio_ VRL_GUARDED_BY(mutex_) = true;
    std::map<int64_t, VRLQXLACatonModel> models_ VRL_GUARDED_BY(mutex_);
};
