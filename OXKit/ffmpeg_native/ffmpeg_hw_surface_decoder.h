#pragma once
// A decoder that hands out hardware surfaces as images instead of copying
// pixels to memory. This build has no platform surface decoder, so the
// factory answers null and every stream takes the software path; the decoder
// keeps the plumbing so a platform layer can provide one.

#include <memory>
#include <string>

#include "VRLKit/Video/OXVideoImageBuffer.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
}

class ffmpeg_hw_surface_decoder {
public:
    virtual ~ffmpeg_hw_surface_decoder() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual std::string name() const = 0;
    // The images share the decoder's surfaces (no copy to memory).
    virtual bool sharesSurfaces() const = 0;
    virtual void setNotRenderToScreen(bool notToScreen) = 0;
    virtual std::shared_ptr<OXVideoImageBuffer> outputFrame(AVFrame* frame, int pixFmt, int width, int height) = 0;

    // Null: no surface interop is registered on this platform.
    static ffmpeg_hw_surface_decoder* create_hw_decoder_videotoolbox(AVCodecContext* context);
};
