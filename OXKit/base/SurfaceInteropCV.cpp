/*
 * Serves one pixel buffer according to the requested surface type. setSurface stores the buffer
 * and its size and has to come before map, which returns null without a buffer. Native requests
 * get the buffer pointer itself, GL texture requests go to the shared resource, and host-memory
 * requests are logged and fail. On success map and createHandle return the caller's handle, on
 * failure null.
 */
#include "OXKit/base/SurfaceInteropCV.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace cv {

void SurfaceInteropCV::setSurface(cvstub::PixelBufferRef buffer, int width, int height) {
    m_buffer = std::move(buffer);
    m_width = width;
    m_height = height;
}

void* SurfaceInteropCV::map(SurfaceType type, const OXPixelFormatEx& format, void* handle, int plane) {
    if (!handle || !m_buffer) return nullptr;
    switch (type) {
        case SURFACE_HOST_MEMORY: return mapToHost(format, handle, plane);
        // The raw pointer adds no reference, so it is good only while the buffer is held, here or
        // elsewhere.
        case SURFACE_NATIVE: *static_cast<cvstub::PixelBuffer**>(handle) = m_buffer.get(); return handle;
        case SURFACE_GL_TEXTURE:
            if (!m_resource) return nullptr;
            return m_resource->map(m_buffer, static_cast<unsigned int*>(handle), m_width, m_height, plane) ? handle
                                                                                                          : nullptr;
        default: return nullptr;
    }
}

void* SurfaceInteropCV::mapToHost(const OXPixelFormatEx&, void*, int) {
    VRL_LOGE("mapToHost not supported.");
    return nullptr;
}

void SurfaceInteropCV::unmap(void* handle) {
    if (!handle || !m_resource) return;
    m_resource->unmap(m_buffer, *static_cast<unsigned int*>(handle));
}

void* SurfaceInteropCV::createHandle(void* handle, SurfaceType type, const OXPixelFormatEx& format, int width,
                                     int height, int plane) {
    if (type != SURFACE_GL_TEXTURE || !handle || !m_resource) return nullptr;
    const unsigned int texture = m_resource->createTexture(m_buffer, format, width, height, plane);
    // Zero is no texture name in OpenGL, so it marks a failed creation and the handle stays
    // unwritten.
    if (texture == 0) return nullptr;
    *static_cast<unsigned int*>(handle) = texture;
    return handle;
}

bool SurfaceInteropCV::is_need_release_in_uithread() const {
    return m_resource && m_resource->is_need_release_in_uithread();
}

}  // namespace cv
