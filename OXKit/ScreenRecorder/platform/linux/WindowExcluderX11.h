#pragma once
// The X11 window excluder. Every top-level window is redirected to its own
// pixmap, so what lies under an excluded window can be read even where it
// is covered: a pass composes, bottom to top, the pixmaps of the windows
// that stay. The full pass recomposes the whole display and also leaves out
// this process's own windows; the partial pass recomposes only the area of
// each excluded window.

#include <X11/Xlib.h>

#include <memory>
#include <set>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/screen/CursorMotionTracker.h"
#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"

class WindowExcluderX11 : public WindowExcluderBase {
public:
    static std::shared_ptr<WindowExcluderX11> Create();
    ~WindowExcluderX11() override;

    int GetType() const override { return kTypeX11; }
    bool Grab(const std::shared_ptr<ScreenSource>& source, const DesktopVector& cursor,
              WindowMergeInfo& info) override;

private:
    explicit WindowExcluderX11(std::unique_ptr<X11Display> x);
    // The pixels of `area` (root coordinates) without the frames in `skip`;
    // null when the server is gone.
    std::unique_ptr<DesktopFrame> Compose(const DesktopRect& area, const std::set<Window>& skip, bool skip_own);
    // Compose, with its time counted in the image statistics.
    std::unique_ptr<DesktopFrame> TimedCompose(const DesktopRect& area, const std::set<Window>& skip, bool skip_own);
    // The two lines written when a pass beats the slowest one so far.
    void LogSlowestPass(const WindowMergeInfo& info, uint64_t duration, bool full, int reason) const;

    // Whether the pointer's left button is held now.
    bool LeftButtonDown();

    std::unique_ptr<X11Display> x_;
    CursorMotionTracker motion_;
    // Composition times, written at destruction; the capture thread alone
    // writes them.
    uint64_t image_total_time_ = 0;
    uint64_t image_max_time_ = 0;
    uint64_t image_count_ = 0;
};
