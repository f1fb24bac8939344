#pragma once
// What every per-minute model offers the collector for a member's join,
// departure and first-window alignment.

#include <cstdint>

class VRLXLAProtocol {
public:
    // Ticks in a full window (one tick per second).
    static constexpr int32_t kMinuteTicks = 60;

    virtual void startTimerFirst(int32_t window, int64_t uid) = 0;
    virtual void leavedTime(int64_t timeMs, int64_t uid) = 0;
    virtual void joinUid(int64_t uid) = 0;

protected:
    // Never deleted through this interface.
    ~VRLXLAProtocol() = default;
};
