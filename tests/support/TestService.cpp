/*
 * Runs a Python service as a child process and drives it with JSON, one line for a command and one
 * for its answer, over a single socket pair that is the child's standard input and output. A
 * constructor calls start(), which spawns the child and waits for its READY line to learn the
 * ports. From then on the role methods build a command object and pass it to command(), which
 * holds the mutex for the whole exchange so that answers cannot be mixed up between threads. The
 * destructor closes the socket and then collects the child.
 */
#include "tests/support/TestService.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

// Real time on purpose: the service is another process, and a test may have
// put the kit clock under manual control.

extern char** environ;

namespace vrltest {

namespace {

// Debian's interpreter, so that only Debian's python3 packages are used.
constexpr const char* kPython = "/usr/bin/python3";
// No slash in the name, so posix_spawnp looks it up in PATH; kPython holds a full path and is used
// as it stands.
constexpr const char* kIp = "ip";
// A failure guard only: on a starved machine the interpreter and its imports
// alone can take tens of seconds before the service answers.
constexpr int kStartTimeoutMs = 60000;
constexpr int kCommandTimeoutMs = 30000;
constexpr int kExitWaitMs = 5000;
// The trailing space is part of the prefix: the JSON object starts right after these six
// characters.
constexpr const char* kReady = "READY ";

}  // namespace

TestService::TestService(const std::string& certFile, const std::string& keyFile) {
    // start() leaves error_ empty in one failing case, a READY line that gives no REST port above
    // 0; the general text covers it.
    if (!start(certFile, keyFile, {}, {}) && error_.empty()) error_ = "test service did not start";
}

TestService::TestService(const std::string& certFile, const std::string& keyFile, const std::string& netns,
                         const std::string& host) {
    if (!start(certFile, keyFile, netns, host) && error_.empty()) error_ = "test service did not start";
}

// Returns true once the REST port is known; the real-time port may still be 0. On failure it
// leaves fd_ and pid_ as far as they were set, and the destructor cleans up from them.
bool TestService::start(const std::string& certFile, const std::string& keyFile, const std::string& netns,
                        const std::string& host) {
    int fds[2];
    // A socket pair rather than two pipes: one descriptor serves both directions, and writeLine()
    // can use send() with MSG_NOSIGNAL. SOCK_CLOEXEC keeps both ends from leaking into other
    // programs the test starts.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error_ = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    const std::string script = std::string(VRL_TEST_SOURCE_DIR) + "/service/vrl_test_service.py";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps them as its
    // input and output while the original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // "ip netns exec" enters the namespace and then executes the interpreter
    // in its own process, so the pid stays the service's.
    std::vector<const char*> argv;
    // With a namespace "n1" the command becomes: ip netns exec n1 /usr/bin/python3 script --cert
    // ... The vector holds bare pointers into `script` and the parameters, which must outlive the
    // spawn call.
    if (!netns.empty()) argv = {kIp, "netns", "exec", netns.c_str()};
    for (const char* a : {kPython, script.c_str(), "--cert", certFile.c_str(), "--key", keyFile.c_str()})
        argv.push_back(a);
    if (!host.empty()) {
        argv.push_back("--host");
        argv.push_back(host.c_str());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If this end stayed open here, recv() would not see the
    // end of the stream when the service dies, and readLine() would wait out its whole time limit.
    close(fds[1]);
    fd_ = fds[0];
    // posix_spawnp returns the error number itself and does not report through errno. pid_ is
    // still -1 here, which tells the destructor that there is no child.
    if (rc != 0) {
        error_ = std::string("posix_spawn: ") + strerror(rc);
        return false;
    }
    pid_ = pid;
    std::string line;
    if (!readLine(line, kStartTimeoutMs) || line.compare(0, strlen(kReady), kReady) != 0) {
        error_ = "no READY line from the test service: " + line;
        return false;
    }
    // With exceptions turned off a bad text gives a discarded value, which is not an object, so
    // both ports stay 0 and the start counts as failed.
    const auto ready = nlohmann::json::parse(line.substr(strlen(kReady)), nullptr, false);
    if (ready.is_object() && ready.contains("rest_api")) restPort_ = ready["rest_api"].value("port", 0);
    if (ready.is_object() && ready.contains("realtime_report")) {
        realtimePort_ = ready["realtime_report"].value("port", 0);
    }
    return restPort_ > 0;
}

TestService::~TestService() {
    // Shutting the socket down ends the service's input, which is its signal to exit, so this has
    // to come before the wait below.
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
    }
    // Must not go on with -1: waitpid() would take it as "any child" and kill() as nearly every
    // process the user may signal.
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG gives 0 while the child still runs and its pid once it has been collected, so
        // this looks about every 10 ms for up to 5 seconds.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise stay behind as a zombie.
    waitpid(pid_, nullptr, 0);
}

// send() may take just a part of the data, so the loop goes on from `off`. MSG_NOSIGNAL turns a
// dead service into a false result; without it SIGPIPE would end the test program.
bool TestService::writeLine(const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool TestService::readLine(std::string& line, int timeoutMs) {
    // One deadline for the whole line: interrupted calls and lines that come in pieces do not
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looks in the buffer before the clock, so a line that has already arrived is returned
        // even with a time limit of 0. Bytes after the newline stay in pending_ for the next call.
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

nlohmann::json TestService::relayAdd(int count, bool keyed) {
    // An error answer has no "relays" key, so the caller gets an empty array for it. The other
    // methods that return a list or a bool fall back in the same way, to an empty array or false.
    return command({{"role", "relay"}, {"cmd", "add"}, {"count", count}, {"keyed", keyed}}).value(
        "relays", nlohmann::json::array());
}

nlohmann::json TestService::relayCommand(int relay, nlohmann::json cmd) {
    // `cmd` is the method's own copy; a "role" or "relay" already in it is overwritten.
    cmd["role"] = "relay";
    cmd["relay"] = relay;
    return command(cmd);
}

nlohmann::json TestService::relayReceived(int relay, size_t count, int timeoutMs) {
    // command() gives up after kCommandTimeoutMs whatever `timeoutMs` says, so keep `timeoutMs`
    // well below 30000.
    return relayCommand(relay, {{"cmd", "received"}, {"count", count}, {"timeout_ms", timeoutMs}})
        .value("received", nlohmann::json::array());
}

nlohmann::json TestService::command(const nlohmann::json& cmd) {
    std::lock_guard<std::mutex> lk(mutex_);
    std::string line;
    // dump() without an indent writes no line breaks, which is what makes one line equal one
    // command.
    if (fd_ < 0 || !writeLine(cmd.dump()) || !readLine(line, kCommandTimeoutMs)) {
        return {{"ok", false}, {"error", "no answer from the test service"}};
    }
    auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_discarded()) return {{"ok", false}, {"error", "unreadable answer: " + line}};
    return reply;
}

bool TestService::restConfig(const nlohmann::json& settings) {
    nlohmann::json cmd = settings;
    // Set after the copy, so that keys of the same name in `settings` cannot change where the
    // command goes.
    cmd["role"] = "rest_api";
    cmd["cmd"] = "config";
    return command(cmd).value("ok", false);
}

bool TestService::restScript(const std::string& path, const nlohmann::json& actions) {
    return command({{"role", "rest_api"}, {"cmd", "script"}, {"path", path}, {"actions", actions}})
        .value("ok", false);
}

bool TestService::restRelease(const std::string& name) {
    return command({{"role", "rest_api"}, {"cmd", "release"}, {"name", name}}).value("ok", false);
}

bool TestService::restDefault(const std::string& path, const nlohmann::json& action) {
    // The same "script" command as in restScript(); the key "default" in place of "actions" is
    // what sets it apart.
    return command({{"role", "rest_api"}, {"cmd", "script"}, {"path", path}, {"default", action}})
        .value("ok", false);
}

nlohmann::json TestService::restRequests(size_t count, int timeoutMs) {
    auto reply = command(
        {{"role", "rest_api"}, {"cmd", "requests"}, {"count", count}, {"timeout_ms", timeoutMs}});
    return reply.value("requests", nlohmann::json::array());
}

bool TestService::restClear() {
    return command({{"role", "rest_api"}, {"cmd", "clear"}}).value("ok", false);
}

bool TestService::realtimeScript(const nlohmann::json& actions) {
    return command({{"role", "realtime_report"}, {"cmd", "script"}, {"actions", actions}}).value("ok", false);
}

nlohmann::json TestService::realtimeReports(size_t count, int timeoutMs) {
    auto answer =
        command({{"role", "realtime_report"}, {"cmd", "reports"}, {"count", count}, {"timeout_ms", timeoutMs}});
    // contains() is also false for an answer that is not an object, so this gives an empty array
    // there too.
    return answer.contains("reports") ? answer["reports"] : nlohmann::json::array();
}

bool TestService::realtimeClear() {
    return command({{"role", "realtime_report"}, {"cmd", "clear"}}).value("ok", false);
}

}  // namespace vrltest
