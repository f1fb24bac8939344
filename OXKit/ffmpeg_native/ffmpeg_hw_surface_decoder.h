#pragma once
// A decoder that lets an FFmpeg codec context decode into hardware surfaces
// and hands the pictures out as hardware images. This base is the generic
// part: it hooks itself into the context (FFmpeg's pixel-format and buffer
// callbacks), picks the hardware format when FFmpeg offers it, and owns the
// copy path to host memory. A platform decoder derives from it for the
// device set-up and the surface wrapping. This build has no platform surface
// decoder: the factory answers null and every stream is decoded in software.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/base/OXHardwareVideoImageBuffer.h"
#include "OXKit/base/OXPixelFormatEx.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLSdwan/Utils/shared_buffer.h"

extern "C" {
#include <libavutil/pixfmt.h>
struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
}

class ffmpeg_hw_surface_decoder {
public:
    // Copy modes: surfaces shared with the images (the only mode a platform
    // decoder serves); no copy at all; any other value copies to host memory.
    static constexpr int32_t kCopyModeZeroCopy = 0;
    static constexpr int32_t kCopyModeNone = 1;

    ffmpeg_hw_surface_decoder(AVCodecContext* context, std::string name);
    virtual ~ffmpeg_hw_surface_decoder();
    ffmpeg_hw_surface_decoder(const ffmpeg_hw_surface_decoder&) = delete;
    ffmpeg_hw_surface_decoder& operator=(const ffmpeg_hw_surface_decoder&) = delete;

    // Hooks the context: thread-safe callbacks, this decoder as its user
    // data, and the two callbacks below in place of the context's own, which
    // are kept. open() does the same and marks the decoder opened; close()
    // puts the kept values back and clears the user data.
    bool prepare();
    virtual bool open();
    virtual void close();
    // The context's hardware device context for FFmpeg, or null on failure.
    virtual AVBufferRef* setup(AVCodecContext* context) = 0;
    virtual bool getBuffer(void** opaque, uint8_t** data) = 0;
    virtual void releaseBuffer(void* opaque, uint8_t* data) = 0;
    // The hardware pixel format FFmpeg decodes into for this decoder.
    virtual AVPixelFormat vaPixelFormat() const = 0;
    // Two copy buffers of exactly `bytes` each (kept when they already are).
    virtual void resetCopyBuffer(size_t bytes);
    virtual std::shared_ptr<OXVideoImageBuffer> outputFrame(AVFrame* frame, int pixFmt, int width, int height) = 0;
    // The planes copied to host memory as an image of `size`: missing pitches
    // and plane pointers are derived from plane 0, planes 1 and 2 swapped
    // when asked. The first two black pictures in a row are dropped (null);
    // the third passes.
    virtual std::shared_ptr<OXHardwareVideoImageBuffer> copyToFrame(AVFrame* frame, const OXVideoSize& size,
                                                                    const OXPixelFormatEx& format,
                                                                    int surfaceHeight, uint8_t** planes,
                                                                    int* pitches, bool swapUV);
    // Called just before the decoder is deleted.
    virtual void predtor() {}
    bool is_hardware_surface_shared() const { return copyMode_ == kCopyModeZeroCopy; }

    // The pixel-format callback's work (see ffmpeg_get_va_format).
    AVPixelFormat getFormat(AVCodecContext* context, const AVPixelFormat* offered);
    // Frame width over height (0 for a height that is not positive), times
    // the frame's sample aspect ratio when its numerator is above 1, else
    // the context's when that one's is.
    float getDAR(const AVFrame* frame) const;
    // A hardware image of `size` with no planes.
    std::shared_ptr<OXHardwareVideoImageBuffer> emptyFrame(const OXVideoSize& size) const;
    static int codedWidth(const AVCodecContext* context);
    static int codedHeight(const AVCodecContext* context);
    int initUSWC(int) { return 0; }
    void releaseUSWC() {}

    const std::string& name() const { return name_; }
    bool isOpenedForTesting() const { return opened_; }
    void setNotRenderToScreen(bool notToScreen) { notToScreen_ = notToScreen; }

    // Null: no surface interop is registered on this platform.
    static ffmpeg_hw_surface_decoder* create_hw_decoder_videotoolbox(AVCodecContext* context);
    // Whether this build decodes on a hardware device at all (it does not:
    // a device that opens is not used).
    static bool decodesOnHardwareDevice();

protected:
    AVCodecContext* context_;
    int32_t copyMode_ = kCopyModeZeroCopy;

private:
    // Back to FFmpeg's own buffers and format choice.
    AVPixelFormat fallBackToSoftware(AVCodecContext* context, const AVPixelFormat* offered);
    shared_buffer nextCopyBuffer(size_t bytes);

    std::string name_;
    bool opened_ = false;
    bool notToScreen_ = false;
    bool hooked_ = false;
    int savedPixFmt_ = -1;
    AVPixelFormat (*savedGetFormat_)(AVCodecContext*, const AVPixelFormat*) = nullptr;
    int (*savedGetBuffer2_)(AVCodecContext*, AVFrame*, int) = nullptr;
    std::vector<shared_buffer> copyBuffers_;
    size_t copyIndex_ = 0;
    int setupWidth_ = 0;
    int setupHeight_ = 0;
    int setupProfile_ = 0;
    int blackFrames_ = 0;
};

// FFmpeg's callbacks for a hooked context: each asks the decoder held as the
// context's user data.
AVPixelFormat ffmpeg_get_va_format(AVCodecContext* context, const AVPixelFormat* offered);
int ffmpeg_get_va_buffer2(AVCodecContext* context, AVFrame* frame, int flags);
