#pragma once
// A thread that waits on one descriptor of an outside event source (the
// kernel's device events, the X server's connection) and can be woken to
// stop at any time, including while it waits.

#include <functional>

#include "VRLSdwan/Utils/VRLThread.h"

class FdWatchThread {
public:
    // Drains whatever the source has ready; runs on the thread, once before
    // the first wait and after every wake-up of `fd`.
    using Drain = std::function<void()>;

    FdWatchThread() = default;
    ~FdWatchThread();
    FdWatchThread(const FdWatchThread&) = delete;
    FdWatchThread& operator=(const FdWatchThread&) = delete;

    // False when the wake-up descriptor cannot be made. `what` names the
    // work in the log line of an escaped exception.
    bool start(const char* threadName, const char* what, int fd, Drain drain);
    // Wakes the thread and joins it; the caller's source may be closed after.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run(int fd, const Drain& drain);

    int wakeFd_ = -1;
    VRLThread thread_;
};
