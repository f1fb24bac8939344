#include "VRLSdwan/Login/VRLAccountArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VRLSdwan/Login/VRLAccountRecord.h"
#include "VRLSdwan/Utils/VRLTokenMask.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace {

constexpr mode_t kArchiveMode = 0600;
constexpr const char* kTempSuffix = ".tmp";

// Serialises every archive file operation and the loaded-id list of the
// process: the file of one data directory is shared by every archive object
// over it, and the id list by all of them.
std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}
std::vector<int64_t>& uidList() {
    static std::vector<int64_t> list;
    return list;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, uint8_t* p, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes the rename itself durable; failure only weakens durability.
void syncDirectory(const std::string& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.ok()) ::fsync(d.get());
}

}  // namespace

void VRLAccountArchive::setPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lk(mutex_);
    prefix_ = prefix;
}

std::string VRLAccountArchive::prefix() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return prefix_;
}

std::string VRLAccountArchive::path() const { return prefix() + kFileName; }

void VRLAccountArchive::archive(const VRLAccount& account) {
    const std::string file = path();
    const std::string temp = file + kTempSuffix;

    VRL_LOGI("[archive] token:%s\n", vrl::maskToken(account.atoken).c_str());
    VRL_LOGI("[archive] countryCode:%s\n", account.countryCode.c_str());
    const std::string record = VRLAccountRecord::encode(account);
    VRL_LOGI("[archive] origin data len:%d", static_cast<int>(record.size()));
    const shared_buffer scrambled = VRLObfuscate::ObfuscateData(shared_const_buffer(record));
    VRL_LOGI("[archive] obfuscate data len:%d", static_cast<int>(scrambled.size()));

    std::lock_guard<std::mutex> lk(fileMutex());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kArchiveMode));
    if (!fd.ok()) return;
    // An old temporary file may have been left with looser permissions.
    bool ok = ::fchmod(fd.get(), kArchiveMode) == 0 && writeAll(fd.get(), scrambled.data(), scrambled.size()) &&
              ::fsync(fd.get()) == 0;
    ok = (::close(fd.release()) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    syncDirectory(directoryOf(file));
}

bool VRLAccountArchive::unArchive(VRLAccount& account) {
    const std::string file = path();
    std::lock_guard<std::mutex> lk(fileMutex());

    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int64_t fileLen = static_cast<int64_t>(st.st_size);
    if (fileLen == 0) {
        VRL_LOGE("[unArchive] file len is zero!");
        return false;
    }
    if (fileLen > kMaxFileBytes) {
        VRL_LOGE("[unArchive] file too large:%lld", static_cast<long long>(fileLen));
        return false;
    }

    std::vector<uint8_t> raw(static_cast<size_t>(fileLen), 0);
    size_t got = 0;
    const bool readOk = readAll(fd.get(), raw.data(), raw.size(), got);
    fd.reset();
    VRL_LOGI("[unArchive] file len:%lld,read len:%lld\n", static_cast<long long>(fileLen),
             static_cast<long long>(got));
    if (!readOk || got != raw.size()) {
        VRL_LOGE("[unArchive] short read, refused");
        return false;
    }

    VRL_LOGI("[unArchive] obfuscated data len:%d", static_cast<int>(fileLen));
    if (raw.size() < 2) {
        VRL_LOGE("[unArchive] file shorter than its scrambler header, refused");
        return false;
    }
    const shared_buffer record = VRLObfuscate::DataFromObfuscated(shared_const_buffer(raw.data(), raw.size()));
    VRL_LOGI("[unArchive] origin data len:%d", static_cast<int>(record.size()));
    VRL_LOGI("[unArchive] pbufn data len:%d", static_cast<int>(record.size()));

    // Parse into scratch; the caller's account changes only on full success.
    VRLAccount parsed = account;
    int64_t badLen = 0;
    const VRLAccountRecord::Result res =
        VRLAccountRecord::decode(record.data(), record.size(), fileLen, parsed, badLen);
    if (res == VRLAccountRecord::Result::NoUid) {
        VRL_LOGE("[unArchive] record too short for a user id, refused");
        return false;
    }

    auto& loaded = uidList();
    if (std::find(loaded.begin(), loaded.end(), parsed.uid) != loaded.end()) {
        VRL_LOGE("[unArchive] token already unArchived!\n");
        account.uid = 0;
        return false;
    }
    // The id counts as loaded whatever the rest of the record holds.
    loaded.push_back(parsed.uid);

    const long bad = static_cast<long>(badLen);
    const long len = static_cast<long>(fileLen);
    switch (res) {
        case VRLAccountRecord::Result::Ok:
            account = std::move(parsed);
            return true;
        case VRLAccountRecord::Result::ImpossibleKeyLen:
            VRL_LOGE("[unArchive] impossible key len in account unarchive:%ld, file len:%ld", bad, len);
            break;
        case VRLAccountRecord::Result::WrongKeyLen:
            VRL_LOGE("[unArchive] wrong key len:%ld", bad);
            break;
        case VRLAccountRecord::Result::ImpossibleTokenLen:
            VRL_LOGE("[unArchive] impossible token len in account unarchive:%ld, file len:%ld", bad, len);
            break;
        case VRLAccountRecord::Result::WrongTokenLen:
            VRL_LOGE("[unArchive] wrong token len:%ld", bad);
            break;
        case VRLAccountRecord::Result::ImpossibleCcLen:
            VRL_LOGE("[unArchive] impossible cc len in account unarchive:%ld, file len:%ld", bad, len);
            break;
        case VRLAccountRecord::Result::WrongCcLen:
            VRL_LOGE("[unArchive] wrong cc len:%ld", bad);
            break;
        case VRLAccountRecord::Result::Truncated:
        case VRLAccountRecord::Result::NoUid:
            VRL_LOGE("[unArchive] record cut short, refused");
            break;
    }
    return false;
}

void VRLAccountArchive::removeAccount(int64_t& uid) {
    const std::string file = path();
    std::lock_guard<std::mutex> lk(fileMutex());
    ::unlink(file.c_str());
    auto& loaded = uidList();
    auto it = std::find(loaded.begin(), loaded.end(), uid);
    if (it != loaded.end()) {
        loaded.erase(it);
        uid = 0;
    }
    VRL_LOGI("[removeAccount] remove VRLAccountArchive.txt!\n");
}

std::vector<int64_t> VRLAccountArchive::loadedUids() {
    std::lock_guard<std::mutex> lk(fileMutex());
    return uidList();
}
