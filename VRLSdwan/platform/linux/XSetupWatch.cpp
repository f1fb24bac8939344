#include "VRLSdwan/platform/linux/XSetupWatch.h"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include "VRLSdwan/Utils/KitClock.h"

namespace vrl {
namespace platform {

namespace {

// How often the watch looks for an answer: a small part of the bound.
constexpr std::chrono::milliseconds kLookEvery{50};

}  // namespace

XSetupWatch::XSetupWatch(Display* display, Progress progress)
    : display_(display),
      progress_(progress),
      socket_(fcntl(ConnectionNumber(display), F_DUPFD_CLOEXEC, 0)),
      thread_("XSetupWatch", [this] { run(); }) {}

XSetupWatch::~XSetupWatch() {
    finish();
    if (socket_ >= 0) ::close(socket_);
}

bool XSetupWatch::finish() {
    {
        vrl::LockGuard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    vrl::LockGuard lock(mutex_);
    return cut_;
}

void XSetupWatch::run() {
    // Xlib's count of the requests the server has answered (replies, errors
    // and events carry it). It is read here without the connection's lock:
    // a word Xlib writes as answers come in, never freed while the watch
    // lives (a close is watched without it); a stale reading only moves the
    // cut by one look.
    const auto answered = [this] {
        return progress_ == Progress::kAnswers ? XLastKnownRequestProcessed(display_) : 0UL;
    };
    unsigned long lastAnswered = answered();
    vrl::KitClock::time_point lastAnswer = vrl::KitClock::now();
    vrl::UniqueLock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, kLookEvery);
        if (stop_) break;
        const unsigned long now = answered();
        if (now != lastAnswered) {
            lastAnswered = now;
            lastAnswer = vrl::KitClock::now();
            continue;
        }
        if (vrl::KitClock::now() - lastAnswer < kSetupAnswerBound) continue;
        // Reading the shut socket ends the connection for Xlib: the holder's
        // wait returns, its I/O error handler marks the connection lost, and
        // nothing is written to the server any more.
        if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
        cut_ = true;
        break;
    }
}

}  // namespace platform
}  // namespace vrl
