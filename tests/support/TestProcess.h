#pragma once
// Child processes for tests: one-shot commands (the openssl CLI) and servers
// that run beside a test (Python scripts, openssl s_server). Commands are
// argument vectors run without a shell. Every child is tracked by its pid and
// stopped by that pid only.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vrltest {

// Runs `argv` to completion and returns its exit status, 128 + the signal's
// number when a signal ended it (as a shell reports it), -1 when it could not
// be started. Standard output and error go to `output` when given, else are
// discarded.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs one case of this test executable in a child process, as runCommand
// does: a scenario kept out of the normal run by its DISABLED_ prefix (one
// that ends the process, or checks what happens at its exit). `testCase` is
// "Suite.DISABLED_Name".
int runChildCase(const std::string& testCase, std::string* output = nullptr);

// A child process that runs while the object lives. Its standard output is a
// pipe the test can read line by line; standard error stays the test's own.
class ChildProcess {
public:
    ChildProcess() = default;
    // Starts `argv`; throws std::runtime_error when it cannot be started.
    // Its standard input is /dev/null, or a pipe for writeLine when
    // `withInput` (a child that exits when its input closes then runs until
    // closeInput or stop). A non-empty `stderrPath` takes its standard error
    // instead of this process's (a kept log).
    explicit ChildProcess(const std::vector<std::string>& argv, bool withInput = false,
                          const std::string& stderrPath = std::string());
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Whether the child has exited by itself (it stays to be reaped by
    // stop()).
    bool exited() const;

    // Reads the next line of the child's standard output (without the line
    // end). False on end of output or when `timeout` passes first.
    bool readLine(std::string& line, std::chrono::milliseconds timeout);
    // Reads exactly `n` bytes of the child's standard output (binary output,
    // such as decoded pictures). False on end of output or when `timeout`
    // passes first; what came so far is kept for the next read.
    bool readBytes(std::string& bytes, size_t n, std::chrono::milliseconds timeout);
    // Whether the child's standard output has ended (or was closed).
    bool outputEnded() const { return stdoutFd_ < 0; }
    // Reads lines until one starts with `prefix`; returns the rest of it.
    // Throws std::runtime_error when none comes within `timeout`.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);

    // Writes `line` and a line end to the child's input; false when the
    // child has no input pipe or it is closed.
    bool writeLine(const std::string& line);
    // Writes `data` as it stands (binary input).
    bool writeBytes(const std::string& data);
    // Closes the child's input (end of file for the child).
    void closeInput();
    // Waits up to `timeout` for the child to exit by itself; then as stop().
    int waitOrStop(std::chrono::milliseconds timeout);

    // Closes the input, sends SIGTERM, waits up to one second, then SIGKILL; reaps the child.
    // Returns the exit status (128 + signal when it was killed).
    int stop();

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int stdinFd_ = -1;
    std::string pending_;
};

// Holds a running process stopped (SIGSTOP) while alive, for tests of a
// server that stalls: every request to it waits until resume() or the end of
// this object (SIGCONT).
class StalledProcess {
public:
    explicit StalledProcess(pid_t pid);
    ~StalledProcess() { resume(); }
    StalledProcess(const StalledProcess&) = delete;
    StalledProcess& operator=(const StalledProcess&) = delete;

    void resume();

private:
    pid_t pid_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another process may still take it; servers started by tests
// should prefer reporting the port they bound themselves.
int freeLoopbackPort();

}  // namespace vrltest
