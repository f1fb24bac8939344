#pragma once
// A captured picture over its own shared bytes, packed planes (row alignment
// 1) in one FFmpeg pixel format. What the camera hands to the video engine
// when it delivers software frames.

#include <cstdint>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class CapturedFrameImage : public OXVideoImageBuffer {
public:
    // `format` is an FFmpeg pixel format (-1 when unknown: no planes).
    CapturedFrameImage(shared_const_buffer bytes, int format, int width, int height);
    ~CapturedFrameImage() override;

    void* getNativeBufferObj() override { return this; }
    OXVideoSize getImageSize() const override { return size_; }
    bool isDMA() const override { return false; }
    const uint8_t* getRawBuffer() const override { return bytes_.bytes(); }
    uint64_t getRawBufferSize() const override { return bytes_.size(); }
    OXPixelFormat getPixelFormat() const override { return format_; }
    void setTs(uint64_t ms) override { ts_ = ms; }
    uint64_t getTs() const override { return ts_; }
    void retain() override {}
    void release() override {}
    void free() override {}
    int32_t getOwnMode() const override { return kOwnBuffer; }

private:
    static constexpr int32_t kOwnBuffer = 2;
    shared_const_buffer bytes_;
    OXPixelFormat format_;
    OXVideoSize size_;
    uint64_t ts_ = 0;
};
