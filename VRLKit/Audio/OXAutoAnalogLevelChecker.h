#pragma once
// Adjusts the operating system's microphone volume in small steps during a
// call: down when the captured signal clips or stays loud, up when it is very
// quiet while the volume is low. It compares each raw frame with the same
// frame after the capture filters, turns the comparison into "down" and "up"
// probabilities (0-100) and asks the device manager for a change on the
// shared dispatch queue. Volumes between 25 % and 75 % are left alone, and a
// microphone seen for more than five minutes is no longer changed.
//
// All calls come from the capture thread; only the device-manager calls run
// elsewhere (as posted tasks).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VRLKit/Audio/VRLMicVolumePort.h"

class OXAutoAnalogLevelChecker {
public:
    using Post = std::function<void(std::function<void()>)>;

    // `post` runs device-manager work; by default on the "SharedQ" strand.
    explicit OXAutoAnalogLevelChecker(std::shared_ptr<VRLMicVolumePort> deviceManager,
                                      Post post = nullptr);

    // Each unfiltered frame while not muted.
    void processRawAudio(const short* samples, unsigned long n);
    // The same frame after the filters (the capture session's part).
    void processFilteredAudio(const short* samples, unsigned long n);
    // After the filters: the probabilities; false while paused.
    bool getProbResult(int& down, int& up);
    // True when a volume change was issued.
    bool changeVolumeIfNeed();

    // ---- state, for the capture session and tests -------------------------
    int32_t overLimit = 30000;
    int32_t high = 20000;
    int32_t rawOver = 0, rawHigh = 0, rawAvg = 0;
    int32_t downProb = -1;
    int32_t procOver = 0, procHigh = 0, procAvg = 0;
    int32_t upProb = -1;
    int64_t lastVolumeChangeTime = 0;
    int64_t pauseStart = 0;
    int64_t lastProcessTime = 0;
    int64_t deviceSeenTime = 0;
    std::string microphone;
    bool paused = false;
    float volume = 0;
    int32_t frameSize = 0;

private:
    // Over-limit, high and average magnitude of a frame, counts scaled to 20 ms.
    void countFrame(const short* samples, unsigned long n, int32_t& over, int32_t& highCount,
                    int32_t& avg) const;
    void refreshMicrophone(int64_t seenAt);

    std::shared_ptr<VRLMicVolumePort> deviceManager_;
    Post post_;
};
