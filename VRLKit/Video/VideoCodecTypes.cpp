/*
 * Maps a codec category to a string literal, which callers must not free; a value without its own
 * case yields "unknown".
 */
#include "VRLKit/Video/VideoCodecTypes.h"

namespace Corbalith {

const char* codecName(VideoCodecCategory c) {
    switch (c) {
        case VIDEO_CODEC_AUTO: return "auto";
        case VIDEO_CODEC_H264: return "264";
        case VIDEO_CODEC_H265: return "265";
        case VIDEO_CODEC_VP8: return "vp8";
        case VIDEO_CODEC_VP9: return "vp9";
        case VIDEO_CODEC_AV1: return "av1";
        default: return "unknown";
    }
}

}  // namespace Corbalith
