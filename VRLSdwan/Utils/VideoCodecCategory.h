#pragma once
// Video codec categories, as carried in decoder capability records and codec
// choices.

#include <cstdint>

enum VideoCodecCategory : int32_t {
    VIDEO_CODEC_NONE = -1,
    VIDEO_CODEC_AUTO = 0,
    VIDEO_CODEC_H264 = 1,
    VIDEO_CODEC_H265 = 2,
    VIDEO_CODEC_VP8 = 3,
    VIDEO_CODEC_VP9 = 4,
    VIDEO_CODEC_AV1 = 5,
};

// The largest category a peer may name; larger values are invalid on the wire.
constexpr int32_t kVideoCodecCategoryMax = VIDEO_CODEC_AV1;
