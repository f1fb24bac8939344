#pragma once
// Captures one display, or the whole desktop, of an X server. The server's
// damage reports (XDamage, raw rectangles) say what changed; they are read
// from the capturer's own connection at each capture, so nothing else runs
// beside the capture thread. Changed rows are fetched through shared memory
// into a per-display frame and copied into one of four ring frames, handed
// out as shares. An unchanged screen reports NO_CHANGE without any copy.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <array>
#include <atomic>
#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/platform/linux/XSnapshotProvider.h"
#include "OXKit/ScreenRecorder/screen/DesktopCapturer.h"
#include "OXKit/ScreenRecorder/screen/ScreenCapturerHelper.h"
#include "OXKit/ScreenRecorder/screen/SharedDesktopFrame.h"

class ScreenCapturerX11 : public DesktopCapturer {
public:
    static constexpr int kRingSize = 4;

    explicit ScreenCapturerX11(std::unique_ptr<X11Display> x);
    ~ScreenCapturerX11() override;

    void Start(Callback* callback) override;
    void CaptureFrame(std::shared_ptr<ScreenSource>& source) override;
    bool GetSourceList(std::vector<Source>* sources) override;
    bool SelectSource(long id) override;
    bool ServesNamedDisplay() override { return x_->name() == X11Display::NamedDisplay() && x_->Ping(); }

    static std::atomic<int> ref_count_;

private:
    bool RegisterRefreshAndMoveHandlers();
    void UnregisterRefreshAndMoveHandlers();
    // Reads the server's pending notices: damage becomes invalid region,
    // a screen change refreshes the desktop configuration.
    void ProcessEvents();
    void ScreenRefresh(const DesktopRect& root_rect);
    void ScreenConfigurationChanged();
    // Fills `frame` with the pixels of `region` (frame coordinates).
    bool CgBlit(DesktopFrame& frame, DesktopRegion region);
    void ChooseDisplayAfterChange();

    std::unique_ptr<X11Display> x_;
    Callback* callback_ = nullptr;
    std::array<std::unique_ptr<SharedDesktopFrame>, kRingSize> ring_;
    int ring_index_ = 0;
    DesktopConfiguration desktop_config_;
    // 0: the whole desktop.
    int64_t current_display_ = 0;
    DesktopRect screen_pixel_bounds_;
    float dip_to_pixel_scale_ = 1.0f;
    // Where the configuration's origin (the primary's top left) is on the root.
    DesktopVector root_origin_;
    ScreenCapturerHelper helper_;
    XSnapshotProvider provider_;
    Damage damage_ = 0;
};

// Fails (null) when there is no X server.
std::unique_ptr<DesktopCapturer> CreateRawScreenCapturer(const DesktopCaptureOptions& options);
