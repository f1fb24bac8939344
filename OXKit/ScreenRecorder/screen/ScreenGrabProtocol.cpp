/*
 * Window and screen lists become parallel vectors of ids and names, and one-shot grabs go to the
 * shared grab functions with a flag that is true for a window and false for a screen. Lists are
 * read into a local vector first, so a failure cannot leave the caller's vectors half filled.
 */
#include "OXKit/ScreenRecorder/screen/ScreenGrabProtocol.h"

#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"

bool ScreenGrabProtocol::GetWindows(std::vector<int64_t>& ids, std::vector<std::string>& titles) {
    std::vector<Source> windows;
    if (!GetWindowList(&windows, true, true) || windows.empty()) return false;
    for (const Source& w : windows) {
        ids.push_back(w.id);
        titles.push_back(w.title);
    }
    return true;
}

bool ScreenGrabProtocol::GetScreens(std::vector<int64_t>& ids, std::vector<std::string>& names) {
    std::vector<Source> screens;
    // GetScreenList succeeds even without displays, so the empty test is what turns that case into
    // false.
    if (!GetScreenList(&screens) || screens.empty()) return false;
    for (const Source& s : screens) {
        ids.push_back(s.id);
        names.push_back(std::to_string(s.id));
    }
    return true;
}

OXPlatformImage ScreenGrabProtocol::GrabWindow(int64_t window) { return GrabNativeImage(true, window); }

OXPlatformImage ScreenGrabProtocol::GrabScreen(int64_t screen) { return GrabNativeImage(false, screen); }

// A path as first argument selects the overload that writes a file and reports success as a bool,
// instead of returning an image.
bool ScreenGrabProtocol::GrabWindow(const std::string& path, int64_t window) {
    return GrabImageToFile(path, true, window);
}

bool ScreenGrabProtocol::GrabScreen(const std::string& path, int64_t screen) {
    return GrabImageToFile(path, false, screen);
}
