#pragma once
// What the output adjuster of a screen-share stream reads and steers. The
// outgoing screen-share stream and its engine implement these; tests script
// them.

#include <cstdint>
#include <memory>

#include "VRLKit/Video/OXVideoSize.h"

// The transport session's measures that the adjuster reads on every image.
struct ShareTransportMeasures {
    // How far the last second went over the permitted maximum (1.0 = at it).
    double maxPermitBitrateExceeded = 0;
    // Outgoing traffic of the last second, in the session's byte unit.
    int64_t trafficOut = 0;
    int suggestedMainKbps = 0;
    int suggestedThumbKbps = 0;
    int maxPermitBitrateKbps = 0;
    int repairRate = 0;
    int repairRateJump = 0;
};

// One stream's codec counters for the idle probe and the real frame rate.
struct ShareStreamCodecMetrics {
    // Images the stream was offered in the last full second, whether or
    // not they were encoded.
    int inputFramesLastSecond = 0;
    // The output bitrate item's last measured value.
    int64_t outputBitrateLast = 0;
    // Bytes the encoder gave out since the metrics' last one-second tick.
    int64_t bytesThisSecond = 0;
    int64_t msSinceLastTick = 0;
};

class ShareStreamPort {
public:
    virtual ~ShareStreamPort() = default;
    virtual bool isThumbnail() const = 0;
    virtual int64_t averageBitrate() const = 0;  // bit/s
    virtual int64_t realBitrate() const = 0;     // bit/s
    virtual void setAverageBitrate(int64_t bps) = 0;
    virtual void setMaxBitrate(int64_t bps) = 0;
    virtual OXVideoSize outputSize() const = 0;
    virtual void setOutputSize(const OXVideoSize& size) = 0;
    // False while the stream has no codec metrics yet.
    virtual bool codecMetrics(ShareStreamCodecMetrics& out) const = 0;
};

class ShareEnginePort {
public:
    virtual ~ShareEnginePort() = default;
    // False while the engine has no transport session.
    virtual bool transportMeasures(ShareTransportMeasures& out) = 0;
    virtual int maxAverageBitrateKbps() = 0;
};
