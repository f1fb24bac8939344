#pragma once
// A sound server of the test's own: `pulseaudio -n` with only a local socket
// and one null sink ("base"), run with its own runtime and home directories
// and stopped by its pid. While it lives, PULSE_SERVER points this process
// (and every pactl/paplay/parecord the test runs) at it.

#include <string>
#include <vector>

#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace vrltest {

class PrivatePulseServer {
public:
    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    bool ready() const { return ready_; }
    // Runs pactl with `args` against this server; its exit status.
    int pactl(const std::vector<std::string>& args, std::string* output = nullptr);
    // Loads a module, returning its index (-1 on failure).
    int loadModule(const std::string& name, const std::string& args);
    void unloadModule(int index);
    // Stops the server (a server that goes away mid-call).
    void stop();
    const std::string& serverAddress() const { return address_; }

private:
    TestDataDir dir_;
    std::string address_;
    std::string oldServer_;
    bool hadServer_ = false;
    ChildProcess server_;
    bool ready_ = false;
};

}  // namespace vrltest
