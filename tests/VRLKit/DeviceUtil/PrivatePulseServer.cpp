/*
 * Starts a separate sound server for a test and points the process at it through environment
 * variables. The constructor sets those first, since the child inherits them, and then polls with
 * pactl until the server answers. The module calls go through the same pactl helper, so they reach
 * this server for as long as PULSE_SERVER names it.
 */
#include "tests/VRLKit/DeviceUtil/PrivatePulseServer.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "tests/support/TestWait.h"

namespace vrltest {

namespace {
constexpr std::chrono::milliseconds kStartWait{10000};
}

PrivatePulseServer::PrivatePulseServer() {
    const std::string run = dir_.file("run");
    ::mkdir(run.c_str(), 0700);
    const std::string socket = dir_.file("native");
    address_ = "unix:" + socket;
    // The value is copied into a string because the setenv below may invalidate the pointer.
    if (const char* old = ::getenv("PULSE_SERVER")) {
        hadServer_ = true;
        oldServer_ = old;
    }
    // The child inherits these; the daemon keeps its files in the test's
    // directory and never meets another server.
    ::setenv("PULSE_RUNTIME_PATH", run.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    server_ = ChildProcess({"pulseaudio", "-n", "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                            "--log-target=stderr", "--log-level=error", "-L",
                            "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                            "module-null-sink sink_name=base"});
    // If no answer comes within ten seconds, ready_ is false and the constructor still returns
    // normally.
    ready_ = vrl::test::waitUntil([&] { return pactl({"info"}) == 0; }, kStartWait);
}

PrivatePulseServer::~PrivatePulseServer() {
    stop();
    if (hadServer_) {
        ::setenv("PULSE_SERVER", oldServer_.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
}

void PrivatePulseServer::stop() {
    // The check lets the destructor follow an explicit stop() without stopping twice.
    if (server_.running()) server_.stop();
}

int PrivatePulseServer::pactl(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output);
}

int PrivatePulseServer::loadModule(const std::string& name, const std::string& args) {
    std::string out;
    if (pactl({"load-module", name, args}, &out) != 0) return -1;
    try {
        // pactl prints the new module's index; stoi ignores the newline after it and throws when
        // there is no number, which becomes -1.
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

void PrivatePulseServer::unloadModule(int index) { pactl({"unload-module", std::to_string(index)}); }

}  // namespace vrltest
