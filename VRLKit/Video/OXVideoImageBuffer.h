#pragma once
// The abstract video image that flows from capture to the encoder and from
// the decoder to the renderer, always through a shared pointer. Concrete kinds
// (a hardware surface image, a software image over a byte buffer) derive from
// it; every live image is counted in process-wide counters for the metrics log.
// The static operations copy and scale planar images with libyuv.

#include <atomic>
#include <cstdint>
#include <string>

#include "VRLKit/Video/OXVideoSize.h"
#include "VRLSdwan/Utils/OXPixelFormat.h"

class OXVideoImageBuffer {
public:
    // Indices into ref_count_.
    enum RefCounter { kRefTotal = 0, kRefHw = 1, kRefSw = 2, kRefPool = 3, kRefCounters = 4 };
    static constexpr int kMaxPlanes = 4;
    // The format code hardware images report to the encoder.
    static constexpr OXPixelFormat kHardwareSurfaceFormat = OX_PIX_FMT_VIDEOTOOLBOX;

    virtual void* getNativeBufferObj() = 0;
    virtual OXVideoSize getImageSize() const = 0;
    virtual bool isDMA() const = 0;
    virtual bool isHardwareOwnedBuffer() { return getOwnMode() == 0; }
    virtual const uint8_t* getRawBuffer() const = 0;
    virtual uint64_t getRawBufferSize() const = 0;
    virtual OXPixelFormat getPixelFormat() const = 0;
    virtual void setTs(uint64_t ms) = 0;
    virtual uint64_t getTs() const = 0;
    virtual int32_t getHWPixelFormat() const { return hwPixelFormat_; }
    virtual int32_t stride(int plane) const;
    virtual uint8_t* data(int plane) const;
    // Copies a software image into the caller's planes; false for hardware
    // images and when either side's planes do not fit the format.
    virtual bool CopyTo(unsigned char** planes, int* strides);
    virtual bool CopyTo(void** /*target*/) { return false; }
    virtual ~OXVideoImageBuffer();
    virtual OXPixelFormat getPixelFormatForEncoder() const { return getPixelFormat(); }
    virtual void retain() = 0;
    virtual void release() = 0;
    virtual void free() = 0;
    // 0: the pixels belong to a hardware surface; 2: to the image's own buffer.
    virtual int32_t getOwnMode() const = 0;

    static int64_t GetRefCount() { return ref_count_[kRefTotal].load(); }
    static std::string GetRefCountStr();

    // Number of planes of a handled format (3, 2 or 1); 0 for any other.
    static int planesOf(OXPixelFormat format);
    // True when every plane the format uses has a pointer and a positive stride.
    static bool CheckDataBuffer(OXPixelFormat format, uint8_t* const* planes, const int* strides);
    static bool Copy(OXPixelFormat format, int width, int height, uint8_t* const* srcPlanes, const int* srcStrides,
                     uint8_t* const* dstPlanes, const int* dstStrides);
    // Bilinear scaling of an I420 image into I420, NV12 or NV21; equal format
    // and size is a copy.
    static bool Scale(OXPixelFormat srcFormat, OXPixelFormat dstFormat, int srcWidth, int srcHeight, int dstWidth,
                      int dstHeight, uint8_t* const* srcPlanes, const int* srcStrides, uint8_t* const* dstPlanes,
                      const int* dstStrides);

    // Live images: total, hardware, software, pooled (always 0).
    static std::atomic<int64_t> ref_count_[kRefCounters];

    OXVideoImageBuffer(const OXVideoImageBuffer&) = delete;
    OXVideoImageBuffer& operator=(const OXVideoImageBuffer&) = delete;

protected:
    OXVideoImageBuffer();

    bool valid_ = false;
    int32_t hwPixelFormat_ = -1;
    int32_t strides_[kMaxPlanes] = {0, 0, 0, 0};
    uint8_t* planes_[kMaxPlanes] = {nullptr, nullptr, nullptr, nullptr};
};

// True when the luma plane's mean is below 33.
bool IsBlackFrame(const uint8_t* plane, int32_t length);
