/*
 * Takes an exclusive flock on a lock file by polling until a deadline, and holds it for the
 * object's lifetime. The constructor stores the descriptor only once the lock is held; each
 * failure path closes what it opened and leaves a reason instead.
 */
#include "VRLSdwan/Utils/VRLFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>


namespace {
constexpr mode_t kLockFileMode = 0600;
constexpr auto kRetryPause = std::chrono::milliseconds(2);
}  // namespace

VRLFileLock::VRLFileLock(const std::string& lockPath, int timeoutMs) {
    // Close-on-exec keeps a program started by exec from inheriting the descriptor and with it the
    // lock.
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        why_ = std::string("open lock file: ") + (errno == ELOOP ? "is a symbolic link" : strerror(errno));
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why_ = "lock file is not a regular file";
        return;
    }
    // Real time, not the kit's clock: another process holds the lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Trying before checking the deadline gives even a timeout of 0 one attempt.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= until) {
            why_ = "lock held by another process";
            close(fd);
            return;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    why_ = std::string("flock: ") + strerror(errno);
    close(fd);
}

VRLFileLock::~VRLFileLock() {
    if (fd_ >= 0) {
        // Unlocking explicitly releases the lock even if a forked child still has a copy of the
        // descriptor.
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}
