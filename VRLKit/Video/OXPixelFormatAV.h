#pragma once
// Translation of the kit's pixel-format codes to and from the FFmpeg library
// this build links, by name. The kit's numbers are its own constants; the
// library's numbering moved between releases, so values are never cast.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "VRLSdwan/Utils/OXPixelFormat.h"

namespace vrl {

// The library's value for a kit code; AV_PIX_FMT_NONE for a code the kit does
// not know.
constexpr AVPixelFormat toAVPixelFormat(OXPixelFormat f) {
    switch (f) {
        case OX_PIX_FMT_YUV420P: return AV_PIX_FMT_YUV420P;
        case OX_PIX_FMT_YUYV422: return AV_PIX_FMT_YUYV422;
        case OX_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUVJ420P;
        case OX_PIX_FMT_NV12: return AV_PIX_FMT_NV12;
        case OX_PIX_FMT_NV21: return AV_PIX_FMT_NV21;
        case OX_PIX_FMT_ARGB: return AV_PIX_FMT_ARGB;
        case OX_PIX_FMT_BGRA: return AV_PIX_FMT_BGRA;
        case OX_PIX_FMT_VAAPI: return AV_PIX_FMT_VAAPI;
        case OX_PIX_FMT_VDPAU: return AV_PIX_FMT_VDPAU;
        case OX_PIX_FMT_QSV: return AV_PIX_FMT_QSV;
        case OX_PIX_FMT_MMAL: return AV_PIX_FMT_MMAL;
        case OX_PIX_FMT_D3D11VA_VLD: return AV_PIX_FMT_D3D11VA_VLD;
        case OX_PIX_FMT_CUDA: return AV_PIX_FMT_CUDA;
        case OX_PIX_FMT_VIDEOTOOLBOX: return AV_PIX_FMT_VIDEOTOOLBOX;
        case OX_PIX_FMT_MEDIACODEC: return AV_PIX_FMT_MEDIACODEC;
        case OX_PIX_FMT_D3D11: return AV_PIX_FMT_D3D11;
        default: return AV_PIX_FMT_NONE;
    }
}

// The kit's code for a library value; OX_PIX_FMT_NONE for any other.
constexpr OXPixelFormat fromAVPixelFormat(AVPixelFormat f) {
    switch (f) {
        case AV_PIX_FMT_YUV420P: return OX_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUYV422: return OX_PIX_FMT_YUYV422;
        case AV_PIX_FMT_YUVJ420P: return OX_PIX_FMT_YUVJ420P;
        case AV_PIX_FMT_NV12: return OX_PIX_FMT_NV12;
        case AV_PIX_FMT_NV21: return OX_PIX_FMT_NV21;
        case AV_PIX_FMT_ARGB: return OX_PIX_FMT_ARGB;
        case AV_PIX_FMT_BGRA: return OX_PIX_FMT_BGRA;
        case AV_PIX_FMT_VAAPI: return OX_PIX_FMT_VAAPI;
        case AV_PIX_FMT_VDPAU: return OX_PIX_FMT_VDPAU;
        case AV_PIX_FMT_QSV: return OX_PIX_FMT_QSV;
        case AV_PIX_FMT_MMAL: return OX_PIX_FMT_MMAL;
        case AV_PIX_FMT_D3D11VA_VLD: return OX_PIX_FMT_D3D11VA_VLD;
        case AV_PIX_FMT_CUDA: return OX_PIX_FMT_CUDA;
        case AV_PIX_FMT_VIDEOTOOLBOX: return OX_PIX_FMT_VIDEOTOOLBOX;
        case AV_PIX_FMT_MEDIACODEC: return OX_PIX_FMT_MEDIACODEC;
        case AV_PIX_FMT_D3D11: return OX_PIX_FMT_D3D11;
        default: return OX_PIX_FMT_NONE;
    }
}

// The formats the image operations handle keep their numbers in every
// release; the build stops if the linked headers say otherwise.
static_assert(static_cast<int>(AV_PIX_FMT_YUV420P) == static_cast<int>(OX_PIX_FMT_YUV420P), "yuv420p code moved");
static_assert(static_cast<int>(AV_PIX_FMT_NV12) == static_cast<int>(OX_PIX_FMT_NV12), "nv12 code moved");
static_assert(static_cast<int>(AV_PIX_FMT_NV21) == static_cast<int>(OX_PIX_FMT_NV21), "nv21 code moved");
static_assert(static_cast<int>(AV_PIX_FMT_ARGB) == static_cast<int>(OX_PIX_FMT_ARGB), "argb code moved");
static_assert(static_cast<int>(AV_PIX_FMT_BGRA) == static_cast<int>(OX_PIX_FMT_BGRA), "bgra code moved");
// Every kit code maps to a library value and back by name.
static_assert(fromAVPixelFormat(toAVPixelFormat(OX_PIX_FMT_YUYV422)) == OX_PIX_FMT_YUYV422, "yuyv422");
static_assert(fromAVPixelFormat(toAVPixelFormat(OX_PIX_FMT_YUVJ420P)) == OX_PIX_FMT_YUVJ420P, "yuvj420p");
static_assert(fromAVPixelFormat(toAVPixelFormat(OX_PIX_FMT_VIDEOTOOLBOX)) == OX_PIX_FMT_VIDEOTOOLBOX, "videotoolbox");
static_assert(fromAVPixelFormat(toAVPixelFormat(OX_PIX_FMT_D3D11)) == OX_PIX_FMT_D3D11, "d3d11");
static_assert(fromAVPixelFormat(toAVPixelFormat(OX_PIX_FMT_CUDA)) == OX_PIX_FMT_CUDA, "cuda");

}  // namespace vrl
