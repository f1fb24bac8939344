/*
 * Answers questions about the running executable and prepares folders on disk. The folder and
 * process name are both cut from the path that find_executable reads from the kernel, so an
 * unreadable path gives an empty folder but still a usable fallback name. create_dir relies on
 * is_dir both to skip folders that exist and to judge a failed mkdir. No state is kept between
 * calls.
 */
#include "VRLSdwan/Utils/VRLUtils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "VRLSdwan/Utils/VRLHex.h"

namespace {

constexpr const char* kSelfExeLink = "/proc/self/exe";
constexpr size_t kInitialPathBuffer = 513;
// Paths longer than this are refused rather than chased forever.
constexpr size_t kMaxPathBuffer = 1 << 16;
// The longest process name handed out, as the platform's own query allows.
constexpr size_t kMaxProcessName = 260;
constexpr mode_t kKitDirMode = 0700;
constexpr const char* kUnknownProcessName = "process";

}  // namespace

std::string VRLUtils::find_executable() {
    std::vector<char> buf(kInitialPathBuffer, '\0');
    for (;;) {
        const ssize_t n = readlink(kSelfExeLink, buf.data(), buf.size());
        if (n < 0) return std::string();
        // A count below the buffer size proves the path is complete. readlink writes no
        // terminator, so the count sets the string's length.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        // readlink fills the whole buffer when the path may have been cut.
        if (buf.size() >= kMaxPathBuffer) return std::string();
        // Doubling runs from 513 up to 65664, the last size tried.
        buf.assign(buf.size() * 2, '\0');
    }
}

std::string VRLUtils::find_exe_dirpath() {
    const std::string path = find_executable();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

std::string VRLUtils::bin_to_hex_shared(const unsigned char* bytes, int length) {
    if (length <= 0) return std::string();
    return VRLHex::encode(bytes, static_cast<size_t>(length));
}

bool VRLUtils::is_dir(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return false;
    closedir(d);
    return true;
}

bool VRLUtils::create_dir(const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // The leading slash of an absolute path has an empty prefix, which mkdir would refuse.
        if (slash == 0) continue;
        const std::string prefix = path.substr(0, slash);
        if (is_dir(prefix)) continue;
        // Another thread or process may create the folder between the check and mkdir, so EEXIST
        // passes if a directory is there now.
        if (mkdir(prefix.c_str(), kKitDirMode) != 0 && !(errno == EEXIST && is_dir(prefix))) return false;
    }
    return true;
}

int VRLUtils::get_process_id() { return static_cast<int>(getpid()); }

std::string VRLUtils::find_process_name() {
    const std::string path = find_executable();
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The kernel marks a replaced or removed executable; the name is the file's.
    static const std::string kDeleted = " (deleted)";
    // The strict comparison keeps a name that consists of the suffix alone from becoming empty.
    if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        name.resize(name.size() - kDeleted.size());
    }
    if (name.empty()) return kUnknownProcessName;
    if (name.size() > kMaxProcessName) name.resize(kMaxProcessName);
    return name;
}
