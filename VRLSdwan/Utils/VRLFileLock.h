#pragma once
// An exclusive lock shared by every process of the machine, held on a lock
// file beside the data it guards (flock). The lock file is opened without
// following links and without blocking, so a link or FIFO placed there
// fails at once instead of hanging; waiting for another holder is bounded.

#include <string>

class VRLFileLock {
public:
    // Tries for up to `timeoutMs` to lock `lockPath` (created 0600 when
    // missing). locked() tells whether it worked; why() says why not.
    VRLFileLock(const std::string& lockPath, int timeoutMs);
    ~VRLFileLock();
    VRLFileLock(const VRLFileLock&) = delete;
    VRLFileLock& operator=(const VRLFileLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    std::string why_;
};
