#include "tests/support/TestXServer.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/SanitizerScale.h"

namespace vrltest {

namespace {
// A starved machine can keep Xvfb off the CPU for many seconds before it
// prints its display number.
constexpr std::chrono::seconds kStartWait{60};
// Servers that pick their own number count up from 0; a few dozen run at
// once at most, so numbers from 1000 on stay apart from them.
constexpr int kOwnRangeStart = 1000;
constexpr int kOwnRangeSpan = 20000;
constexpr int kOwnRangeTries = 64;
// The tests' servers keep their state when their last client leaves.
const std::vector<std::string> kNeverReset{"-noreset"};
}  // namespace

TestXServer::TestXServer(int width, int height) {
    saveDisplay();
    launch(width, height, "", kNeverReset);
}

TestXServer::TestXServer(int width, int height, OwnNumberRange)
    : TestXServer(width, height, OwnNumberRange{}, kNeverReset) {}

TestXServer::TestXServer(int width, int height, OwnNumberRange, const std::vector<std::string>& clientOptions) {
    saveDisplay();
    const int first = kOwnRangeStart + static_cast<int>(getpid() % kOwnRangeSpan);
    for (int n = first; n < first + kOwnRangeTries && !started(); ++n)
        launch(width, height, ":" + std::to_string(n), clientOptions);
}

void TestXServer::saveDisplay() {
    const char* saved = std::getenv("DISPLAY");
    had_display_ = saved != nullptr;
    if (saved) saved_display_ = saved;
}

bool TestXServer::launch(int width, int height, const std::string& display,
                         const std::vector<std::string>& clientOptions) {
    std::vector<std::string> argv{"Xvfb"};
    if (!display.empty()) argv.push_back(display);
    // GLX loads Mesa's software renderer and its LLVM at every start: on
    // two busy cores, four servers starting together took up to 50 s with
    // it and 5 s without. The kit reads the screen through Xlib, SHM and
    // XFIXES and never draws with GL on it.
    for (const char* arg : {"-displayfd", "1", "-screen", "0"}) argv.emplace_back(arg);
    argv.push_back(std::to_string(width) + "x" + std::to_string(height) + "x24");
    for (const char* arg : {"-nolisten", "tcp", "+extension", "RANDR", "+extension", "Composite", "+extension",
                            "DAMAGE", "+extension", "XFIXES", "+extension", "MIT-SHM", "-extension", "GLX"})
        argv.emplace_back(arg);
    argv.insert(argv.end(), clientOptions.begin(), clientOptions.end());
    try {
        server_ = ChildProcess(argv);
    } catch (const std::exception&) {
        return false;
    }
    std::string number;
    const auto wait = vrl::test::scaledTimeout(kStartWait);
    if (!server_.readLine(number, wait) || number.empty()) {
        // A number another server holds: Xvfb says so and ends at once.
        if (!display.empty() && server_.outputEnded()) {
            server_.stop();
            return false;
        }
        server_.stop();
        // Only a missing Xvfb lets the X tests skip; one that is installed but
        // never came up is a failure, not a reason to pass silently.
        throw std::runtime_error("Xvfb started but gave no display number within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                 " s");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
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
