/*
 * Opens the process-wide EGL display on first use and builds contexts on it. Create picks a
 * config, makes the context and, when the display cannot bind one without a surface, a tiny
 * pbuffer, then binds them to the calling thread. That thread is recorded as owner, and IsCurrent
 * and MakeCurrent answer false elsewhere. The display handle is shared and read-only after the
 * first probe, while each object owns its context and surface.
 */
#include "OXKit/ScreenRecorder/platform/linux/EglContext.h"

#include <EGL/eglext.h>

#include <cstring>
#include <mutex>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr EGLint kGles2 = 2;
constexpr EGLint kPbufferSide = 1;

// Matches whole names in a space-separated list. A bare strstr would find EGL_KHR_image inside
// EGL_KHR_image_base; here such a hit fails the end test and the search goes on behind it. A null
// list counts as empty.
bool HasExtension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = std::strstr(list, name); p; p = std::strstr(p + n, name))
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
    return false;
}

struct ProcessDisplay {
    EGLDisplay display = EGL_NO_DISPLAY;
    bool surfaceless = false;
};

// Opened once; a failure is remembered so a missing driver costs one try.
const ProcessDisplay& Display() {
    static ProcessDisplay d;
    static std::once_flag once;
    // Threads arriving during the first probe wait for it; afterwards d is just read, so no lock
    // is needed.
    std::call_once(once, [] {
        // Without a display this asks for client extensions. EGL libraries that lack the query
        // return null, which HasExtension takes.
        const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        EGLDisplay display = EGL_NO_DISPLAY;
        if (HasExtension(client, "EGL_MESA_platform_surfaceless")) {
            auto get_platform_display =
                reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
            if (get_platform_display)
                display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            // A display that does not initialise is dropped again, so the default display below
            // gets its turn.
            if (display != EGL_NO_DISPLAY && !eglInitialize(display, nullptr, nullptr)) display = EGL_NO_DISPLAY;
        }
        if (display == EGL_NO_DISPLAY) {
            display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
            if (display != EGL_NO_DISPLAY && !eglInitialize(display, nullptr, nullptr)) display = EGL_NO_DISPLAY;
        }
        if (display == EGL_NO_DISPLAY) {
            VRL_LOGW("no EGL display - error: %x", eglGetError());
            return;
        }
        d.display = display;
        // A surfaceless platform does not by itself promise contexts without a surface; that is a
        // separate extension of the opened display.
        d.surfaceless = HasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
        VRL_LOGI("EGL display - vendor: %s, version: %s, surfaceless: %d", eglQueryString(display, EGL_VENDOR),
                 eglQueryString(display, EGL_VERSION), d.surfaceless ? 1 : 0);
    });
    return d;
}

}  // namespace

bool EglContext::DisplayAvailable() { return Display().display != EGL_NO_DISPLAY; }

std::unique_ptr<EglContext> EglContext::Create() {
    const ProcessDisplay& d = Display();
    if (d.display == EGL_NO_DISPLAY) return nullptr;
    // The bound API is per-thread state and decides what eglCreateContext makes, so it is set on
    // each call.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        VRL_LOGE("eglBindAPI failed - error: %x", eglGetError());
        return nullptr;
    }
    // The colour sizes are minimums, and alpha is left open.
    const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                   EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // The call succeeds even if no config matches, leaving count at 0.
    if (!eglChooseConfig(d.display, config_attrs, &config, 1, &count) || count < 1) {
        VRL_LOGE("eglChooseConfig failed - error: %x", eglGetError());
        return nullptr;
    }
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, kGles2, EGL_NONE};
    EGLContext context = eglCreateContext(d.display, config, EGL_NO_CONTEXT, context_attrs);
    if (context == EGL_NO_CONTEXT) {
        VRL_LOGE("eglCreateContext failed - error: %x", eglGetError());
        return nullptr;
    }
    EGLSurface surface = EGL_NO_SURFACE;
    // Without the extension a context needs a surface to be bound. Drawing goes to framebuffer
    // objects, so its size does not matter.
    if (!d.surfaceless) {
        const EGLint pbuffer_attrs[] = {EGL_WIDTH, kPbufferSide, EGL_HEIGHT, kPbufferSide, EGL_NONE};
        surface = eglCreatePbufferSurface(d.display, config, pbuffer_attrs);
        if (surface == EGL_NO_SURFACE) {
            VRL_LOGE("eglCreatePbufferSurface failed - error: %x", eglGetError());
            eglDestroyContext(d.display, context);
            return nullptr;
        }
    }
    // Replaces whatever context the thread had. With a surfaceless display both surfaces are
    // EGL_NO_SURFACE, which the extension permits.
    if (!eglMakeCurrent(d.display, surface, surface, context)) {
        VRL_LOGE("eglMakeCurrent failed - error: %x", eglGetError());
        if (surface != EGL_NO_SURFACE) eglDestroySurface(d.display, surface);
        eglDestroyContext(d.display, context);
        return nullptr;
    }
    return std::unique_ptr<EglContext>(new EglContext(d.display, context, surface));
}

EglContext::EglContext(EGLDisplay display, EGLContext context, EGLSurface surface)
    : display_(display), context_(context), surface_(surface), owner_(std::this_thread::get_id()) {}

// Unbinds first because EGL keeps a current context alive until it is released. Destroyed from
// another thread, the context lingers until its owner thread lets go of it.
EglContext::~EglContext() {
    if (IsCurrent()) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    eglDestroyContext(display_, context_);
}

bool EglContext::IsCurrent() const {
    return std::this_thread::get_id() == owner_ && eglGetCurrentContext() == context_;
}

bool EglContext::MakeCurrent() {
    // EGL refuses a context that is current on another thread, so other threads are turned away
    // before any EGL call.
    if (std::this_thread::get_id() != owner_) return false;
    // Saves a rebind when nothing has changed.
    if (eglGetCurrentContext() == context_) return true;
    return eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE;
}
