/*
 * Turns the three public factories into one platform request made of a window and a screen number.
 * The capture options are not used, and the result is null when there is no platform.
 */
#include "OXKit/ScreenRecorder/screen/MouseCursorMonitor.h"

#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"

namespace {
constexpr int64_t kWholeDesktop = -1;
// Shares the screen argument with real ids, which CreateForScreen passes on unchecked; -1 there
// makes the same request as Create.
constexpr int64_t kNoScreen = -2;

std::unique_ptr<MouseCursorMonitor> Make(uint32_t window, int64_t screen) {
    auto platform = DesktopPlatform::Get();
    return platform ? platform->CreateCursorMonitor(window, screen) : nullptr;
}
}  // namespace

std::unique_ptr<MouseCursorMonitor> MouseCursorMonitor::Create(const DesktopCaptureOptions&) {
    return Make(0, kWholeDesktop);
}

std::unique_ptr<MouseCursorMonitor> MouseCursorMonitor::CreateForWindow(const DesktopCaptureOptions&,
                                                                        uint32_t window) {
    return Make(window, kNoScreen);
}

std::unique_ptr<MouseCursorMonitor> MouseCursorMonitor::CreateForScreen(const DesktopCaptureOptions&,
                                                                        int64_t screen) {
    return Make(0, screen);
}
