#pragma once
// Captures one window through the Composite extension: the window's frame is
// redirected so the server keeps its pixels in an off-screen pixmap, which
// holds the window's own content even while other windows cover it. Every
// capture takes a fresh image; there is no ring and no changed region.

#include <X11/Xlib.h>

#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/screen/DesktopCapturer.h"

class WindowCapturerX11 : public DesktopCapturer {
public:
    explicit WindowCapturerX11(std::unique_ptr<X11Display> x);
    ~WindowCapturerX11() override;

    void Start(Callback* callback) override;
    void CaptureFrame(std::shared_ptr<ScreenSource>& source) override;
    bool GetSourceList(std::vector<Source>* sources) override;
    // True (and selected) when the window exists.
    bool SelectSource(long id) override;
    bool ServesNamedDisplay() override { return x_->name() == X11Display::NamedDisplay() && x_->Ping(); }
    bool FocusOnSelectedSource() override;
    bool IsOccluded(const DesktopVector&) override { return false; }

private:
    void Unredirect();

    std::unique_ptr<X11Display> x_;
    Callback* callback_ = nullptr;
    Window window_ = None;
    // The child of the root holding the window, redirected by us.
    Window frame_ = None;
    bool redirected_ = false;
};

std::unique_ptr<DesktopCapturer> CreateRawWindowCapturer(const DesktopCaptureOptions& options);
