/*
 * Starts children with posix_spawnp and talks to them over a pipe and, when asked, a socket pair.
 * runCommand reads a child's output to its end and reaps it in one call, while ChildProcess keeps
 * the pid and descriptors between calls. Its line and byte reads share the pending_ buffer, so a
 * test can mix them: what one read leaves over, the next one finds. waitOrStop and stop reap the
 * child and set pid_ to -1, and the destructor goes through stop.
 */
#include "tests/support/TestProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vrltest {
namespace {

constexpr auto kStopGrace = std::chrono::milliseconds(1000);
constexpr auto kReapPoll = std::chrono::milliseconds(10);
constexpr size_t kReadChunk = 4096;

// The pointers borrow from argv's strings, so argv must outlive the result. The null pointer at
// the end marks the end of the list for the spawn call.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawns argv with stdout (and stderr when `mergeStderr`) on a new pipe whose
// read end is returned in `readFd`; stdin is /dev/null, or a socket pair whose
// other end is returned in `*writeFd` when that is given (a socket, so that a
// write to a child that is gone fails instead of raising SIGPIPE). A non-empty
// `stderrPath` gets stderr instead (made or emptied).
pid_t spawnWithPipe(const std::vector<std::string>& argv, bool mergeStderr, int& readFd, int* writeFd = nullptr,
                    const std::string& stderrPath = std::string()) {
    if (argv.empty()) return -1;
    int fds[2];
    // Close-on-exec keeps the original descriptors out of this and other children; the copies made
    // by dup2 lose the flag and survive. A stray copy of the write end in another child would hold
    // back the end of output.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    int in[2] = {-1, -1};
    if (writeFd && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (writeFd)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (mergeStderr) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    } else if (!stderrPath.empty()) {
        constexpr mode_t kLogMode = 0644;
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         kLogMode);
    }
    auto args = argvPointers(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or reading would never see the end of output.
    close(fds[1]);
    if (writeFd) close(in[0]);
    // The output parameters are set only on success, so after a failure the caller's descriptors
    // keep their old values.
    if (rc != 0) {
        close(fds[0]);
        if (writeFd) close(in[1]);
        return -1;
    }
    readFd = fds[0];
    if (writeFd) *writeFd = in[1];
    return pid;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137 and by SIGTERM (15) gives 143.
int statusToCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// Reads to the end of output before waiting, because a child that fills the pipe would block and
// never exit. Output is appended to what the string already holds. There is no time limit.
int runCommand(const std::vector<std::string>& argv, std::string* output) {
    int fd = -1;
    pid_t pid = spawnWithPipe(argv, true, fd);
    if (pid < 0) return -1;
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            if (output) output->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return statusToCode(status);
}

int runChildCase(const std::string& testCase, std::string* output) {
    // The link still names the test executable when the new process resolves it, as that process
    // has not yet replaced its image.
    return runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + testCase}, output);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool withInput, const std::string& stderrPath) {
    pid_ = spawnWithPipe(argv, false, stdoutFd_, withInput ? &stdinFd_ : nullptr, stderrPath);
    // The destructor does not run after this throw; spawnWithPipe has already closed what it
    // opened.
    if (pid_ < 0) throw std::runtime_error("cannot start " + (argv.empty() ? std::string() : argv[0]));
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdoutFd_(other.stdoutFd_), stdinFd_(other.stdinFd_), pending_(std::move(other.pending_)) {
    // Clearing the source leaves its destructor nothing to close or stop; otherwise both objects
    // would act on the same child.
    other.pid_ = -1;
    other.stdoutFd_ = -1;
    other.stdinFd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, which may take as long as stop() does.
        stop();
        pid_ = other.pid_;
        stdoutFd_ = other.stdoutFd_;
        stdinFd_ = other.stdinFd_;
        pending_ = std::move(other.pending_);
        other.pid_ = -1;
        other.stdoutFd_ = -1;
        other.stdinFd_ = -1;
    }
    return *this;
}

// The deadline is fixed once, so several partial reads share one timeout. A line already buffered
// is returned without looking at the clock, and a partial line stays in pending_ when time runs
// out.
bool ChildProcess::readLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending_.erase(0, nl + 1);
            return true;
        }
        if (stdoutFd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // This also keeps a negative value from poll, which would wait without limit.
        if (left.count() <= 0) return false;
        pollfd p{stdoutFd_, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char buf[kReadChunk];
        ssize_t n = read(stdoutFd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(stdoutFd_);
            stdoutFd_ = -1;
            if (pending_.empty()) return false;
            // At the end of output, a last line without a line end still counts as a line. The
            // swap puts the caller's old text into pending_, hence the clear.
            line.swap(pending_);
            pending_.clear();
            return true;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Takes bytes out of pending_ only once all n are there, so a failed call loses nothing.
bool ChildProcess::readBytes(std::string& bytes, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < n) {
        if (stdoutFd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{stdoutFd_, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // No more than is missing: the rest stays in the pipe for the next read.
        const size_t have = pending_.size();
        // Reads straight into the buffer's tail: with n = 10, 4 bytes held and 3 arriving, it
        // grows to 10 and is cut back to 7. On an error it returns to 4.
        pending_.resize(n);
        const ssize_t got = read(stdoutFd_, &pending_[have], n - have);
        pending_.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close(stdoutFd_);
            stdoutFd_ = -1;
            return false;
        }
    }
    bytes.assign(pending_, 0, n);
    pending_.erase(0, n);
    return true;
}

// Lines that do not match are consumed and dropped. With prefix "PORT ", the line "PORT 8080"
// returns "8080". The timeout covers the whole search, not each line.
std::string ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readLine(line, left)) {
            throw std::runtime_error("child " + std::to_string(pid_) + " did not print \"" + prefix + "\"");
        }
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
}

bool ChildProcess::writeLine(const std::string& line) { return writeBytes(line + "\n"); }

// send works here because the child's input is a socket, not a pipe. It may take only part of the
// data, so the loop goes on from off.
bool ChildProcess::writeBytes(const std::string& data) {
    if (stdinFd_ < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
        // The child may be gone: no SIGPIPE for the test process.
        const ssize_t n = send(stdinFd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
}

bool ChildProcess::exited() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by stop().
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// Closing the input first lets a child that reads to end of file finish. Output is not read while
// waiting, so a child blocked on a full pipe runs into the timeout and is then stopped.
int ChildProcess::waitOrStop(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    closeInput();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (stdoutFd_ >= 0) {
                close(stdoutFd_);
                stdoutFd_ = -1;
            }
            return statusToCode(status);
        }
        std::this_thread::sleep_for(kReapPoll);
    }
    return stop();
}

int ChildProcess::stop() {
    closeInput();
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    if (pid_ <= 0) return -1;
    const pid_t pid = pid_;
    // Forgetting the pid before reaping makes a second call return -1 and keeps a later one from
    // signalling a number the system may have reused.
    pid_ = -1;
    int status = 0;
    // A child that has already exited reports its own status instead of that of a signal.
    if (waitpid(pid, &status, WNOHANG) == pid) return statusToCode(status);
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return statusToCode(status);
        std::this_thread::sleep_for(kReapPoll);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no deadline.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return statusToCode(status);
}

StalledProcess::StalledProcess(pid_t pid) : pid_(pid) {
    // Zero and negative pids are skipped because kill would take them as a process group or as
    // every process it may signal.
    if (pid_ > 0 && kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot stop the process");
}

void StalledProcess::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    // Makes a second resume(), or the destructor after it, do nothing.
    pid_ = -1;
}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back. The result stays -1
    // when either call fails.
    addr.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace vrltest
