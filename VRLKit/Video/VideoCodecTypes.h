#pragma once
// Codec settings shared by the video wrappers, their implementations and the
// engine.

#include <cstdint>

#include "VRLSdwan/Utils/VideoCodecCategory.h"

enum VideoCodecSupport : int32_t {
    VIDEO_CODEC_SUPPORT_NONE = 0,
    VIDEO_CODEC_SUPPORT_SOFTWARE = 1,
    VIDEO_CODEC_SUPPORT_HARDWARE = 2,
    VIDEO_CODEC_SUPPORT_BOTH = 3,
};

enum VideoCodecMode : int32_t {
    VIDEO_CODEC_MODE_AUTO = 0,      // hardware allowed and preferred
    VIDEO_CODEC_MODE_SOFTWARE = 1,  // software only
};

enum RateControlMethod : int32_t {
    RATE_CONTROL_VBR = 0,
    RATE_CONTROL_CBR = 1,
    RATE_CONTROL_CQP = 2,
};

enum VideoContentType : int32_t {
    VIDEO_CONTENT_CAMERA = 0,
    VIDEO_CONTENT_SCREEN = 1,
};

namespace Corbalith {
// Log text of a category: "unknown", "auto", "264", "265", "vp8", "vp9", "av1".
const char* codecName(VideoCodecCategory c);
}  // namespace Corbalith
