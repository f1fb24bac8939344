#include "tests/support/TestXServer.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vrltest {

namespace {
constexpr std::chrono::seconds kStartWait{15};
}  // namespace

TestXServer::TestXServer(int width, int height) {
    const char* saved = std::getenv("DISPLAY");
    had_display_ = saved != nullptr;
    if (saved) saved_display_ = saved;
    try {
        server_ = ChildProcess({"Xvfb", "-displayfd", "1", "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                "-noreset", "+extension", "RANDR", "+extension", "Composite", "+extension", "DAMAGE",
                                "+extension", "XFIXES", "+extension", "MIT-SHM"});
    } catch (const std::exception&) {
        return;
    }
    std::string number;
    if (!server_.readLine(number, kStartWait) || number.empty()) {
        server_.stop();
        return;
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
