#include "tests/support/TestXServer.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/SanitizerScale.h"

namespace vrltest {

namespace {
// A starved machine can keep Xvfb off the CPU for many seconds before it
// prints its display number.
constexpr std::chrono::seconds kStartWait{60};
}  // namespace

TestXServer::TestXServer(int width, int height) {
    const char* saved = std::getenv("DISPLAY");
    had_display_ = saved != nullptr;
    if (saved) saved_display_ = saved;
    try {
        // GLX loads Mesa's software renderer and its LLVM at every start: on
        // two busy cores, four servers starting together took up to 50 s with
        // it and 5 s without. The kit reads the screen through Xlib, SHM and
        // XFIXES and never draws with GL on it.
        server_ = ChildProcess({"Xvfb", "-displayfd", "1", "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                "-noreset", "+extension", "RANDR", "+extension", "Composite", "+extension", "DAMAGE",
                                "+extension", "XFIXES", "+extension", "MIT-SHM", "-extension", "GLX"});
    } catch (const std::exception&) {
        return;
    }
    std::string number;
    const auto wait = vrl::test::scaledTimeout(kStartWait);
    if (!server_.readLine(number, wait) || number.empty()) {
        server_.stop();
        // Only a missing Xvfb lets the X tests skip; one that is installed but
        // never came up is a failure, not a reason to pass silently.
        throw std::runtime_error("Xvfb started but gave no display number within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                 " s");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

TestXServer::~TestXServer() {
    kill();
    if (had_display_)
        setenv("DISPLAY", saved_display_.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

void TestXServer::kill() {
    if (server_.running()) server_.stop();
}

}  // namespace vrltest
