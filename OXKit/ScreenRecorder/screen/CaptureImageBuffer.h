#pragma once
// The software image a capture session hands to its owner: I420 or BGRA in
// one buffer of its own. Its timestamp may be rewritten when the same image
// is sent again while a consumer still holds it, so it is atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "VRLKit/Video/OXVideoImageBuffer.h"

class CaptureImageBuffer : public OXVideoImageBuffer {
public:
    // What a new image holds: zeros, or nothing yet for a caller that writes
    // every byte before the image is handed on.
    enum class Contents { kZeroed, kUnset };

    // I420 (planes packed, chroma rounded up) or BGRA; any other format
    // gives an image without pixels (getRawBuffer() null).
    CaptureImageBuffer(OXPixelFormat format, int width, int height, Contents contents = Contents::kZeroed);
    ~CaptureImageBuffer() override;

    void* getNativeBufferObj() override { return this; }
    OXVideoSize getImageSize() const override { return size_; }
    bool isDMA() const override { return false; }
    const uint8_t* getRawBuffer() const override { return bytes_.get(); }
    uint64_t getRawBufferSize() const override { return byteCount_; }
    OXPixelFormat getPixelFormat() const override { return format_; }
    void setTs(uint64_t ms) override { ts_.store(ms); }
    uint64_t getTs() const override { return ts_.load(); }
    void retain() override {}
    void release() override {}
    void free() override {}
    int32_t getOwnMode() const override { return kOwnBuffer; }

private:
    static constexpr int32_t kOwnBuffer = 2;
    OXPixelFormat format_;
    OXVideoSize size_;
    std::atomic<uint64_t> ts_{0};
    std::unique_ptr<uint8_t[]> bytes_;
    size_t byteCount_ = 0;
};
