#pragma once
// Per-second bitrate of one audio stream, sent or received. The tick runs on
// the shared dispatch strand from the first counted byte; the history it
// builds is handed to call quality when the stream ends.

#include <functional>

#include "VRLKit/CallQuality/VRLPublicIndicator.h"
#include "VRLSdwan/Metrix/OXAbstractMetrix.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class OXAudioCodecMetrix : public MetrixSameTickBase {
public:
    // Call quality takes the bitrate history in units of 1024 bits per second.
    static constexpr double kReportUnit = 1024.0;

    OXAudioCodecMetrix() = default;
    ~OXAudioCodecMetrix() override;

    void stop() override;
    // Clears the byte count and the item's flag and cancels a pending tick.
    void reset() override;
    void measureAll(unsigned long long now) override;
    void schedule(unsigned long long delayMs, std::function<void()>&& task) override;

    // Median, mean, minimum and maximum of the history in report units, with
    // `count` as its count; unset while the history is empty.
    VRLPublicIndicator bitrateIndicator(int count) const;

    AUdioBitRateMetrix bitrate{this};

private:
    vrl::Mutex timerMutex_;
    VRLTimerPtr timer_ VRL_GUARDED_BY(timerMutex_);
};
