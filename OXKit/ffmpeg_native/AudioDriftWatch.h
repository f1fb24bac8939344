#pragma once
// Watches how far playout runs ahead of capture. Each delivery past the
// threshold is one event; three events inside one five-second window ask for
// a resynchronisation, fewer let the window lapse.

#include <cstdint>

class AudioDriftWatch {
public:
    // Played minus captured bytes at which one event counts (about 1.5 s of
    // 48 kHz mono).
    static constexpr int32_t kDriftBytes = 143361;
    static constexpr int64_t kWindowMs = 5000;
    static constexpr int kEventsForResync = 3;

    // After one capture delivery: true when a resynchronisation is due (the
    // caller then resets the counters and calls reset()).
    bool onDelivery(uint64_t capturedBytes, uint64_t playedBytes, int64_t nowMs);
    void reset();
    int events() const { return events_; }

private:
    int64_t windowStartMs_ = 0;
    int events_ = 0;
};
