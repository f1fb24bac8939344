/*
 * Supplies image objects that tests can hand to code expecting an OXVideoImageBuffer, without a
 * camera or graphics surface. For a software image, the constructor allocates the pixels, planes()
 * and strides() pass them to the operation under test, and bytes() exposes the whole result for
 * comparison. retain, release and free do nothing in these classes, so lifetime follows the C++
 * owner, either a scope or a shared_ptr.
 */
#pragma once
// Concrete images for tests: a software image over its own bytes and a
// hardware-surface image without pixels, counted like the real kinds.

#include <cstdint>
#include <memory>
#include <vector>

#include "VRLKit/Video/OXVideoImageBuffer.h"

namespace vrltest {

// The plane pointers refer into bytes_, so the vector must keep its size and storage for the life
// of the image. Changing byte values through bytes() is fine, but resizing it would leave the
// pointers dangling.
class SoftwareTestImage : public OXVideoImageBuffer {
public:
    // An image of the given format with tightly packed planes.
    SoftwareTestImage(OXPixelFormat format, int width, int height);
    ~SoftwareTestImage() override;

    void* getNativeBufferObj() override { return this; }
    OXVideoSize getImageSize() const override { return size_; }
    bool isDMA() const override { return false; }
    // An image with no pixels, such as one of zero width, reports null and not the unspecified
    // pointer an empty vector may return.
    const uint8_t* getRawBuffer() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint64_t getRawBufferSize() const override { return bytes_.size(); }
    OXPixelFormat getPixelFormat() const override { return format_; }
    void setTs(uint64_t ms) override { ts_ = ms; }
    uint64_t getTs() const override { return ts_; }
    void retain() override {}
    void release() override {}
    void free() override {}
    int32_t getOwnMode() const override { return 2; }

    // Callers may write pixels through these pointers, even on a const image, but cannot replace
    // the pointers themselves. clearPlane is the way to remove one.
    uint8_t* const* planes() const { return planes_; }
    const int* strides() const { return strides_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    // Drops the plane pointer of one plane (for the plane check).
    void clearPlane(int plane) { planes_[plane] = nullptr; }

private:
    OXPixelFormat format_;
    OXVideoSize size_;
    uint64_t ts_ = 0;
    std::vector<uint8_t> bytes_;
};

// Describes itself as NV12 in DMA memory but has no bytes: the raw buffer is null and its size 0.
// Code that tries to read pixels on the CPU therefore gets nothing to read.
class HardwareTestImage : public OXVideoImageBuffer {
public:
    HardwareTestImage(int width, int height);
    ~HardwareTestImage() override;

    void* getNativeBufferObj() override { return this; }
    OXVideoSize getImageSize() const override { return size_; }
    bool isDMA() const override { return true; }
    const uint8_t* getRawBuffer() const override { return nullptr; }
    uint64_t getRawBufferSize() const override { return 0; }
    OXPixelFormat getPixelFormat() const override { return OX_PIX_FMT_NV12; }
    void setTs(uint64_t ms) override { ts_ = ms; }
    uint64_t getTs() const override { return ts_; }
    // The encoder is told a different format from the one getPixelFormat gives, which marks the
    // image as a surface and not as NV12 bytes.
    OXPixelFormat getPixelFormatForEncoder() const override { return kHardwareSurfaceFormat; }
    void retain() override {}
    void release() override {}
    void free() override {}
    int32_t getOwnMode() const override { return 0; }

private:
    OXVideoSize size_;
    uint64_t ts_ = 0;
};

// A derived image whose construction "fails": it never becomes valid.
class NeverValidTestImage : public OXVideoImageBuffer {
public:
    void* getNativeBufferObj() override { return this; }
    OXVideoSize getImageSize() const override { return {}; }
    bool isDMA() const override { return false; }
    const uint8_t* getRawBuffer() const override { return nullptr; }
    uint64_t getRawBufferSize() const override { return 0; }
    OXPixelFormat getPixelFormat() const override { return OX_PIX_FMT_NONE; }
    void setTs(uint64_t) override {}
    uint64_t getTs() const override { return 0; }
    void retain() override {}
    void release() override {}
    void free() override {}
    int32_t getOwnMode() const override { return 2; }
};

// The timestamp is in milliseconds, as setTs takes it, and stays 0 unless a test needs to follow
// it.
std::shared_ptr<SoftwareTestImage> makeI420(int width, int height, uint64_t ts = 0);

}  // namespace vrltest
