#pragma once
// Caps the size of every file this process writes (RLIMIT_FSIZE) while in
// scope, with SIGXFSZ ignored: a write past the cap then fails with EFBIG,
// as on a file system that cannot take the file, instead of ending the
// process. The cap is the process's, so it is held only around the writes a
// case means to fail.

#include <sys/resource.h>

#include <csignal>

namespace recordingcheck {

class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &previous_) != 0) return;
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = previous_;
        capped.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~ScopedFileSizeLimit() {
        if (previousHandler_ == SIG_ERR) return;
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_ERR;
    bool ok_ = false;
};

}  // namespace recordingcheck
