/*
 * Answers the camera layer's requests with real system calls and keeps the process-wide instance
 * in a slot guarded by a mutex. shared() fills an empty slot with the system form, both on first
 * use and after an empty pointer was installed. Callers hold their own shared_ptr, so replacing
 * the instance does not pull it from under a reader at work.
 */
#include "VRLKit/platform/linux/V4l2Io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

constexpr const char* kDevDir = "/dev";
constexpr const char* kNodePrefix = "video";
constexpr const char* kByIdDir = "/dev/v4l/by-id";

std::string realPathOf(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

class SystemV4l2Io final : public V4l2Io {
public:
    std::vector<std::string> devicePaths() override {
        std::vector<std::string> out;
        DIR* dir = ::opendir(kDevDir);
        if (dir == nullptr) return out;
        while (dirent* e = ::readdir(dir)) {
            // Only the start of the name is compared; whether the node can capture is left to the
            // reader's capability query.
            if (std::strncmp(e->d_name, kNodePrefix, std::strlen(kNodePrefix)) == 0) {
                out.push_back(std::string(kDevDir) + "/" + e->d_name);
            }
        }
        ::closedir(dir);
        // readdir gives no particular order. The sort is by text, so video10 comes before video2.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string stableIdOf(const std::string& path) override {
        // Both sides are resolved to real paths before comparing: a by-id link to ../../video0
        // resolves to /dev/video0 and matches that node. A path that does not resolve gives an
        // empty string and so no id.
        const std::string target = realPathOf(path);
        DIR* dir = ::opendir(kByIdDir);
        if (dir == nullptr || target.empty()) {
            if (dir != nullptr) ::closedir(dir);
            return {};
        }
        std::string found;
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            if (realPathOf(std::string(kByIdDir) + "/" + e->d_name) == target) {
                found = e->d_name;
                break;
            }
        }
        ::closedir(dir);
        return found;
    }

    int open(const std::string& path) override {
        // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and
        // O_CLOEXEC keeps the descriptor out of programs this process starts.
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        // A signal can interrupt the call before it completes; it is then repeated, so callers see
        // only real failures.
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    void close(int fd) override { ::close(fd); }
};

struct IoSlot {
    vrl::Mutex mutex;
    std::shared_ptr<V4l2Io> io VRL_GUARDED_BY(mutex);
};
IoSlot& ioSlot() {
    static IoSlot slot;
    return slot;
}

}  // namespace

std::shared_ptr<V4l2Io> V4l2Io::shared() {
    IoSlot& slot = ioSlot();
    vrl::LockGuard lock(slot.mutex);
    // Checked and filled under the lock, so two first callers get the same instance.
    if (!slot.io) slot.io = std::make_shared<SystemV4l2Io>();
    return slot.io;
}

void V4l2Io::installSharedForTesting(std::shared_ptr<V4l2Io> io) {
    IoSlot& slot = ioSlot();
    vrl::LockGuard lock(slot.mutex);
    slot.io = std::move(io);
}
