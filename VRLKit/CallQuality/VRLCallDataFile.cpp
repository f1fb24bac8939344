/*
 * Reads, replaces and removes a small file by path, reporting failure through the return value.
 */
#include "VRLKit/CallQuality/VRLCallDataFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "VRLSdwan/Utils/VRLSafeFile.h"

namespace {

constexpr mode_t kPrivateFileMode = 0600;

}  // namespace

std::string read_calldata(const std::string& path, size_t maxBytes) {
    std::string content;
    return VRLSafeFile::readAll(path, content, maxBytes) ? content : std::string();
}

bool write_calldata(const std::string& path, const std::string& content) {
    // A link planted at the file's name is replaced, never written through.
    struct stat st {};
    // lstat describes the link itself, where stat would describe its target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
    return VRLSafeFile::replaceAtomically(path, content, kPrivateFileMode);
}

// errno is read only after unlink has failed, since a success leaves it without meaning.
int32_t rm_calldata(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
