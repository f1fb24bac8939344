#pragma once
// A private X connection read by an owned thread: the owner selects what it
// wants on the connection first, then every event goes to its handler on
// the loop's thread until Stop (or the destructor) wakes and joins it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "VRLSdwan/Utils/VRLThread.h"

class X11EventLoop {
public:
    using Setup = std::function<bool(X11Display&)>;
    using Handler = std::function<void(X11Display&, XEvent&)>;

    explicit X11EventLoop(std::string name);
    ~X11EventLoop();
    X11EventLoop(const X11EventLoop&) = delete;
    X11EventLoop& operator=(const X11EventLoop&) = delete;

    // Opens $DISPLAY, runs `setup` on it (on the calling thread, as the
    // connection's extension set-up: it may not open or close another
    // connection), then starts reading. False without a server or when
    // setup refuses.
    bool Start(const Setup& setup, Handler handler);
    // A started loop whose handler also counts every event it was given into
    // `handled`, which must outlive the loop; empty when Start fails.
    static std::unique_ptr<X11EventLoop> StartCounted(std::string name, const Setup& setup, Handler handler,
                                                      std::atomic<uint64_t>& handled);
    void Stop();
    bool running() const { return thread_.joinable(); }

private:
    void Run();

    std::string name_;
    std::unique_ptr<X11Display> x_;
    Handler handler_;
    int wake_fd_ = -1;
    VRLThread thread_;
};
