#pragma once
// Under a private Xvfb: the tests' own X client driven line by line, and the
// outside references (xwd, ffmpeg's x11grab) read back as BGRA bytes.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestXServer.h"

namespace vrltest {

class XTestClient {
public:
    // How long an answer may take: a generous limit, since a starved machine
    // can keep the client or the X server off the CPU for many seconds.
    static constexpr std::chrono::minutes kAnswerWait{1};

    XTestClient() : child_({X_TEST_CLIENT_PATH}, true) {}
    // Sends a command; returns the answer after "ok" ("" for a bare ok).
    std::string Do(const std::string& command) {
        child_.writeLine(command);
        const std::string answer = child_.waitForLine("ok", vrl::test::scaledTimeout(kAnswerWait));
        return answer.empty() ? answer : answer.substr(1);
    }
    unsigned long Window(int x, int y, int w, int h, const std::string& colour, const std::string& title) {
        return std::stoul(Do("window " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                             std::to_string(h) + " " + colour + " " + title));
    }
    void Stop() { child_.stop(); }

private:
    ChildProcess child_;
};

// Reads a whole file.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root window as `xwd -root` sees it, as packed BGRA rows.
inline std::vector<uint8_t> XwdRoot(const std::string& dir) {
    const std::string xwd = dir + "root.xwd", raw = dir + "root.bgra";
    if (runCommand({"xwd", "-root", "-silent", "-out", xwd}) != 0) return {};
    if (runCommand({"ffmpeg", "-v", "error", "-y", "-i", xwd, "-f", "rawvideo", "-pix_fmt", "bgra", raw}) != 0)
        return {};
    return ReadFile(raw);
}

// One frame of a window as ffmpeg's x11grab reads it, packed BGRA rows.
inline std::vector<uint8_t> X11GrabWindow(const std::string& display, unsigned long window, const std::string& dir) {
    const std::string raw = dir + "window.bgra";
    if (runCommand({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-window_id",
                    std::to_string(window), "-i", display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra",
                    raw}) != 0)
        return {};
    return ReadFile(raw);
}

// The X11 platform, fresh for the current $DISPLAY, with an empty registry.
class ScopedX11Platform {
public:
    ScopedX11Platform() {
        ScreenCaptureManager::ResetForTesting();
        DesktopPlatform::Set(CreateX11DesktopPlatform());
        DesktopConfigurationMonitor::Flush();
    }
    ~ScopedX11Platform() {
        ScreenCaptureManager::ResetForTesting();
        DesktopPlatform::Set(nullptr);
    }
};

}  // namespace vrltest
