#pragma once
// The process-wide record of which windows capture paints out: the ones the
// application named, windows added automatically, and the owner processes
// of the named ones. Every capture session and excluder shares it, so an
// excluded window stays excluded across sessions until it is removed.

#include <atomic>
#include <cstdint>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopRegion.h"
#include "VRLSdwan/Utils/ThreadAnnotations.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class WindowExcludeInfo {
public:
    static WindowExcludeInfo* Instance();

    // Adds the window (once) and its owner's pid (once); always true.
    bool AddExcludeWindow(long window, bool alpha);
    // Removes the window from every list; true when it was listed anywhere.
    // The owner pid stays recorded.
    bool RemoveExcludeWindow(long window);
    // Empties the lists; full-screen exclusion stays as it is.
    bool ClearExcludeWindows();
    void BeginFullScreenExclude(long window);
    void EndFullScreenExclude(long window);
    bool IsFullScreenExclude() const { return full_screen_exclude_.load(); }
    long FullScreenWindowForTesting() const;

    bool HasExcludeWindows() const;
    std::vector<long> GetExcludeWindows() const;
    std::vector<long> GetAddtionExcludeWindows() const;
    std::vector<int> GetExcludePIDs() const;
    bool IsNeedProcessAlpha(long window) const;
    // False when the window is already listed.
    bool AddAddtionalExcludeWindow(long window);
    // The listed windows to paint out now: named ones first, then the
    // additional ones, each only while it exists and is on screen.
    void GetExcludeWindows(std::vector<long>& out) const;
    // Run before every exclusion pass: the active window, when this process
    // owns it and it is not listed yet, joins the additional windows, so the
    // application's own window is painted out in partial passes as it is in
    // full ones. Returns the window added, or 0.
    uint32_t FilterForegroundWindow();
    bool CheckExcludeWindow(long window) const;
    // Clears `region`, then adds the pixel bounds (with their margin) of each
    // named window, not the additional ones; whether anything was added.
    bool GetExcludeWindowsRegion(float scale, DesktopRegion& region) const;

    WindowExcludeInfo(const WindowExcludeInfo&) = delete;
    WindowExcludeInfo& operator=(const WindowExcludeInfo&) = delete;

private:
    WindowExcludeInfo() = default;
    bool IsListedLocked(long window) const VRL_REQUIRES(mutex_);

    mutable vrl::Mutex mutex_;
    std::vector<long> exclude_windows_ VRL_GUARDED_BY(mutex_);
    std::vector<long> additional_windows_ VRL_GUARDED_BY(mutex_);
    std::vector<int> exclude_pids_ VRL_GUARDED_BY(mutex_);
    std::vector<long> alpha_windows_ VRL_GUARDED_BY(mutex_);
    long full_screen_window_ VRL_GUARDED_BY(mutex_) = 0;
    std::atomic<bool> full_screen_exclude_{false};
};
