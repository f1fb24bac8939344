/*
 * Wraps one stdio log file and holds the rules for naming log files, making their directories and
 * shifting old ones aside. A handler appends through a 64 KiB buffer, so text reaches the disk on
 * a flush, a close or a full buffer. The static helpers work on paths alone and touch no open
 * handler; a caller moves the old file away first and then opens the same path. The handler takes
 * no lock of its own, so its callers must serialize access.
 */
#include "VRLSdwan/Utils/VRLFNlog/FNLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <climits>
#include <cstring>

#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace FNLog {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr size_t kFileBufferBytes = 64 * 1024;
// The shortest token, such as "$DAY", has 4 characters and the appended ".log" has 4 more, so a
// '$' with fewer than 8 characters left cannot start a token.
constexpr size_t kMinTokenSpan = 8;
constexpr int kProcessNameMax = 260;
constexpr uint32_t kSkipDepthChance = 20;
const char kDefaultTemplate[] = "$PNAME_$YEAR$MON$DAY_$PID.";
const char kOwnSource[] = "fn_log";

#define FN_OWN_LOG(pri, func, fmt, ...)                                                                   \
    fn_log_print(0, (pri), 0, kOwnSource, static_cast<int>(sizeof(kOwnSource) - 1), __LINE__, func,     \
                 static_cast<int>(strlen(func)), VRL_LOG_ALL_PREFIXES, fmt, ##__VA_ARGS__)

std::string twoDigits(int v) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%02d", v);
    return buf;
}

std::string readProcessName() {
    char buf[PATH_MAX + 1];
    // readlink adds no terminating zero; the extra byte in buf leaves room for it even when all
    // PATH_MAX bytes are used.
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    std::string name;
    if (n > 0) {
        buf[n] = '\0';
        const char* slash = strrchr(buf, '/');
        name = slash ? slash + 1 : buf;
    }
    if (name.empty()) name = program_invocation_short_name;
    if (name.size() > static_cast<size_t>(kProcessNameMax)) name.resize(kProcessNameMax);
    return name;
}

}  // namespace

bool FileHandler::open(const char* path) {
    close();
    file_ = fopen(path, "ab");
    if (file_ == nullptr) return false;
    path_ = path;
    setvbuf(file_, nullptr, _IOFBF, kFileBufferBytes);
    return true;
}

void FileHandler::close() {
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
}

size_t FileHandler::write(const char* data, size_t len) {
    if (file_ == nullptr) return 0;
    // The unlocked call skips the stream's own lock, so two threads must not write through one
    // handler at once.
    const size_t n = fwrite_unlocked(data, 1, len, file_);
    if (n < len) clearerr_unlocked(file_);
    return n;
}

bool FileHandler::still_at_path() const {
    if (file_ == nullptr) return false;
    struct stat open {};
    struct stat named {};
    if (fstat(fileno(file_), &open) != 0 || stat(path_.c_str(), &named) != 0) return false;
    // Device and inode together identify a file, so a new file under the same name is told apart
    // from the open one.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void FileHandler::flush() {
    if (file_ != nullptr) fflush(file_);
}

long long FileHandler::file_size() const {
    if (file_ == nullptr) return -1;
    struct stat st {};
    if (fstat(fileno(file_), &st) != 0) return -1;
    // Bytes still in the stdio buffer count too.
    return static_cast<long long>(st.st_size) + static_cast<long long>(__fpending(file_));
}

bool FileHandler::is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileHandler::create_dir(const std::string& path) {
    // For "/a/b/" this makes "/a" and "/a/b"; text after the last slash counts as a file name and
    // is not created.
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (part.empty() || is_dir(part)) continue;
        // mkdir also fails when another process has just made the directory, so only a directory
        // that is still missing is an error.
        if (mkdir(part.c_str(), kDirMode) != 0 && !is_dir(part)) return false;
    }
    return true;
}

// Recurses to the oldest file first and renames on the way back, so each target name is vacated
// before it is used. With max_depth 2, "a.log" leads to "a.log.1" and then "a.log.2", which is
// reached at depth 3 and removed; then "a.log.1" becomes "a.log.2" and "a.log" becomes "a.log.1".
bool FileHandler::rollback(const std::string& path, int depth, int max_depth) {
    if (access(path.c_str(), F_OK) != 0) {
        if (depth == 1) FN_OWN_LOG(2, "rollback", "depth 0 file %s is not file.", path.c_str());
        return true;
    }
    if (depth > max_depth) return remove(path.c_str()) == 0;

    // The base name without a trailing ".<digits>".
    std::string base = path;
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot + 1 < base.size() &&
        base.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
        base.resize(dot);
    }
    const std::string next = base + "." + std::to_string(depth);
    const bool moved_on = rollback(next, depth + 1, max_depth);
    const int ret = rename(path.c_str(), next.c_str());
    if (ret == 0) return true;
    // The deeper files moved but this rename failed. On a random draw the blocked name is stepped
    // over: at depth 1, "a.log" goes to "a.log.2" once that one has been shifted.
    if (moved_on && vrl::Random::chance(1, kSkipDepthChance)) {
        const std::string skip = base + "." + std::to_string(depth + 1);
        rollback(skip, depth + 2, max_depth + 1);
        const int skip_ret = rename(path.c_str(), skip.c_str());
        FN_OWN_LOG(2, "rollback", "try skip depth %d, rename %s to %s ret:%d", depth, path.c_str(), skip.c_str(),
                   skip_ret);
        return skip_ret == 0;
    }
    return false;
}

const std::string& ProcessName() {
    // Never freed, so the reference stays valid for threads that still log during exit.
    static const std::string* name = new std::string(readProcessName());
    return *name;
}

std::string MakeFileName(const std::string& file_template, int channel_id, int device_id, const struct tm& t) {
    std::string name = file_template;
    if (name.empty()) name = kDefaultTemplate + std::to_string(channel_id) + std::to_string(device_id);
    name += ".log";

    struct Token {
        const char* text;
        std::string value;
    };
    char pid[16];
    snprintf(pid, sizeof(pid), "%06d", static_cast<int>(getpid()));
    char year[16];
    snprintf(year, sizeof(year), "%04d", t.tm_year + 1900);
    const Token tokens[] = {
        {"$YEAR", year},
        {"$MON", twoDigits(t.tm_mon + 1)},
        {"$DAY", twoDigits(t.tm_mday)},
        {"$HOUR", twoDigits(t.tm_hour)},
        {"$MIN", twoDigits(t.tm_min)},
        {"$SEC", twoDigits(t.tm_sec)},
        {"$PNAME", ProcessName()},
        {"$PID", pid},
    };
    size_t pos = name.find('$');
    while (pos != std::string::npos && name.size() - pos >= kMinTokenSpan) {
        bool replaced = false;
        for (const Token& tok : tokens) {
            const size_t len = strlen(tok.text);
            if (name.compare(pos, len, tok.text) == 0) {
                name.replace(pos, len, tok.value);
                // Continues after the inserted value, so a '$' inside a process name is not
                // expanded again.
                pos += tok.value.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) ++pos;
        pos = name.find('$', pos);
    }
    return name;
}

}  // namespace FNLog
