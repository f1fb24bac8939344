#pragma once
// Files the kit keeps (archives, the account, call data, the device
// selection) are opened and replaced only through here, so that what sits at
// their path cannot hang, redirect or empty them:
//  - opening never blocks (a FIFO or device at the path fails at once),
//    does not follow a link unless asked, and accepts only a regular file;
//  - a replacement is written to a temporary file of a unique name in the
//    same directory, made with O_EXCL (a link placed there is never
//    followed), flushed to disk and renamed over the target, so a reader
//    sees the old or the new contents, never a mixture or nothing.

#include <sys/types.h>

#include <cstddef>
#include <string>

class VRLSafeFile {
public:
    VRLSafeFile() = default;
    ~VRLSafeFile();
    VRLSafeFile(VRLSafeFile&& other) noexcept;
    VRLSafeFile& operator=(VRLSafeFile&& other) noexcept;
    VRLSafeFile(const VRLSafeFile&) = delete;
    VRLSafeFile& operator=(const VRLSafeFile&) = delete;

    // Opens an existing regular file for reading. A link at the last
    // component is refused unless `followLinks`. False with `why` set.
    bool openRegularForReading(const std::string& path, std::string* why = nullptr, bool followLinks = false);

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Size when it was opened.
    size_t size() const { return size_; }
    // Up to `n` bytes: the count, 0 at the end, -1 on error.
    long read(char* buf, size_t n);
    void close();

    // Reads a whole regular file of at most `maxBytes` bytes (no link
    // followed). False when it is missing, not regular, too large or
    // unreadable.
    static bool readAll(const std::string& path, std::string& out, size_t maxBytes, std::string* why = nullptr);

    // Replaces `path` with `bytes` as described above, with `mode` for the
    // new file. Fails at once when something other than a regular file (a
    // link, FIFO, directory) is at `path`. The temporary is removed on any
    // failure.
    static bool replaceAtomically(const std::string& path, const std::string& bytes, mode_t mode,
                                  std::string* why = nullptr);

    // Removes temporaries of replaceAtomically(path) left by a writer that
    // died. Only while holding the lock that serialises the writers of
    // `path`, so that no live writer's temporary goes.
    static void removeStaleTemporaries(const std::string& path);

private:
    int fd_ = -1;
    size_t size_ = 0;
};
