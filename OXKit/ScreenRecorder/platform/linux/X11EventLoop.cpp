/*
 * Reads X events on a thread of its own and hands them to a callback. Start opens and prepares the
 * connection on the caller's thread, then the new thread uses it until Stop. Run sleeps in poll on
 * two descriptors, the X socket and an eventfd that Stop writes to.
 */
#include "OXKit/ScreenRecorder/platform/linux/X11EventLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/platform/linux/XConnection.h"

X11EventLoop::X11EventLoop(std::string name) : name_(std::move(name)) {}

X11EventLoop::~X11EventLoop() { Stop(); }

bool X11EventLoop::Start(const Setup& setup, Handler handler) {
    // A second Start before Stop returns true and ignores its new arguments.
    if (thread_.joinable()) return true;
    x_ = X11Display::Open();
    if (!x_) return false;
    bool ready = true;
    {
        // What it selects on may be an extension's first use on the
        // connection; the Setup also holds SIGPIPE back for the flush, which
        // runs on the caller's thread.
        const vrl::platform::XConnection::Setup set_up(x_->display());
        if (setup) ready = setup(*x_);
        if (ready) XFlush(x_->display());
    }
    if (!ready) {
        x_.reset();
        return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        VRL_LOGE("eventfd failed - errno: %d", errno);
        x_.reset();
        return false;
    }
    // The thread starts last because Run reads x_, wake_fd_ and handler_ without a lock.
    handler_ = std::move(handler);
    thread_ = VRLThread(name_, [this] { Run(); });
    return true;
}

std::unique_ptr<X11EventLoop> X11EventLoop::StartCounted(std::string name, const Setup& setup, Handler handler,
                                                         std::atomic<uint64_t>& handled) {
    auto loop = std::make_unique<X11EventLoop>(std::move(name));
    const bool ok = loop->Start(setup, [handler = std::move(handler), &handled](X11Display& x, XEvent& event) {
        handler(x, event);
        // Counted after the handler returns, so the number covers finished calls.
        ++handled;
    });
    if (!ok) return nullptr;
    return loop;
}

// The join comes before the close and the reset because Run uses both. A handler must not call
// this: the thread would wait for itself. Calling it again is harmless.
void X11EventLoop::Stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof(one)) < 0) VRL_LOGE("wake failed - errno: %d", errno);
        thread_.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
    x_.reset();
}

void X11EventLoop::Run() {
    Display* d = x_->display();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (x_->alive()) {
        // Events Xlib has already read off the socket come first: poll would
        // not report them.
        while (x_->alive() && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            handler_(*x_, event);
        }
        // Cleared by hand because an interrupted poll may leave old results, which the checks
        // below would take for new ones.
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
}
