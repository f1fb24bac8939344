#pragma once
// Per-second frame and bit counters of one video stream, outgoing or
// incoming. The tick runs on the shared dispatch strand from the first
// counted value; the owner installs the per-tick callback (onMeasured).

#include <memory>

#include "VRLSdwan/Metrix/OXAbstractMetrix.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class OXCodecMetrix : public MetrixSameTickBase {
public:
    OXCodecMetrix() = default;
    ~OXCodecMetrix() override;

    void stop() override;
    void reset() override;
    void measureAll(unsigned long long now) override;
    void schedule(unsigned long long delayMs, std::function<void()>&& task) override;

    // The rate an item would show if measured now (elapsed at least 1 ms).
    int currentRate(const MetrixItem<int>& item) const;

    FrameRateMetrix camera{this};     // outgoing: every image offered
    FrameRateMetrix encodeIn{this};   // images given to the encoder / frames to the decoder
    FrameRateMetrix out{this};        // encoded frames / decoded images
    FrameRateMetrix render{this};     // incoming: images rendered
    FrameRateMetrix skip{this};       // incoming: images skipped
    BitRateMetrix bitrate{this};      // bytes of encoded / received frames

private:
    vrl::Mutex timerMutex_;
    VRLTimerPtr timer_ VRL_GUARDED_BY(timerMutex_);
};
