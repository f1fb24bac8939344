#pragma once
// How a renderer or the encoder reaches the pixels of a hardware image: maps
// a plane to a texture or hands out the native surface, copies to host planes
// where the implementation can, and tells on which thread the last release
// must happen.

#include <atomic>
#include <cstdint>

#include "OXKit/base/OXPixelFormatEx.h"

enum SurfaceType : int32_t {
    SURFACE_HOST_MEMORY = 0,
    SURFACE_GL_TEXTURE = 1,  // handle: an OpenGL texture name (unsigned int)
    SURFACE_NATIVE = 2,      // handle: a slot for the native surface itself
};

class VideoSurfaceInterop {
public:
    virtual ~VideoSurfaceInterop() = default;
    // The handle on success, null otherwise.
    virtual void* map(SurfaceType type, const OXPixelFormatEx& format, void* handle, int plane) = 0;
    virtual void unmap(void* handle) = 0;
    virtual void* createHandle(void* handle, SurfaceType type, const OXPixelFormatEx& format, int width, int height,
                               int plane) = 0;
    // Copies to host memory; 0 when the implementation cannot.
    virtual int CopyTo(uint8_t** /*planes*/, int* /*pitches*/) { return 0; }
    virtual int CopyTo(void** /*handle*/) { return 0; }
    virtual void set_hardware_surface_share_failed() { m_share_failed.store(true); }
    virtual bool is_hardware_surface_share_failed() const { return m_share_failed.load(); }
    virtual void set_display_closing_in_uithread(bool closing) { m_display_closing.store(closing); }
    virtual bool is_need_release_in_uithread() const { return false; }

    bool is_display_closing_in_uithread() const { return m_display_closing.load(); }

private:
    std::atomic<bool> m_share_failed{false};
    std::atomic<bool> m_display_closing{false};
};
