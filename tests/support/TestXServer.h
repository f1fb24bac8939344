#pragma once
// A private virtual X server (Xvfb) for tests that capture the screen: it
// picks its own display number, offers RANDR, MIT-SHM, DAMAGE, Composite and
// XFIXES, leaves GLX out, and is stopped by its pid. While the object lives
// $DISPLAY names it; the previous value comes back afterwards.

#include <string>
#include <vector>

#include "tests/support/TestProcess.h"

namespace vrltest {

class TestXServer {
public:
    // Starts a server with one screen of width x height at 24-bit depth.
    // started() is false when Xvfb is not installed; one that is installed but
    // gives no display number in time throws std::runtime_error.
    TestXServer(int width, int height);
    // The same on a display number that the servers of other tests, which
    // let Xvfb pick the lowest free one, never reach: a test whose server
    // dies finds no other test's server under its name afterwards.
    struct OwnNumberRange {};
    TestXServer(int width, int height, OwnNumberRange);
    // The same with Xvfb options of the test's own in place of the default
    // -noreset, for tests of how the server treats its clients: {} resets
    // it as its last client leaves, {"-terminate"} ends it then,
    // {"-auth", file} asks every client for a cookie of the file.
    TestXServer(int width, int height, OwnNumberRange, const std::vector<std::string>& clientOptions);
    ~TestXServer();
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

    bool started() const { return !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }
    pid_t pid() const { return server_.pid(); }
    // Whether the server is still running (one that ended by itself has not).
    bool lives() const { return server_.running() && !server_.exited(); }
    // Kills the server now (for tests of a server that dies).
    void kill();

private:
    // Starts Xvfb on `display` (empty: the lowest free number) with
    // `clientOptions`. False when Xvfb is missing or refused that number at
    // once.
    bool launch(int width, int height, const std::string& display, const std::vector<std::string>& clientOptions);
    void saveDisplay();

    ChildProcess server_;
    std::string display_;
    std::string saved_display_;
    bool had_display_ = false;
};

}  // namespace vrltest
