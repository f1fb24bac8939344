/*
 * Runs a drain callback on its own thread whenever an outside descriptor becomes readable. The
 * thread polls that descriptor beside an eventfd made by start; stop writes to the eventfd, joins
 * the thread and closes the eventfd last, so the poll never runs on a closed one.
 */
#include "VRLKit/platform/linux/FdWatchThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "VRLSdwan/Utils/VRLGuardedRun.h"

FdWatchThread::~FdWatchThread() { stop(); }

bool FdWatchThread::start(const char* threadName, const char* what, int fd, Drain drain) {
    // A second start while running keeps the first descriptor and drain.
    if (thread_.joinable()) return true;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    thread_ = VRLThread(threadName, [this, what = std::string(what), fd, drain = std::move(drain)] {
        vrl::runGuarded(what.c_str(), [&] { run(fd, drain); });
    });
    return true;
}

void FdWatchThread::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

void FdWatchThread::run(int fd, const Drain& drain) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        drain();
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the source, so a stop request wins over events still pending.
        if (fds[1].revents != 0) return;
        // The source went away (a closed X connection): what it left is
        // drained, so its reader sees the end, and nothing more comes.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            drain();
            return;
        }
    }
}
