#pragma once
// One OpenGL ES 2 context on the process's EGL display, current on the
// thread that made it until it is destroyed. The display is headless: Mesa's
// surfaceless platform when offered (no window system needed), else the
// default display with a 1x1 pbuffer to bind. The display is opened once
// per process and never terminated, since contexts of other owners may
// still live on it.

#include <EGL/egl.h>

#include <memory>
#include <thread>

class EglContext {
public:
    // Made current on the calling thread; null when EGL or GLES 2 is missing.
    static std::unique_ptr<EglContext> Create();
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    // True on the owner thread while this context is the current one.
    bool IsCurrent() const;
    // On the owner thread: makes this context current again (another one
    // of the thread may have taken its place). False on any other thread.
    bool MakeCurrent();
    EGLContext context() const { return context_; }
    std::thread::id owner() const { return owner_; }

    // Whether the process's display opened (probed on first call).
    static bool DisplayAvailable();

private:
    EglContext(EGLDisplay display, EGLContext context, EGLSurface surface);

    EGLDisplay display_;
    EGLContext context_;
    EGLSurface surface_;
    std::thread::id owner_;
};
