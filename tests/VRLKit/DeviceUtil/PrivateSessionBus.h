#pragma once
// A session bus of the test's own (dbus-daemon on a socket in a test
// directory), made the process's session bus while the object lives, with
// the scripted screen saver and a dbus-monitor on it when asked.

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestProcess.h"

namespace vrltest {

class PrivateSessionBus {
public:
    static constexpr std::chrono::milliseconds kWait{10000};

    // `socket`: the path of the bus's socket.
    explicit PrivateSessionBus(const std::string& socket)
        : bus_({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket}) {
        std::string line;
        if (!bus_.readLine(line, kWait)) return;
        address_ = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateSessionBus() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    // Both wait until the child is ready, or throw.
    void startSaver() {
        saver_ = ChildProcess(
            {"/usr/bin/python3", std::string(VRL_TEST_SOURCE_DIR) + "/VRLKit/DeviceUtil/fake_screensaver.py"});
        saver_.waitForLine("READY", kWait);
    }
    // The inhibitions the screen saver holds now, as it answers on the bus;
    // -1 when it does not answer.
    int inhibitions() const {
        std::string out;
        if (runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.ScreenSaver",
                        "/org/freedesktop/ScreenSaver", "vrltest.ScreenSaverState.Inhibitions"},
                       &out) != 0)
            return -1;
        const auto at = out.find("uint32 ");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
    }

    // Method calls to the screen saver, one line per call and argument.
    void startMonitor() {
        monitor_ = ChildProcess(
            {"dbus-monitor", "--address", address_, "type='method_call',interface='org.freedesktop.ScreenSaver'"});
        // Its own connection announces itself first: it is listening then.
        monitor_.waitForLine("signal", kWait);
    }
    // Reads the monitor up to the call `member` (and, for a call with a
    // number, that number); returns the calls and numbers seen.
    std::vector<std::string> callsUntil(const std::string& member, bool withNumber) {
        std::vector<std::string> seen;
        std::string line;
        bool inTarget = false;
        while (monitor_.readLine(line, kWait)) {
            if (line.rfind("method call", 0) == 0) {
                const auto at = line.find("member=");
                seen.push_back(at == std::string::npos ? line : line.substr(at + 7));
                inTarget = seen.back() == member;
                if (inTarget && !withNumber) return seen;
                continue;
            }
            const auto n = line.find("uint32 ");
            if (n != std::string::npos && !seen.empty()) {
                seen.push_back(line.substr(n));
                if (inTarget) return seen;
            }
        }
        return seen;
    }

private:
    ChildProcess bus_, saver_, monitor_;
    std::string address_;
};

}  // namespace vrltest
