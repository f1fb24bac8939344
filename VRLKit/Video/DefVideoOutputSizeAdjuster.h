#pragma once
// Tiered choice of the encoded short side by bitrate, with separate step-down
// and step-up thresholds so the size does not flap, sides kept multiples of 4,
// small changes refused, and an optional cap at half the image.

#include <array>
#include <atomic>
#include <cstddef>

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
    void setVideoEngine(std::weak_ptr<VRLVideoEngine> engine) override { engine_ = std::move(engine); }
    const OXVideoSize& getLastSize() const override { return lastSize_; }
    OXVideoSize calculateCurrSize(OXVideoSize image, int suggestedBitrate, int reserved, int frameRate) override;
    void setLastSize(OXVideoSize size) override { lastSize_ = size; }
    void setHalfSizeHint(bool on) override { halfSizeHint_ = on; }
    void setEncoderSupportQuickSizeChange(bool on) override { quickSizeChange_ = on; }

    // The tier table used for an image of this long and short side.
    static VRLOutputSizeTierTable tableFor(int longSide, int shortSide);

private:
    OXVideoSize applyTiers(OXVideoSize image, int bitrate, int last);
    OXVideoSize applyHalfSizeHint(OXVideoSize image, OXVideoSize result, int bitrate) const;

    std::weak_ptr<VRLVideoEngine> engine_;
    OXVideoSize lastSize_;
    bool halfSizeHint_ = false;
    bool quickSizeChange_ = true;
};
