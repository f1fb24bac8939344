#pragma once
// Per-minute low-RTT rate of every remote member: the share of a window's
// ticks without a round-trip sample of 400 ms or more; 0 after more than 50
// lost samples, -1 when not counting, -2 when the member left.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "VRLKit/CallQuality/VRLXLAProtocol.h"
#include "VRLSdwan/Utils/VRLMutex.h"

struct VRLQXLARTTModel {
    int64_t countingSince = 0;
    int32_t highCount = 0;
    int32_t lostCount = 0;
    std::vector<int32_t> values;
    bool audioStopped = true;
    bool videoStopped = true;
    bool left = true;
    int32_t window = VRLXLAProtocol::kMinuteTicks;
    int32_t tickCount = 0;

    // Closes a full window: the rate over `window` ticks.
    void calculate();
    // Closes a window cut short (end of call): the rate over the ticks it
    // actually counted.
    void calculatePartial();

private:
    void append(int32_t divisorTicks);
};

class VRLQXLARTT : public VRLXLAProtocol {
public:
    // A sample this high counts against the window.
    static constexpr int32_t kHighRttMs = 400;
    // A sample that means "no round trip".
    static constexpr int32_t kLostSample = -1;
    // More lost samples than this make the window's rate 0.
    static constexpr int32_t kMaxLostSamples = 50;

    VRLQXLARTT() = default;
    VRLQXLARTT(const VRLQXLARTT&) = delete;
    VRLQXLARTT& operator=(const VRLQXLARTT&) = delete;

    void startAudio(bool on, int64_t timeMs, int64_t uid);
    void startVideo(bool on, int64_t timeMs, int64_t uid);
    void saveRTT(int32_t rttMs, int64_t uid);
    // Appends one more value per member from the samples since its last
    // window.
    void stop();
    // Closes the window of every member at once; no caller in the kit.
    void calculate();
    std::vector<int32_t> result(int64_t uid);
    void lastLowRTTRate(const std::function<void(int64_t, float)>& fn);
    void tick();
    void clear();

    void startTimerFirst(int32_t window, int64_t uid) override;
    void leavedTime(int64_t timeMs, int64_t uid) override;
    void joinUid(int64_t uid) override;

private:
    VRLQXLARTTModel& model(int64_t uid) VRL_REQUIRES(mutex_);
    void switchMedium(bool on, int64_t timeMs, VRLQXLARTTModel& m, bool VRLQXLARTTModel::*own,
                      bool VRLQXLARTTModel::*other);

    mutable vrl::RecursiveMutex mutex_;
    std::map<int64_t, VRLQXLARTTModel> models_ VRL_GUARDED_BY(mutex_);
};
