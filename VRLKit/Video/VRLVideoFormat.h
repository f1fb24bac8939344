#pragma once
// The stream format an encoder or decoder implementation reports when it
// builds its codec context.

#include "VRLKit/Video/OXVideoSize.h"
#include "VRLSdwan/Utils/VideoCodecCategory.h"

struct VRLVideoFormat {
    VideoCodecCategory codec = VIDEO_CODEC_NONE;
    OXVideoSize size;
    const void* producer = nullptr;  // the implementation that reported it
};
