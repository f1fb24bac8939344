/*
 * Reads one window's pixels from the X server and hands each capture to the callback as a newly
 * created image. SelectSource settles both the client window and the root child that holds it, and
 * asks Composite to redirect that child. CaptureFrame then reads the child's named pixmap, or the
 * child itself when no redirect was obtained. Start must come before CaptureFrame, since results
 * go through the callback it stores. The redirect is held until another window is selected or the
 * capturer is destroyed.
 */
#include "OXKit/ScreenRecorder/platform/linux/WindowCapturerX11.h"

#include <X11/extensions/Xcomposite.h>

#include "OXKit/ScreenRecorder/platform/linux/DesktopFrameXShm.h"
#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "VRLSdwan/Utils/OXAssert.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {
// About one failure in this many is logged.
constexpr uint32_t kLogOneIn = 10;
// In the EWMH message the first data word says who is asking: 1 is an ordinary application, 2 a
// pager or similar tool acting directly for the user.
constexpr long kNetActiveWindowFromPager = 2;
}  // namespace

std::unique_ptr<DesktopCapturer> CreateRawWindowCapturer(const DesktopCaptureOptions&) {
    auto x = X11Display::Open();
    if (!x) return nullptr;
    return std::make_unique<WindowCapturerX11>(std::move(x));
}

WindowCapturerX11::WindowCapturerX11(std::unique_ptr<X11Display> x) : x_(std::move(x)) {}

WindowCapturerX11::~WindowCapturerX11() { Unredirect(); }

void WindowCapturerX11::Unredirect() {
    if (redirected_ && x_->alive()) {
        X11Display::ErrorTrap trap(*x_);
        XCompositeUnredirectWindow(x_->display(), frame_, CompositeRedirectAutomatic);
        trap.error();
    }
    redirected_ = false;
}

void WindowCapturerX11::Start(Callback* callback) {
    OX_ASSERT(!callback_);
    OX_ASSERT(callback);
    callback_ = callback;
}

bool WindowCapturerX11::GetSourceList(std::vector<Source>* sources) {
    for (Window w : x11::ClientWindows(*x_)) sources->push_back(Source{static_cast<long>(w), x11::TitleOf(*x_, w)});
    return true;
}

bool WindowCapturerX11::SelectSource(long id) {
    PlatformWindow info;
    if (id == 0 || !x11::QueryWindow(*x_, static_cast<Window>(id), &info)) return false;
    const Window frame = x11::FrameOf(*x_, static_cast<Window>(id));
    if (frame == None) return false;
    // The old redirect is released only after the new window has passed both checks, so a failed
    // selection leaves the previous one in force. It must also run before frame_ is overwritten,
    // because Unredirect works on frame_.
    Unredirect();
    window_ = static_cast<Window>(id);
    frame_ = frame;
    if (x_->has_composite()) {
        X11Display::ErrorTrap trap(*x_);
        XCompositeRedirectWindow(x_->display(), frame_, CompositeRedirectAutomatic);
        redirected_ = trap.error() == 0;
    }
    return true;
}

bool WindowCapturerX11::FocusOnSelectedSource() {
    if (window_ == None || !x_->alive()) return false;
    PlatformWindow info;
    if (!x11::QueryWindow(*x_, window_, &info)) {
        VRL_LOGE("Window not found - this: %p, windows: %lld", static_cast<void*>(this), static_cast<long long>(window_));
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = x_->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kNetActiveWindowFromPager;
    event.xclient.data.l[1] = CurrentTime;
    X11Display::ErrorTrap trap(*x_);
    XSendEvent(x_->display(), x_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Stacking is settled among siblings, so the raise names the root's child, while the message
    // above names the client.
    XRaiseWindow(x_->display(), frame_);
    return trap.error() == 0;
}

void WindowCapturerX11::CaptureFrame(std::shared_ptr<ScreenSource>&) {
    PlatformWindow info;
    if (window_ == None || !x11::QueryWindow(*x_, window_, &info)) {
        VRL_LOGE("The window is not valid any longer - %p.", static_cast<void*>(this));
        callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
        return;
    }
    std::unique_ptr<DesktopFrameXImage> frame;
    // A window that exists but is not on screen leaves `frame` null and ends as a temporary error
    // below; only a missing window is permanent.
    if (info.on_screen) {
        X11Display::ErrorTrap trap(*x_);
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(x_->display(), frame_, &attrs) && trap.error() == 0) {
            const int border = attrs.border_width;
            // The reported width and height leave the border out, but it surrounds the window on
            // both sides: a width of 800 with a border of 2 gives 804.
            const DesktopRect area = DesktopRect::MakeWH(attrs.width + 2 * border, attrs.height + 2 * border);
            if (redirected_) {
                // Named anew for each capture, because the server gives a redirected window a new
                // pixmap when it is resized or mapped again; an older name would keep showing the
                // former contents.
                const Pixmap pixmap = XCompositeNameWindowPixmap(x_->display(), frame_);
                if (trap.error() == 0 && pixmap != None) {
                    frame = DesktopFrameXImage::Create(*x_, pixmap, area);
                    XFreePixmap(x_->display(), pixmap);
                }
            } else {
                // Without Composite only the visible pixels can be read.
                frame = DesktopFrameXImage::Create(*x_, frame_, area);
            }
        }
    }
    if (!frame) {
        if (VRLUtils::fastRandom() % kLogOneIn == 0)
            VRL_LOGE("Temporarily failed to capture window, please check windows - this: %p, window: %lld",
                     static_cast<void*>(this), static_cast<long long>(window_));
        callback_->OnCaptureResult(Result::ERROR_TEMPORARY, nullptr);
        return;
    }
    frame->set_top_left(info.bounds.top_left());
    frame->set_dpi(DesktopVector(DesktopFrame::kStandardDpi, DesktopFrame::kStandardDpi));
    callback_->OnCaptureResult(Result::SUCCESS, std::move(frame));
}
