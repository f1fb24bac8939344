#include "VRLSdwan/Utils/SigpipeHold.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace vrl {

namespace {

// The kernel's status file of the calling thread: its "SigPnd:" line is the
// mask of signals pending on the thread alone (sigpending() answers the
// thread's and the process's together).
constexpr const char* kThreadStatus = "/proc/thread-self/status";
constexpr char kPendingKey[] = "SigPnd:";
constexpr size_t kPendingKeyLength = sizeof(kPendingKey) - 1;
constexpr size_t kStatusChunk = 512;
constexpr int kHexDigitBits = 4;
constexpr int kHexLetterBase = 10;
// Signal n is bit n-1 of the mask.
constexpr uint64_t kPipeBit = uint64_t{1} << (SIGPIPE - 1);

// Set by holdSigpipeForThisThread; trivially destructible, so it still
// answers in a thread's last moments (its exit, exit hooks on the main thread).
thread_local bool tHeldForLife = false;
// Whether a write of this thread may have raised a SIGPIPE since its last
// drop. Only then does the drop ask the kernel: sigpending() is a system call
// on every task, and while a SIGPIPE sent to the process stays pending it
// answers yes on every task, each of which would then read the status file.
thread_local bool tMayBePending = false;

sigset_t pipeOnly() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + kHexLetterBase;
    if (c >= 'A' && c <= 'F') return c - 'A' + kHexLetterBase;
    return -1;
}

// Reads the status text piece by piece (its lines before the mask, the
// groups list among them, have no bound) and keeps the mask's low 64 bits.
class PendingMaskScan {
public:
    // False once the mask is read.
    bool feed(const char* bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            const char c = bytes[i];
            if (inValue_) {
                const int digit = hexValue(c);
                if (digit >= 0) {
                    mask_ = (mask_ << kHexDigitBits) | static_cast<uint64_t>(digit);
                    digits_ = true;
                } else if (digits_ || (c != '\t' && c != ' ')) {
                    done_ = digits_;
                    return false;
                }
            } else if (c == '\n') {
                column_ = 0;
            } else if (column_ < kPendingKeyLength) {
                // A mismatch moves past the key's length: the rest of the line is skipped.
                column_ = c == kPendingKey[column_] ? column_ + 1 : kPendingKeyLength + 1;
                inValue_ = column_ == kPendingKeyLength;
            }
        }
        return true;
    }
    // The mask as read; none when the text ended before it.
    bool read(uint64_t& mask) const {
        if (!done_ && !(inValue_ && digits_)) return false;
        mask = mask_;
        return true;
    }

private:
    size_t column_ = 0;
    bool inValue_ = false;
    bool digits_ = false;
    bool done_ = false;
    uint64_t mask_ = 0;
};

bool pendingOnThreadOrProcess() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Whether a SIGPIPE is pending on the calling thread itself. The status file
// is read only when sigpending() shows one somewhere; unreadable, it answers
// no, so one pending on the process is never taken for the thread's.
bool pendingOnThread() noexcept {
    if (!pendingOnThreadOrProcess()) return false;
    const int fd = ::open(kThreadStatus, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    PendingMaskScan scan;
    char chunk[kStatusChunk];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !scan.feed(chunk, static_cast<size_t>(got))) break;
    }
    ::close(fd);
    uint64_t mask = 0;
    return scan.read(mask) && (mask & kPipeBit) != 0;
}

// A zero wait takes a signal pending on the thread before one pending on the
// process, so with the thread's own pending it is the one taken.
void takeOwnIfPending() noexcept {
    if (!pendingOnThread()) return;
    const sigset_t pipe = pipeOnly();
    const timespec none{0, 0};
    sigtimedwait(&pipe, nullptr, &none);
}

}  // namespace

SigpipeHold::SigpipeHold() : pipe_(pipeOnly()) {
    wasPending_ = pendingOnThread();
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeHold::~SigpipeHold() {
    // The one pending from before the hold is left as it was, for the drop.
    if (wasPending_) {
        markOwnSigpipeMayBePending();
    } else {
        takeOwnIfPending();
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void holdSigpipeForThisThread() {
    const sigset_t pipe = pipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    tHeldForLife = true;
    // What ran on the thread before is not known.
    tMayBePending = true;
}

bool sigpipeHeldForLife() noexcept { return tHeldForLife; }

void markOwnSigpipeMayBePending() noexcept { tMayBePending = true; }

void dropOwnSigpipe() noexcept {
    if (!tHeldForLife || !tMayBePending) return;
    tMayBePending = false;
    const int callersErrno = errno;
    takeOwnIfPending();
    errno = callersErrno;
}

void holdSigpipeAgain() noexcept {
    if (!tHeldForLife) return;
    const sigset_t pipe = pipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace vrl
