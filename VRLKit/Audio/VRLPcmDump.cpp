/*
 * Appends raw bytes to one file descriptor, with mutex_ guarding both fd_ and failed_. An empty
 * data directory yields an empty path, which open turns into the fail state, so callers can chain
 * the calls without checking. After a failure, writes are ignored until an open succeeds; if a
 * descriptor is still held, close has to come first.
 */
#include "VRLKit/Audio/VRLPcmDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "VRLSdwan/Utils/VRLDataDirectory.h"

namespace {

constexpr mode_t kOwnerOnly = 0600;

}  // namespace

VRLPcmDump::~VRLPcmDump() { close(); }

std::string VRLPcmDump::pathFor(const std::string& prefix, long long uid) {
    return pathInDataDirectory(prefix + std::to_string(uid) + ".pcm");
}

std::string VRLPcmDump::pathInDataDirectory(const std::string& name) {
    std::string dir = vrl::DataDirectory::get();
    if (dir.empty()) return std::string();
    if (dir.back() != '/') dir += '/';
    return dir + name;
}

bool VRLPcmDump::open(const std::string& path) {
    vrl::LockGuard l(mutex_);
    if (fd_ >= 0 || path.empty()) {
        failed_ = true;
        return false;
    }
    // No link followed, no wait on a FIFO; only a regular file is kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kOwnerOnly);
    struct stat st {};
    // The mode given to open applies only to a file it creates, so fchmod also restricts one that
    // already existed.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, kOwnerOnly) != 0) {
        if (fd >= 0) ::close(fd);
        failed_ = true;
        return false;
    }
    fd_ = fd;
    failed_ = false;
    return true;
}

void VRLPcmDump::write(const void* data, size_t bytes) {
    vrl::LockGuard l(mutex_);
    if (fd_ < 0 || failed_ || data == nullptr) return;
    const char* p = static_cast<const char*>(data);
    // A write may take only part of the data, so the loop continues from the first unwritten byte.
    while (bytes > 0) {
        const ssize_t n = ::write(fd_, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
}

bool VRLPcmDump::close() {
    vrl::LockGuard l(mutex_);
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
}

bool VRLPcmDump::usable() const {
    vrl::LockGuard l(mutex_);
    return fd_ >= 0 && !failed_;
}
