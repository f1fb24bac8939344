#pragma once
// Pixel-format codes of video images. The numbers are the kit's own constants
// and keep the values of the FFmpeg 4 numbering they were taken from; code at
// the FFmpeg boundary translates them by name, never by casting. Any other
// FFmpeg 4 number may be carried through as a plain value.

#include <cstdint>

enum OXPixelFormat : int32_t {
    OX_PIX_FMT_NONE = -1,
    OX_PIX_FMT_YUV420P = 0,
    OX_PIX_FMT_YUYV422 = 1,
    OX_PIX_FMT_YUVJ420P = 12,
    OX_PIX_FMT_NV12 = 23,
    OX_PIX_FMT_NV21 = 24,
    OX_PIX_FMT_ARGB = 25,
    OX_PIX_FMT_BGRA = 28,
    // Hardware surfaces: they carry no pixels of their own.
    OX_PIX_FMT_VAAPI = 46,
    OX_PIX_FMT_VDPAU = 100,
    OX_PIX_FMT_QSV = 116,
    OX_PIX_FMT_MMAL = 117,
    OX_PIX_FMT_D3D11VA_VLD = 118,
    OX_PIX_FMT_CUDA = 119,
    OX_PIX_FMT_VIDEOTOOLBOX = 160,
    OX_PIX_FMT_MEDIACODEC = 167,
    OX_PIX_FMT_D3D11 = 174,
};
