#pragma once
// Keeps one account on disk as "VRLAccountArchive.txt" in the kit's data
// directory: the byte record of VRLAccountRecord, scrambled by VRLObfuscate.
//
// The file is replaced atomically (VRLSafeFile: a temporary of unique name,
// fsync, rename), owner-only (0600), under a lock shared with other
// processes ("VRLAccountArchive.txt.lock"), so concurrent writers never leave
// it empty. It is never opened through a link or in a way that blocks (a
// FIFO there fails at once, with a log). A record that is damaged or cut
// short is refused whole: the account passed in is left as it was.
//
// One process-wide list of user ids makes a stored user id load at most once
// per process, so a second login manager over the same directory (the
// screen-share client) starts without an account instead of sharing it.
// Only removeAccount() for that id lets it load again.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLAccount.h"

class VRLAccountArchive {
public:
    static constexpr const char* kFileName = "VRLAccountArchive.txt";
    // Larger files are refused unread; a real record is well under 1 KiB.
    static constexpr int64_t kMaxFileBytes = 64 * 1024;

    VRLAccountArchive() = default;

    // The data-directory prefix; the file name is appended without a separator.
    void setPrefix(const std::string& prefix);
    std::string prefix() const;
    std::string path() const;

    // Replaces the file with `account`. Failures are not reported.
    void archive(const VRLAccount& account);
    // Fills `account` from the file. False when there is no file, the file is
    // empty, the user id was loaded before in this process (then
    // account.uid becomes 0) or the record is refused (account unchanged).
    bool unArchive(VRLAccount& account);
    // Deletes the file; if `uid` was loaded in this process, forgets it and
    // sets the caller's variable to 0.
    void removeAccount(int64_t& uid);

    // User ids loaded from archives in this process, in load order.
    static std::vector<int64_t> loadedUidsForTesting();

private:
    mutable vrl::Mutex mutex_;
    std::string prefix_ VRL_GUARDED_BY(mutex_);
};
