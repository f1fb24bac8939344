#pragma once
// Tiered choice of the encoded short side by bitrate, with separate step-down
// and step-up thresholds so the size does not flap, sides kept multiples of 4,
// small changes refused, and an optional cap at half the image.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "VRLKit/Video/VRLVideoEncodeOutputSizeAdjuster.h"

struct VRLOutputSizeTier {
    int shortSide;
    int downBitrate;  // below this, the tier is chosen
    int upBitrate;    // while at or below the tier, stay until this is reached
};

struct VRLOutputSizeTierTable {
    const VRLOutputSizeTier* tiers;
    size_t count;
};

class DefVideoOutputSizeAdjuster : public VRLVideoEncodeOutputSizeAdjuster {
public:
    void setVideoEngine(std::weak_ptr<VRLVideoEngineLoad> engine) override;
    std::weak_ptr<VRLVideoEngineLoad> getVideoEngine() const override;
    OXVideoSize getLastSize() const override;
    OXVideoSize calculateCurrSize(OXVideoSize image, int suggestedBitrate, int reserved, int frameRate) override;
    void setLastSize(OXVideoSize size) override;
    void setHalfSizeHint(bool on) override;
    void setEncoderSupportQuickSizeChange(bool on) override;

    // The tier table used for an image of this long and short side.
    static VRLOutputSizeTierTable tableFor(int longSide, int shortSide);

private:
    OXVideoSize applyTiers(OXVideoSize image, int bitrate, int last);
    OXVideoSize applyHalfSizeHint(OXVideoSize image, OXVideoSize result, int bitrate) const;

    mutable std::mutex engineMutex_;
    std::weak_ptr<VRLVideoEngineLoad> engine_;
    // Guards the three settings below; calculateCurrSize holds it throughout.
    mutable std::mutex mutex_;
    OXVideoSize lastSize_;
    bool halfSizeHint_ = false;
    bool quickSizeChange_ = true;
};
