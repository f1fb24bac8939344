#pragma once
// The base of the application-facing screen controllers (screen share,
// snapshot monitor, local recorder): window exclusion and source selection
// with do-nothing defaults, and one-shot grabs of a screen or a window.

#include <cstdint>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/GrabFunctions.h"

class ScreenGrabProtocol {
public:
    virtual ~ScreenGrabProtocol() = default;

    virtual bool SetExcludeWindows(const std::vector<int64_t>& windows, const std::vector<bool>& alpha_flags) {
        return false;
    }
    virtual bool AddExcludeWindow(int64_t window, bool alpha_flag) { return false; }
    virtual bool RemoveExcludeWindow(int64_t window) { return false; }
    virtual bool ClearExcludeWindows() { return false; }
    virtual void BeginFullScreenExclude(int64_t window) {}
    virtual void EndFullScreenExclude(int64_t window) {}
    virtual void BeginMinimizeWindow(int64_t window) {}
    virtual void EndMinimizeWindow(int64_t window) {}
    // The controller's capture source becomes the window or the screen.
    virtual bool SelectWindow(int64_t window) = 0;
    virtual bool SelectScreen(int64_t screen) = 0;

    // Appends the ids and titles of the shareable windows (visible, on the
    // ordinary layer), front to back; false, with the vectors unchanged,
    // when the list cannot be read or holds none.
    static bool GetWindows(std::vector<int64_t>& ids, std::vector<std::string>& titles);
    // Appends the screens' ids and names (the ids in decimal); false, with
    // the vectors unchanged, when there is none.
    static bool GetScreens(std::vector<int64_t>& ids, std::vector<std::string>& names);
    static OXPlatformImage GrabWindow(int64_t window);
    static OXPlatformImage GrabScreen(int64_t screen);
    static bool GrabWindow(const std::string& path, int64_t window);
    static bool GrabScreen(const std::string& path, int64_t screen);
};
