#pragma once
// The per-decoder resource that maps pixel buffers to textures. The texture
// mapping belongs to the application that renders; the library's own
// resource only describes buffers and maps nothing.

#include <atomic>
#include <cstdint>
#include <memory>

#include "OXKit/base/CVPixelBufferStub.h"
#include "OXKit/base/OXPixelFormatEx.h"

namespace cv {

enum InteropType : int32_t {
    InteropCVPixelBuffer = 0,
    InteropBuilderSpecific = 1,
    InteropCVOpenGL = 2,
    InteropBuilderSpecificAlias = 4,  // served as 1
};

constexpr int kMaxGLPlanes = 4;

// Set by the application: fills the OpenGL internal format, format and data
// type of each plane of a pixel format; false when it cannot.
using PixelFormatExToGL = bool (*)(const OXPixelFormatEx& format, int32_t internalFormat[kMaxGLPlanes],
                                   int32_t glFormat[kMaxGLPlanes], int32_t dataType[kMaxGLPlanes]);
extern std::atomic<PixelFormatExToGL> g_OXPixelFormatExToGL;

// The own format of a platform pixel-buffer type; -1 for any other type.
OXPixelFormatEx::PixelFormat format_from_cv(uint32_t cvFormat);

class InteropResource {
public:
    virtual ~InteropResource() = default;
    // Fills the pitches that are missing (0 or less) for a buffer of
    // `cvFormat` and `width`, and stores its own format; false for a type it
    // does not know, the pitches then untouched.
    virtual bool stridesForWidth(uint32_t cvFormat, int width, int* pitches, OXPixelFormatEx::PixelFormat* format);
    virtual bool mapToTexture2D() { return true; }
    virtual bool map(const cvstub::PixelBufferRef& buffer, unsigned int* texture, int width, int height, int plane) = 0;
    virtual bool unmap(const cvstub::PixelBufferRef& /*buffer*/, unsigned int /*texture*/) { return true; }
    virtual unsigned int createTexture(const cvstub::PixelBufferRef& /*buffer*/, const OXPixelFormatEx& /*format*/,
                                       int /*width*/, int /*height*/, int /*plane*/) {
        return 0;
    }
    virtual bool is_need_release_in_uithread() = 0;

    // The OpenGL parameters of `plane` for `cvFormat`, asked of the
    // application's hook once per format change.
    void getParametersGL(uint32_t cvFormat, int* internalFormat, unsigned* format, unsigned* dataType, int plane);

private:
    uint32_t m_cv_format = 0;
    int32_t m_internal_format[kMaxGLPlanes] = {0, 0, 0, 0};
    int32_t m_format[kMaxGLPlanes] = {0, 0, 0, 0};
    int32_t m_data_type[kMaxGLPlanes] = {0, 0, 0, 0};
};

// The library's own resource: it cannot map to textures.
class InteropResourceCVPixelBuffer : public InteropResource {
public:
    bool map(const cvstub::PixelBufferRef& buffer, unsigned int* texture, int width, int height, int plane) override;
    bool is_need_release_in_uithread() override { return false; }
};

std::shared_ptr<InteropResource> CreateInteropCVPixelbuffer();

}  // namespace cv
