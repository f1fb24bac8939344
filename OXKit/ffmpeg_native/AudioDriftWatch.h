#pragma once
// Watches how far playout runs ahead of capture. Each delivery past the
// threshold is one event; three events inside one five-second window ask for
// a resynchronisation, fewer let the window lapse. Measured from capture's
// start: a device that delivers its first capture late (some sources take
// seconds after they are opened) has playout ahead by that wait for good,
// which no resynchronisation changes, so it is not drift.

#include <cstdint>

class AudioDriftWatch {
public:
    // Played minus captured bytes at which one event counts (about 1.5 s of
    // 48 kHz mono).
    static constexpr int32_t kDriftBytes = 143361;
    static constexpr int64_t kWindowMs = 5000;
    static constexpr int kEventsForResync = 3;

    // After one capture delivery: true when a resynchronisation is due (the
    // caller then resets the counters and calls reset()). The first delivery
    // with captured bytes since the last reset marks capture's start.
    bool onDelivery(uint64_t capturedBytes, uint64_t playedBytes, int64_t nowMs);
    void reset();
    int events() const { return events_; }

private:
    int64_t windowStartMs_ = 0;
    int events_ = 0;
    bool captureStarted_ = false;
    int64_t aheadAtCaptureStart_ = 0;  // played minus captured bytes then
};
