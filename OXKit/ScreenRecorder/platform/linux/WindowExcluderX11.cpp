/*
 * Produces replacement pixels for a display on which some windows must not appear, by composing
 * the windows that stay from their own pixmaps. Grab fetches the excluded windows, chooses a full
 * or a partial pass, maps the excluded clients to the root children to skip, and appends a patch
 * to the caller's WindowMergeInfo for each image composed. Compose does the pixel work, and
 * TimedCompose wraps it to feed the statistics logged at destruction. Compose depends on the
 * redirect made in the constructor, since a window that is not redirected has no pixmap to name.
 */
#include "OXKit/ScreenRecorder/platform/linux/WindowExcluderX11.h"

#include <X11/extensions/Xcomposite.h>
#include <unistd.h>

#include "OXKit/ScreenRecorder/platform/linux/DesktopFrameXShm.h"
#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "OXKit/ScreenRecorder/screen/ApplicationClassifier.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// The reasons a full pass was chosen.
constexpr int kReasonFullScreen = 0;
// These values index reason_counts_ and do not give the order of the tests: Grab checks for
// document applications (2) and fewer windows (3) before own window events (1).
constexpr int kReasonOwnWindowEvent = 1;
constexpr int kReasonDocumentApplication = 2;
constexpr int kReasonFewerWindows = 3;
constexpr int kReasonOtherAppMoving = 4;
}  // namespace

std::shared_ptr<WindowExcluderBase> CreateX11WindowExcluder() { return WindowExcluderX11::Create(); }

std::shared_ptr<WindowExcluderX11> WindowExcluderX11::Create() {
    auto x = X11Display::Open();
    int event_base = 0, error_base = 0;
    // Composite is a condition here, unlike in the window capturer, because covered pixels cannot
    // be read without it.
    if (!x || !XCompositeQueryExtension(x->display(), &event_base, &error_base)) {
        VRL_LOGE("no X server with Composite - window exclusion is off");
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<WindowExcluderX11>(new WindowExcluderX11(std::move(x)));
}

WindowExcluderX11::WindowExcluderX11(std::unique_ptr<X11Display> x) : x_(std::move(x)) {
    VRL_LOGI("this: %p", static_cast<void*>(this));
    ApplicationClassifier::Instance()->AnalyseRunningApplications();
    X11Display::ErrorTrap trap(*x_);
    // An automatic redirect leaves the server drawing the windows to the screen as before, and
    // redirecting the root's subwindows also covers those created later.
    XCompositeRedirectSubwindows(x_->display(), x_->root(), CompositeRedirectAutomatic);
    // Makes the server process the request now, so that an error arrives while the trap is still
    // in scope.
    XSync(x_->display(), False);
}

WindowExcluderX11::~WindowExcluderX11() {
    ApplicationClassifier::Instance()->Dump();
    // The average is a whole number of milliseconds: 50 ms over 3 compositions gives 16. With no
    // compositions it is given as 0 instead of dividing by zero.
    VRL_LOGI("[StatInfo] this: %p, total time: %lld, max time: %lld, count: %lld, average time: %lld",
             static_cast<void*>(this), static_cast<long long>(image_total_time_),
             static_cast<long long>(image_max_time_), static_cast<long long>(image_count_),
             static_cast<long long>(image_count_ > 0 ? image_total_time_ / image_count_ : 0));
    if (x_->alive()) {
        X11Display::ErrorTrap trap(*x_);
        XCompositeUnredirectSubwindows(x_->display(), x_->root(), CompositeRedirectAutomatic);
        XSync(x_->display(), False);
    }
}

std::unique_ptr<DesktopFrame> WindowExcluderX11::Compose(const DesktopRect& area, const std::set<Window>& skip,
                                                         bool skip_own) {
    if (!x_->alive() || area.is_empty()) return nullptr;
    // The root's own background is not drawn, so places that no composed window covers keep the
    // zero fill.
    auto out = BasicDesktopFrame::CreateZeroed(area.size());
    X11Display::ErrorTrap trap(*x_);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x_->display(), x_->root(), &root, &parent, &children, &n)) return nullptr;
    // Own windows: clients under a window manager (found through their
    // frame) and unmanaged ones such as popups, which carry the pid
    // themselves.
    std::set<Window> own;
    const int self = static_cast<int>(getpid());
    if (skip_own) {
        for (Window client : x11::ClientWindows(*x_))
            if (x11::PidOf(*x_, client) == self) own.insert(x11::FrameOf(*x_, client));
    }
    // XQueryTree lists the root's children bottom first.
    for (unsigned int i = 0; i < n; ++i) {
        const Window w = children[i];
        if (skip.count(w) || own.count(w) || (skip_own && x11::PidOf(*x_, w) == self)) continue;
        XWindowAttributes attrs{};
        // A window may vanish between XQueryTree and this call, and then it is simply passed over.
        // Unmapped windows have no current pixmap, and InputOnly windows never have pixels.
        if (!XGetWindowAttributes(x_->display(), w, &attrs) || attrs.map_state != IsViewable ||
            attrs.c_class != InputOutput)
            continue;
        const int border = attrs.border_width;
        // The position reported is the outer corner of the border, while the size excludes it. A
        // window at x 100, 800 wide with a border of 2, therefore spans 100 to 904.
        const DesktopRect bounds =
            DesktopRect::MakeXYWH(attrs.x, attrs.y, attrs.width + 2 * border, attrs.height + 2 * border);
        DesktopRect part = bounds;
        part.IntersectWith(area);
        if (part.is_empty()) continue;
        const Pixmap pixmap = XCompositeNameWindowPixmap(x_->display(), w);
        if (pixmap == None || trap.error() != 0) continue;
        // The overlap is expressed twice: relative to the window for reading, and relative to
        // `area` for writing. With a window at x 100 and an area starting at x 300, reading starts
        // at column 200 of the pixmap and writing at column 0 of the output.
        auto image = DesktopFrameXImage::Create(
            *x_, pixmap, DesktopRect::MakeXYWH(part.left() - bounds.left(), part.top() - bounds.top(), part.width(),
                                               part.height()));
        XFreePixmap(x_->display(), pixmap);
        if (!image) continue;
        // Later windows are higher in the stack and overwrite what was copied before them, which
        // reproduces the screen's overlap. Changing the loop's direction would put covered windows
        // on top.
        out->CopyPixelsFrom(*image, DesktopVector(0, 0),
                            DesktopRect::MakeXYWH(part.left() - area.left(), part.top() - area.top(), part.width(),
                                                  part.height()));
    }
    if (children) XFree(children);
    return out;
}

bool WindowExcluderX11::LeftButtonDown() {
    if (!x_->alive()) return false;
    X11Display::ErrorTrap trap(*x_);
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // XQueryPointer returns False when the pointer is on another screen of the server, which
    // counts here as not pressed.
    return XQueryPointer(x_->display(), x_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask) &&
           (mask & Button1Mask) != 0;
}

bool WindowExcluderX11::Grab(const std::shared_ptr<ScreenSource>& source, const DesktopVector& cursor,
                             WindowMergeInfo& info) {
    if (!source || source->IsWindowMode()) {
        VRL_LOGW("IsWindowMode - this: %p, source: %p, ret: true", static_cast<void*>(this),
                 static_cast<void*>(source.get()));
        return false;
    }
    WindowExcludeInfo* state = GetWindowExcludeInfo();
    if (!state->HasExcludeWindows()) {
        VRL_LOGW("HasExcludeWindows - this: %p, ret: false", static_cast<void*>(this));
        return false;
    }
    state->FilterForegroundWindow();
    state->GetExcludeWindows(exclude_windows_now_);
    // Excluded windows were registered but none came back after the filter: this counts as
    // success, with no patch added and last_exclude_windows_ left as it was.
    if (exclude_windows_now_.empty()) return true;

    // The first test that holds decides, and -1 left at the end means a partial pass. The pointer
    // is queried only when every earlier test has failed, which spares a round trip to the server
    // otherwise.
    int reason = -1;
    if (state->IsFullScreenExclude())
        reason = kReasonFullScreen;
    else if (ApplicationClassifier::Instance()->HasDocumentApplicationOnScreen())
        reason = kReasonDocumentApplication;
    else if (exclude_windows_now_.size() < last_exclude_windows_.size())
        reason = kReasonFewerWindows;
    else if (HasRecentOwnWindowEvent(vrl::KitClock::wallMs()))
        reason = kReasonOwnWindowEvent;
    else if (motion_.MaybeMoving(cursor, vrl::KitClock::steadyMs(), LeftButtonDown()))
        reason = kReasonOtherAppMoving;
    const bool full = reason >= 0;
    if (full) ++reason_counts_[reason];

    // The display in root coordinates: sources are relative to the primary
    // monitor.
    const DesktopRect primary = x_->PrimaryMonitor();
    // With the primary monitor at root x 1920, a source at x -1920 starts at root x 0.
    const DesktopRect display = DesktopRect::MakeXYWH(source->screen_rect_.left() + primary.left(),
                                                      source->screen_rect_.top() + primary.top(),
                                                      source->screen_rect_.width(), source->screen_rect_.height());
    std::set<Window> skip;
    // Compose walks the root's children, so the excluded client ids have to be turned into the
    // frames holding them; a client's own id would not match under a window manager that
    // reparents.
    for (long window : exclude_windows_now_) {
        const Window frame = x11::FrameOf(*x_, static_cast<Window>(window));
        if (frame != None) skip.insert(frame);
    }
    const int64_t start = vrl::KitClock::steadyMs();
    // Appends one patch, keeping the per-patch lists of `info` in step; durations are left to the
    // caller. The index is taken before the image is pushed, so it equals the image's position,
    // and the image's size is read before ownership moves. The destination is relative to the
    // display: a patch at root x 2000 on a display starting at 1920 lands at 80.
    auto add_entry = [&](std::unique_ptr<DesktopFrame> image, const DesktopRect& at, long window) {
        const DesktopRect dst = DesktopRect::MakeXYWH(at.left() - display.left(), at.top() - display.top(),
                                                      at.width(), at.height());
        info.image_indexes.push_back(static_cast<int>(info.images.size()));
        info.src_rects.push_back(DesktopRect::MakeSize(image->size()));
        info.dst_rects.push_back(dst);
        info.reserved.push_back(0);
        info.window_ids.push_back(window);
        info.images.push_back(std::shared_ptr<DesktopFrame>(std::move(image)));
        info.alpha_flags.push_back(false);
    };
    if (full) {
        ++full_count_;
        // The whole display is one patch, filed under window id 0 because it belongs to no single
        // window.
        if (auto image = TimedCompose(display, skip, true)) add_entry(std::move(image), display, 0);
        info.durations.push_back(0);
    } else {
        ++partial_count_;
        for (long window : exclude_windows_now_) {
            const int64_t t0 = vrl::KitClock::steadyMs();
            PlatformWindow w;
            // Bounds are relative to the primary monitor; back to the root.
            // The patch reaches past the window by a margin, so a shadow or
            // a frame drawn around it is covered too (X11 reports pixels, one
            // per point).
            DesktopRect area;
            // A window that can no longer be queried, or that lies wholly outside this display,
            // leaves `area` empty; it gets a warning and no patch, and the other windows are still
            // handled.
            if (x11::QueryWindow(*x_, static_cast<Window>(window), &w)) {
                area = DesktopRect::MakeLTRB(w.bounds.left() - kExcludedWindowMargin,
                                             w.bounds.top() - kExcludedWindowMargin,
                                             w.bounds.right() + kExcludedWindowMargin,
                                             w.bounds.bottom() + kExcludedWindowMargin);
                area.Translate(primary.left(), primary.top());
                area.IntersectWith(display);
            }
            if (area.is_empty()) {
                VRL_LOGW("this: %p, window: %p, win bounds: %s, screen bounds: %s", static_cast<void*>(this),
                         reinterpret_cast<void*>(window), area.to_string().c_str(), display.to_string().c_str());
            } else {
                // Own windows are kept in a partial pass unless they are excluded themselves; only
                // the full pass asks Compose to leave them out.
                if (auto image = TimedCompose(area, skip, false)) add_entry(std::move(image), area, window);
            }
            const int64_t took = vrl::KitClock::steadyMs() - t0;
            info.durations.push_back(took);
            AddGrabStat(window, static_cast<uint64_t>(took));
        }
    }
    // Kept for the next call, where a shorter list forces a full pass. Only the counts are
    // compared, so one window swapped for another does not trigger that reason.
    last_exclude_windows_ = exclude_windows_now_;
    const uint64_t d = static_cast<uint64_t>(vrl::KitClock::steadyMs() - start);
    info.full = full;
    ++frame_count_;
    (full ? full_duration_ : partial_duration_) += d;
    if (d > max_duration_) {
        // The first pass sets the mark silently: every pass is the slowest
        // so far then.
        if (max_duration_ != 0) LogSlowestPass(info, d, full, reason);
        max_duration_ = d;
    }
    (void)cursor;
    return !info.HasNoPatch();
}

// Called before Grab raises max_duration_, so the line shows the former record beside the new one.
// A partial pass logs reason -1.
void WindowExcluderX11::LogSlowestPass(const WindowMergeInfo& info, uint64_t duration, bool full, int reason) const {
    VRL_LOGI("[StatInfo] - this: %p, frame: %lld, old: %lld, current: %lld, full: %d, full rason: %d",
             static_cast<const void*>(this), static_cast<long long>(frame_count_),
             static_cast<long long>(max_duration_), static_cast<long long>(duration), full ? 1 : 0, reason);
    std::string patches;
    for (size_t i = 0; i < info.window_ids.size(); ++i) {
        patches += "(window: " + std::to_string(info.window_ids[i]) + ", duration: " +
                   (i < info.durations.size() ? std::to_string(info.durations[i]) : std::string("0")) +
                   ", src: " + info.src_rects[i].to_string() + ", dst: " + info.dst_rects[i].to_string() + ")";
    }
    VRL_LOGI("[StatInfo] - this: %p, %s", static_cast<const void*>(this), patches.c_str());
}

std::unique_ptr<DesktopFrame> WindowExcluderX11::TimedCompose(const DesktopRect& area, const std::set<Window>& skip,
                                                              bool skip_own) {
    const int64_t start = vrl::KitClock::steadyMs();
    // A composition that returns null is still timed and counted, so the average covers failed
    // attempts as well.
    auto image = Compose(area, skip, skip_own);
    const uint64_t took = static_cast<uint64_t>(vrl::KitClock::steadyMs() - start);
    image_total_time_ += took;
    if (took > image_max_time_) image_max_time_ = took;
    ++image_count_;
    return image;
}
