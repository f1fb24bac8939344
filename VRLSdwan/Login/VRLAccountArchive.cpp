#include "VRLSdwan/Login/VRLAccountArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VRLSdwan/Login/VRLAccountRecord.h"
#include "VRLSdwan/Utils/VRLTokenMask.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLFileLock.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "VRLSdwan/Utils/VRLSafeFile.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace {

constexpr mode_t kArchiveMode = 0600;

// The mutex serialises every archive file operation and guards the
// loaded-id list of the process: the file of one data directory is shared
// by every archive object over it, and the id list by all of them.
struct ArchiveFiles {
    vrl::Mutex mutex;
    std::vector<int64_t> uids VRL_GUARDED_BY(mutex);
};
// The function-local static is built on first use, and the language makes that initialisation
// thread-safe.
ArchiveFiles& archiveFiles() {
    static ArchiveFiles files;
    return files;
}

// Waiting for another process's write of a record under 1 KiB.
constexpr int kCrossProcessLockMs = 2000;
// The lock is a file of its own because replacing the archive by rename puts a new inode under its
// name, and a lock on the old inode would no longer exclude anyone.
constexpr const char* kLockSuffix = ".lock";

}  // namespace

void VRLAccountArchive::setPrefix(const std::string& prefix) {
    vrl::LockGuard lk(mutex_);
    prefix_ = prefix;
}

std::string VRLAccountArchive::prefix() const {
    vrl::LockGuard lk(mutex_);
    return prefix_;
}

// The prefix must end in its own separator: "/data/" gives "/data/VRLAccountArchive.txt", while
// "/data" gives "/dataVRLAccountArchive.txt".
std::string VRLAccountArchive::path() const { return prefix() + kFileName; }

// A failed lock or write is only logged, so the caller cannot tell. The loaded-id list is not
// touched: storing an account does not count as loading it.
void VRLAccountArchive::archive(const VRLAccount& account) {
    const std::string file = path();

    VRL_LOGI("[archive] token:%s\n", vrl::maskToken(account.atoken).c_str());
    // The country code comes from the service: escaped like all outside text.
    VRL_LOGI("[archive] countryCode:%s\n", VRLLogText::escape(account.countryCode).c_str());
    const std::string record = VRLAccountRecord::encode(account);
    VRL_LOGI("[archive] origin data len:%d", static_cast<int>(record.size()));
    const shared_buffer scrambled = VRLObfuscate::ObfuscateData(shared_const_buffer(record));
    VRL_LOGI("[archive] obfuscate data len:%d", static_cast<int>(scrambled.size()));

    // Taken before the file lock, so threads of this process queue here, and they also wait while
    // the holder spends up to 2000 ms on another process.
    vrl::LockGuard lk(archiveFiles().mutex);
    // Other processes over the same data directory write it too.
    VRLFileLock lock(file + kLockSuffix, kCrossProcessLockMs);
    if (!lock.locked()) {
        VRL_LOGE("[archive] account not stored: %s", lock.why().c_str());
        return;
    }
    // Holding the lock, no other writer is half-way: temporaries left now
    // were abandoned by a writer that died.
    VRLSafeFile::removeStaleTemporaries(file);
    std::string why;
    // The length is passed explicitly because scrambled bytes may include zeros, which would end a
    // C string early.
    if (!VRLSafeFile::replaceAtomically(
            file, std::string(reinterpret_cast<const char*>(scrambled.data()), scrambled.size()), kArchiveMode,
            &why)) {
        VRL_LOGE("[archive] account not stored: %s", why.c_str());
    }
}

// Takes no cross-process lock: writers replace the file by rename, so an opened descriptor keeps
// showing one whole record, old or new. The process-wide mutex is held until return.
bool VRLAccountArchive::unArchive(VRLAccount& account) {
    const std::string file = path();
    vrl::LockGuard lk(archiveFiles().mutex);

    // Never blocks, never follows a link: a FIFO or link here fails at once.
    VRLSafeFile in;
    std::string why;
    if (!in.openRegularForReading(file, &why)) {
        if (errno != ENOENT) VRL_LOGE("[unArchive] cannot open the archive: %s", why.c_str());
        return false;
    }
    const int64_t fileLen = static_cast<int64_t>(in.size());
    if (fileLen == 0) {
        VRL_LOGE("[unArchive] file len is zero!");
        return false;
    }
    if (fileLen > kMaxFileBytes) {
        VRL_LOGE("[unArchive] file too large:%lld", static_cast<long long>(fileLen));
        return false;
    }

    // The size was checked first, so this allocates at most 65536 bytes, whatever the file claims.
    std::vector<uint8_t> raw(static_cast<size_t>(fileLen), 0);
    size_t got = 0;
    bool readOk = true;
    // One read may return fewer bytes than asked, so the loop goes on until the buffer is full. A
    // result of 0 means the file ended before its reported size and is refused below like an
    // error.
    while (got < raw.size()) {
        const long n = in.read(reinterpret_cast<char*>(raw.data()) + got, raw.size() - got);
        if (n < 0) readOk = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    in.close();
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
    // Must come before the id list is consulted: without a stored id, parsed.uid still holds the
    // caller's own id from the copy, and that id would be looked up and marked as loaded.
    if (res == VRLAccountRecord::Result::NoUid) {
        VRL_LOGE("[unArchive] record too short for a user id, refused");
        return false;
    }

    // Lookup and insertion happen under the same mutex hold, so two managers loading at once
    // cannot both get the account.
    auto& loaded = archiveFiles().uids;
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
        // NoUid has already returned above and is listed here just to keep the switch complete.
        case VRLAccountRecord::Result::Truncated:
        case VRLAccountRecord::Result::NoUid:
            VRL_LOGE("[unArchive] record cut short, refused");
            break;
    }
    return false;
}

// The file goes whatever id is passed in. When the id is not in the loaded list, the caller's
// variable keeps its value.
void VRLAccountArchive::removeAccount(int64_t& uid) {
    const std::string file = path();
    vrl::LockGuard lk(archiveFiles().mutex);
    {
        VRLFileLock lock(file + kLockSuffix, kCrossProcessLockMs);
        // A lock time-out does not stop the removal, unlike in archive(), where it abandons the
        // write.
        if (!lock.locked()) VRL_LOGW("[removeAccount] removing without the archive lock: %s", lock.why().c_str());
        ::unlink(file.c_str());
    }
    // The file lock is already released here; the list belongs to this process and needs just the
    // mutex.
    auto& loaded = archiveFiles().uids;
    auto it = std::find(loaded.begin(), loaded.end(), uid);
    if (it != loaded.end()) {
        // Erasing one entry is enough, since unArchive() refuses an id that is already listed.
        loaded.erase(it);
        uid = 0;
    }
    VRL_LOGI("[removeAccount] remove VRLAccountArchive.txt!\n");
}

std::vector<int64_t> VRLAccountArchive::loadedUidsForTesting() {
    vrl::LockGuard lk(archiveFiles().mutex);
    return archiveFiles().uids;
}
