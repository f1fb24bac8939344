#include "VRLKit/Video/OXVideoImageBuffer.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "VRLSdwan/Utils/ThreadRecord.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kI420Planes = 3;
constexpr int kSemiPlanarPlanes = 2;
constexpr int kPackedPlanes = 1;
// A mean luma below this is black.
constexpr uint64_t kBlackMeanLimit = 33;

int chromaOf(int n) { return (n + 1) / 2; }

// Tells a thread's chroma planes for Scale apart.
struct ChromaPlanesTag {};

}  // namespace

std::atomic<int64_t> OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefCounters] = {{0}, {0}, {0}, {0}};

OXVideoImageBuffer::OXVideoImageBuffer() { ref_count_[kRefTotal].fetch_add(1); }

OXVideoImageBuffer::~OXVideoImageBuffer() {
    // An image whose derived construction failed never became valid. It is
    // not counted down (its count stays as a visible leak in the metrics log),
    // but the host application keeps running.
    if (!valid_) {
        VRL_LOGE("video image destroyed without having been valid; count %s", GetRefCountStr().c_str());
        return;
    }
    ref_count_[kRefTotal].fetch_sub(1);
}

std::string OXVideoImageBuffer::GetRefCountStr() {
    return "(total: " + std::to_string(ref_count_[kRefTotal].load()) +
           ", hw: " + std::to_string(ref_count_[kRefHw].load()) +
           ", sw: " + std::to_string(ref_count_[kRefSw].load()) +
           ", pool: " + std::to_string(ref_count_[kRefPool].load()) + ")";
}

int32_t OXVideoImageBuffer::stride(int plane) const {
    return plane >= 0 && plane < kMaxPlanes ? strides_[plane] : 0;
}

uint8_t* OXVideoImageBuffer::data(int plane) const {
    return plane >= 0 && plane < kMaxPlanes ? planes_[plane] : nullptr;
}

bool OXVideoImageBuffer::CopyTo(unsigned char** planes, int* strides) {
    if (isDMA()) return false;
    const OXVideoSize size = getImageSize();
    return Copy(getPixelFormat(), size.width, size.height, planes_, strides_, planes, strides);
}

int OXVideoImageBuffer::planesOf(OXPixelFormat format) {
    switch (format) {
        case OX_PIX_FMT_YUV420P: return kI420Planes;
        case OX_PIX_FMT_NV12:
        case OX_PIX_FMT_NV21: return kSemiPlanarPlanes;
        case OX_PIX_FMT_ARGB:
        case OX_PIX_FMT_BGRA: return kPackedPlanes;
        default: return 0;
    }
}

bool OXVideoImageBuffer::CheckDataBuffer(OXPixelFormat format, uint8_t* const* planes, const int* strides) {
    const int n = planesOf(format);
    if (n == 0 || planes == nullptr || strides == nullptr) return false;
    for (int i = 0; i < n; ++i) {
        if (planes[i] == nullptr || strides[i] <= 0) return false;
    }
    return true;
}

bool OXVideoImageBuffer::Copy(OXPixelFormat format, int width, int height, uint8_t* const* src, const int* ss,
                              uint8_t* const* dst, const int* ds) {
    if (width <= 0 || height <= 0) return false;
    if (!CheckDataBuffer(format, src, ss) || !CheckDataBuffer(format, dst, ds)) return false;
    switch (format) {
        case OX_PIX_FMT_YUV420P:
            libyuv::I420Copy(src[0], ss[0], src[1], ss[1], src[2], ss[2], dst[0], ds[0], dst[1], ds[1], dst[2], ds[2],
                             width, height);
            break;
        case OX_PIX_FMT_NV12:
            libyuv::NV12Copy(src[0], ss[0], src[1], ss[1], dst[0], ds[0], dst[1], ds[1], width, height);
            break;
        case OX_PIX_FMT_NV21:
            libyuv::NV21Copy(src[0], ss[0], src[1], ss[1], dst[0], ds[0], dst[1], ds[1], width, height);
            break;
        default:
            // ARGB and BGRA alike: a plain copy of 4 bytes a pixel.
            libyuv::ARGBCopy(src[0], ss[0], dst[0], ds[0], width, height);
            break;
    }
    return true;
}

bool OXVideoImageBuffer::Scale(OXPixelFormat srcFormat, OXPixelFormat dstFormat, int srcWidth, int srcHeight,
                               int dstWidth, int dstHeight, uint8_t* const* src, const int* ss, uint8_t* const* dst,
                               const int* ds) {
    if (srcFormat == dstFormat && srcWidth == dstWidth && srcHeight == dstHeight)
        return Copy(srcFormat, srcWidth, srcHeight, src, ss, dst, ds);
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return false;
    if (!CheckDataBuffer(srcFormat, src, ss) || !CheckDataBuffer(dstFormat, dst, ds)) return false;
    if (srcFormat != OX_PIX_FMT_YUV420P) return false;

    if (dstFormat == OX_PIX_FMT_YUV420P) {
        libyuv::I420Scale(src[0], ss[0], src[1], ss[1], src[2], ss[2], srcWidth, srcHeight, dst[0], ds[0], dst[1],
                          ds[1], dst[2], ds[2], dstWidth, dstHeight, libyuv::kFilterLinear);
        return true;
    }
    if (dstFormat != OX_PIX_FMT_NV12 && dstFormat != OX_PIX_FMT_NV21) return false;
    const bool uFirst = dstFormat == OX_PIX_FMT_NV12;

    // At the same size the chroma planes interleave straight into the
    // destination (what a scale to the same size and an interleave give).
    if (srcWidth == dstWidth && srcHeight == dstHeight) {
        const int rc = uFirst ? libyuv::I420ToNV12(src[0], ss[0], src[1], ss[1], src[2], ss[2], dst[0], ds[0], dst[1],
                                                   ds[1], dstWidth, dstHeight)
                              : libyuv::I420ToNV21(src[0], ss[0], src[1], ss[1], src[2], ss[2], dst[0], ds[0], dst[1],
                                                   ds[1], dstWidth, dstHeight);
        return rc == 0;
    }

    // Scale the chroma into two temporary planes, then interleave them. The
    // planes are kept per thread: a video thread converts every frame at one
    // size, and every byte of them is written before it is read. A call made
    // once the thread's own are gone (an application's exit hook on the main
    // thread) uses planes of its own.
    const int chromaRows = chromaOf(dstHeight);
    const int tmpStride = chromaOf(dstWidth);
    const size_t planeBytes = static_cast<size_t>(tmpStride) * static_cast<size_t>(chromaRows);
    std::vector<uint8_t> late;
    std::vector<uint8_t>* kept = vrl::ThreadRecord<std::vector<uint8_t>, ChromaPlanesTag>::get();
    std::vector<uint8_t>& tmp = kept ? *kept : late;
    if (tmp.size() < planeBytes * 2) tmp.resize(planeBytes * 2);
    uint8_t* tmpU = tmp.data();
    uint8_t* tmpV = tmp.data() + planeBytes;
    libyuv::I420Scale(src[0], ss[0], src[1], ss[1], src[2], ss[2], srcWidth, srcHeight, dst[0], ds[0], tmpU,
                      tmpStride, tmpV, tmpStride, dstWidth, dstHeight, libyuv::kFilterLinear);
    libyuv::MergeUVPlane(uFirst ? tmpU : tmpV, tmpStride, uFirst ? tmpV : tmpU, tmpStride, dst[1], ds[1],
                         chromaOf(dstWidth), chromaRows);
    return true;
}

bool IsBlackFrame(const uint8_t* plane, int32_t length) {
    if (plane == nullptr || length < 1) return false;
    uint64_t total = 0;
    int32_t i = 0;
#if defined(__SSE2__)
    constexpr int32_t kLanes = 16;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (; i + kLanes <= length; i += kLanes) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + i));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    total = lanes[0] + lanes[1];
#endif
    for (; i < length; ++i) total += plane[i];
    return total / static_cast<uint64_t>(length) < kBlackMeanLimit;
}
