#pragma once
// What one capture session captures: a display (or the whole desktop), a
// window or a region, with the size captured, the size its images are scaled
// to, the output pixel format, the frame rate and the time of the last
// capture. A session replaces its source as a whole; initialisers leave the
// target size, pixel format, frame rate and ts alone.

#include <atomic>
#include <cstdint>
#include <string>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "VRLSdwan/Utils/OXPixelFormat.h"

class ScreenSource {
public:
    enum Mode : unsigned int { kDesktop = 0, kWindow = 1, kRegion = 2 };

    ScreenSource();
    ScreenSource(const ScreenSource& other);
    ScreenSource& operator=(const ScreenSource&) = delete;
    ~ScreenSource();
    // Takes every value of `other` while staying the same object: platform
    // capturers know a source by its address.
    void CopyFrom(const ScreenSource& other);

    // The primary screen.
    bool Initialize();
    bool InitializeFromScreen(long screen);
    bool InitializeFromWindow(long window);
    bool InitializeFromWindow(const std::string& title);
    bool Initialize(const DesktopRect& region);
    // "" or "desktop...": primary screen; "region a,b,c,d"; "window <title>";
    // anything else is a window title.
    bool Initialize(const std::string& text);
    void UnInitialize();

    bool IsWindowMode() const { return window_id_ != 0; }
    bool IsForegroundWindow() const;
    // For a window, whether it still exists; true for every other source.
    bool WindowExists() const;
    // The rectangle to capture now; `changed` when it moved or resized.
    bool GetRect(DesktopRect& rect, bool& changed);
    std::string to_string() const;

    unsigned int mode_ = kDesktop;
    long window_id_ = 0;
    std::string window_title_;
    DesktopRect window_rect_;
    long screen_id_ = 0;
    DesktopRect screen_rect_;
    DesktopRect region_rect_;
    int32_t origin_width_ = 0, origin_height_ = 0;
    int32_t target_width_ = 0, target_height_ = 0;
    OXPixelFormat pixel_format_ = OX_PIX_FMT_YUV420P;
    int frame_rate_ = 0;
    uint64_t ts_ = 0;

    static std::atomic<int> ref_count_;
};
