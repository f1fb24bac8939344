#pragma once
// The compositor over OpenGL ES 2: a frame buffer with a texture of the
// output size as the render target, each drawn frame uploaded as a texture
// (its rows as they lie in memory, stride included, so no copy is made) and
// sampled bilinearly (four taps across the footprint of an output pixel
// when shrinking, so detail averages out as under a box filter rather than
// aliasing), the composed picture read back as BGRA. BGRA bytes go
// up and come back unchanged: the shader copies the sample, so the
// channels are never swapped.

#include <GLES2/gl2.h>

#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/EglContext.h"
#include "OXKit/ScreenRecorder/screen/ImageCompositor.h"

class ImageCompositorGLES : public ImageCompositor {
public:
    ImageCompositorGLES();
    ~ImageCompositorGLES() override;

    bool IsInitialized() const override { return initialized_; }
    std::shared_ptr<DesktopFrame> GetFrame() override;
    bool Initialize(const DesktopSize& src_size, const DesktopSize& dst_size) override;
    void UnInitialize() override;
    bool CopyFrame(const DesktopFrame* frame) override;
    bool CopyRect(const DesktopFrame* frame, const DesktopRect& src_rect, const DesktopRect& dst_rect) override;
    bool Clear() override;

    // The output rectangle the source area is drawn into.
    const DesktopRect& scale_rectForTesting() const { return scale_rect_; }

private:
    bool CheckCurrentContext();
    bool CreateTarget();
    bool CreateProgram();
    void Release();
    // x, y, s, t of the four corners for src_rect of a texture of
    // tex_w x tex_h drawn at dst_rect of the source area.
    void GenerateVertices(const DesktopRect& src_rect, const DesktopRect& dst_rect, int tex_w, int tex_h,
                          float* vertices) const;
    void LogGlError(const char* where, int step) const;

    bool initialized_ = false;
    DesktopSize src_size_;
    DesktopSize dst_size_;
    DesktopRect scale_rect_;
    std::unique_ptr<EglContext> context_;
    GLuint frame_buffer_ = 0;
    GLuint target_texture_ = 0;
    GLuint vertex_buffer_ = 0;
    GLuint program_ = 0;
    GLint position_ = -1;
    GLint tex_coord_ = -1;
    GLint tex_scale_ = -1;
    GLint sampler_ = -1;
    GLint step_ = -1;
    GLint bounds_ = -1;
    GLint max_texture_size_ = 0;
    std::shared_ptr<BasicDesktopFrame> output_;

    int64_t render_total_ = 0, render_max_ = 0, render_count_ = 1;
    int64_t flush_total_ = 0, flush_max_ = 0, flush_count_ = 1;
};
