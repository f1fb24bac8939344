#pragma once
// A software video image over a shared byte buffer: the decoder's, the
// camera's or a processor's bytes are wrapped without a copy. The planes are
// laid over the bytes as FFmpeg's image arrays for the format, size and row
// alignment; the creator gives at least FFmpeg's buffer size for them.

#include <cstdint>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class FFMpegVideoImageBuffer : public OXVideoImageBuffer {
public:
    FFMpegVideoImageBuffer(shared_const_buffer bytes, OXPixelFormat format, OXVideoSize size, int alignment);
    ~FFMpegVideoImageBuffer() override;

    void* getNativeBufferObj() override { return this; }
    OXVideoSize getImageSize() const override { return OXVideoSize{width_, height_}; }
    bool isDMA() const override { return false; }
    const uint8_t* getRawBuffer() const override;
    uint64_t getRawBufferSize() const override { return bytes_.size(); }
    OXPixelFormat getPixelFormat() const override { return format_; }
    void setTs(uint64_t ms) override { ts_.store(ms, std::memory_order_relaxed); }
    uint64_t getTs() const override { return ts_.load(std::memory_order_relaxed); }
    void retain() override {}
    void release() override {}
    void free() override {}
    int32_t getOwnMode() const override { return kOwnModeSoftware; }

    // The bytes the image shares.
    const shared_const_buffer& bytes() const { return bytes_; }

    static constexpr int32_t kOwnModeSoftware = 2;

private:
    shared_const_buffer bytes_;
    OXPixelFormat format_;
    int32_t width_;
    int32_t height_;
    std::atomic<uint64_t> ts_{0};
};
