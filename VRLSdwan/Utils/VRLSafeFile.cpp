/*
 * Wraps one read descriptor and offers whole-file reading, atomic replacement and clean-up of
 * leftovers on top of it. Reading opens the file, checks the type on the open descriptor, then
 * reads in chunks up to a limit. Replacing goes through create, set mode, write, flush, close and
 * rename in that order, and the first failing step supplies the reason. Clean-up recognises
 * leftovers by the name pattern that replacement uses.
 */
#include "VRLSdwan/Utils/VRLSafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// removeStaleTemporaries() matches this same pattern, so the two must change together.
constexpr const char* kTempSuffix = ".tmpXXXXXX";

void setWhy(std::string* why, const std::string& text) {
    if (why) *why = text;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

// write() may take only part of the data, so the loop advances past what was accepted and retries
// after a signal.
bool writeAllFd(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Gives "." for "a", "/" for "/a" and "x/y" for "x/y/a".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

VRLSafeFile::~VRLSafeFile() { close(); }

// The source gives up its descriptor, so only one object ever closes it.
VRLSafeFile::VRLSafeFile(VRLSafeFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

VRLSafeFile& VRLSafeFile::operator=(VRLSafeFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

void VRLSafeFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

bool VRLSafeFile::openRegularForReading(const std::string& path, std::string* why, bool followLinks) {
    close();
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) {
        // Building the message can change errno, so it is saved and restored for the caller.
        const int saved = errno;
        setWhy(why, saved == ELOOP ? std::string("is a symbolic link") : errnoText("open"));
        errno = saved;
        return false;
    }
    struct stat st {};
    // Asking the descriptor rather than the path ensures that the file checked is the file later
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setWhy(why, "not a regular file");
        errno = EINVAL;
        return false;
    }
    // Regular files never block; reads go back to the ordinary mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    size_ = static_cast<size_t>(st.st_size);
    return true;
}

long VRLSafeFile::read(char* buf, size_t n) {
    if (fd_ < 0) return -1;
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

bool VRLSafeFile::readAll(const std::string& path, std::string& out, size_t maxBytes, std::string* why) {
    VRLSafeFile f;
    if (!f.openRegularForReading(path, why)) return false;
    if (f.size() > maxBytes) {
        setWhy(why, "larger than " + std::to_string(maxBytes) + " bytes");
        return false;
    }
    // Collected aside, so out keeps its old contents on any failure.
    std::string data;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const long n = f.read(buf.data(), buf.size());
        if (n < 0) {
            setWhy(why, errnoText("read"));
            return false;
        }
        if (n == 0) break;
        // The file can grow after its size was taken at opening, so the limit is applied again to
        // the bytes actually read.
        if (data.size() + static_cast<size_t>(n) > maxBytes) {
            setWhy(why, "larger than " + std::to_string(maxBytes) + " bytes");
            return false;
        }
        data.append(buf.data(), static_cast<size_t>(n));
    }
    out = std::move(data);
    return true;
}

bool VRLSafeFile::replaceAtomically(const std::string& path, const std::string& bytes, mode_t mode,
                                    std::string* why) {
    struct stat st {};
    // lstat() reports a link itself, not its target. A missing path passes, and the file is then
    // created.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        setWhy(why, "the path holds something other than a regular file");
        return false;
    }
    std::string temp = path + kTempSuffix;
    // mkostemp() writes the chosen name into its argument, so it needs a writable, terminated
    // buffer.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkostemp creates with O_EXCL: an existing name, a link included, is
    // never opened.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        setWhy(why, errnoText("create temporary"));
        return false;
    }
    temp.assign(name.data());
    // mkostemp() creates the file for its owner only; fchmod() then applies the requested mode
    // exactly, whatever the umask.
    bool ok = fchmod(fd, mode) == 0;
    if (!ok) setWhy(why, errnoText("chmod"));
    if (ok && !writeAllFd(fd, bytes.data(), bytes.size())) {
        ok = false;
        setWhy(why, errnoText("write"));
    }
    // Flushed before the rename, so that after a crash the target name does not lead to contents
    // that never reached the disk.
    if (ok && fsync(fd) != 0) {
        ok = false;
        setWhy(why, errnoText("fsync"));
    }
    // Closed even after an earlier failure, but its error counts only when nothing failed before
    // it.
    if (::close(fd) != 0 && ok) {
        ok = false;
        setWhy(why, errnoText("close"));
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        setWhy(why, errnoText("rename"));
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The new contents are already in place by now, so the outcome of this flush does not
        // change the result.
        fsync(dir);
        ::close(dir);
    }
    return true;
}

void VRLSafeFile::removeStaleTemporaries(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = base + ".tmp";
    // Matching the exact length spares longer names: for "conf", "conf.tmpAb12Cd" goes but
    // "conf.tmpAb12Cd.bak" stays.
    constexpr size_t kUniquePart = 6;  // the XXXXXX of mkostemp
    DIR* dir = opendir(directoryOf(path).c_str());
    if (dir == nullptr) return;
    const std::string dirPath = directoryOf(path) + "/";
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // unlink never follows a link: whatever the name holds, only the
        // name goes.
        if (name.size() == prefix.size() + kUniquePart && name.compare(0, prefix.size(), prefix) == 0) {
            unlink((dirPath + name).c_str());
        }
    }
    closedir(dir);
}
