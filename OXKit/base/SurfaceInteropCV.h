#pragma once
// The surface interop of one pixel buffer: holds the buffer and shares the
// decoder's resource, which does the texture work.

#include <memory>
#include <mutex>

#include "OXKit/base/InteropResource.h"
#include "OXKit/base/VideoSurfaceInterop.h"

namespace cv {

class SurfaceInteropCV : public VideoSurfaceInterop {
public:
    explicit SurfaceInteropCV(std::shared_ptr<InteropResource> resource) : m_resource(std::move(resource)) {}

    void setSurface(cvstub::PixelBufferRef buffer, int width, int height);

    void* map(SurfaceType type, const OXPixelFormatEx& format, void* handle, int plane) override;
    void unmap(void* handle) override;
    void* createHandle(void* handle, SurfaceType type, const OXPixelFormatEx& format, int width, int height,
                       int plane) override;
    bool is_need_release_in_uithread() const override;
    void* mapToHost(const OXPixelFormatEx& format, void* handle, int plane);

    const std::shared_ptr<InteropResource>& resource() const { return m_resource; }

private:
    const std::shared_ptr<InteropResource> m_resource;
    int m_width = 0;
    int m_height = 0;
    cvstub::PixelBufferRef m_buffer;
};

}  // namespace cv
