#pragma once
// Tiered choice of the encoded short side by bitrate, with separate step-down
// and step-up thresholds so the size does not flap, sides kept multiples of 4,
// small changes refused, and an optional cap at half the image.

#include <array>
#include <atomic>
#include <cstddef>

#include "VRLKit/Video/VRLVideoEncodeOutputSizeAdjuster.h"
#include "VRLSdwan/Utils/VRLMutex.h"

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
    OXVideoSize applyHalfSizeHint(OXVideoSize image, OXVideoSize result, int bitrate) const VRL_REQUIRES(mutex_);

    mutable vrl::Mutex engineMutex_;
    std::weak_ptr<VRLVideoEngineLoad> engine_ VRL_GUARDED_BY(engineMutex_);
    // Guards the three settings below; calculateCurrSize holds it throughout.
    mutable vrl::Mutex mutex_;
    OXVideoSize lastSize_ VRL_GUARDED_BY(mutex_);
    bool halfSizeHint_ VRL_GUARDED_BY(mutex_) = false;
    bool quickSizeChange_ VRL_GUARDED_BY(mutex_) = true;
};
