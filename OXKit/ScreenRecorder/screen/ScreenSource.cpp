/*
 * Describes the source of a capture session and keeps that description in step with the live
 * desktop. The initialisers look up a display, window or region and fill in the mode, ids and
 * rectangles; text input is parsed into one of those calls. GetRect then queries again, reports a
 * change against the stored rectangle and stores the new one, so it alters the object. The fields
 * are public and carry no lock, so threads sharing a source must do their own locking; ref_count_,
 * the number of live objects, is the one atomic.
 */
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"

#include <regex>
#include <sstream>
#include <stdexcept>

#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {
constexpr char kDesktopPrefix[] = "desktop";
constexpr char kRegionPrefix[] = "region";
constexpr char kWindowPrefix[] = "window";
// "window" plus one separator of any kind.
constexpr size_t kWindowTitleOffset = 7;
}  // namespace

std::atomic<int> ScreenSource::ref_count_{0};

ScreenSource::ScreenSource() {
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
}

// Counts itself as a new object, since ref_count_ counts objects and not distinct sources. A new
// field has to be added both here and in CopyFrom, or copies silently lose it.
ScreenSource::ScreenSource(const ScreenSource& o)
    : mode_(o.mode_),
      window_id_(o.window_id_),
      window_title_(o.window_title_),
      window_rect_(o.window_rect_),
      screen_id_(o.screen_id_),
      screen_rect_(o.screen_rect_),
      region_rect_(o.region_rect_),
      origin_width_(o.origin_width_),
      origin_height_(o.origin_height_),
      target_width_(o.target_width_),
      target_height_(o.target_height_),
      pixel_format_(o.pixel_format_),
      frame_rate_(o.frame_rate_),
      ts_(o.ts_) {
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
}

void ScreenSource::CopyFrom(const ScreenSource& o) {
    if (&o == this) return;
    mode_ = o.mode_;
    window_id_ = o.window_id_;
    window_title_ = o.window_title_;
    window_rect_ = o.window_rect_;
    screen_id_ = o.screen_id_;
    screen_rect_ = o.screen_rect_;
    region_rect_ = o.region_rect_;
    origin_width_ = o.origin_width_;
    origin_height_ = o.origin_height_;
    target_width_ = o.target_width_;
    target_height_ = o.target_height_;
    pixel_format_ = o.pixel_format_;
    frame_rate_ = o.frame_rate_;
    ts_ = o.ts_;
}

ScreenSource::~ScreenSource() { VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --ref_count_); }

bool ScreenSource::Initialize() {
    long id = 0;
    if (!GetPrimaryScreen(id)) {
        VRL_LOGE("GetPrimaryScreen failed - this: %p", static_cast<void*>(this));
        return false;
    }
    return InitializeFromScreen(id);
}

bool ScreenSource::InitializeFromScreen(long screen) {
    // The id is checked before UnInitialize, so a refused screen leaves the previous source as it
    // was.
    if (!IsScreenValid(screen)) {
        VRL_LOGE("invalid screen - this: %p, screen id: %d", static_cast<void*>(this), static_cast<int>(screen));
        return false;
    }
    UnInitialize();
    mode_ = kDesktop;
    screen_id_ = screen;
    screen_rect_ = GetScreenRect(screen_id_);
    origin_width_ = screen_rect_.width();
    origin_height_ = screen_rect_.height();
    VRL_LOGI("this: %p, source id: %d, rect: %s, size: (%dx%d)", static_cast<void*>(this),
             static_cast<int>(screen_id_), screen_rect_.to_string().c_str(), origin_width_, origin_height_);
    return true;
}

bool ScreenSource::InitializeFromWindow(long window) {
    PlatformWindow info;
    auto platform = DesktopPlatform::Get();
    // The order of the tests matters: a missing platform is never dereferenced, and id 0, which
    // stands for no window, is refused without a query.
    const bool exists = platform && window != 0 && platform->GetWindow(window, &info);
    // An existing window is refused only when it is off screen, untitled and without bounds all at
    // once. One off screen with empty bounds but titled "Notes" is accepted.
    if (!exists || !(info.on_screen || !info.title.empty() || !info.bounds.is_empty())) {
        VRL_LOGE("invalid window - this: %p, window id: %lld, on screen: %d, title: %s, bound: %s",
                 static_cast<void*>(this), static_cast<long long>(window), info.on_screen ? 1 : 0,
                 VRLLogText::escape(info.title).c_str(), info.bounds.to_string().c_str());
        return false;
    }
    UnInitialize();
    mode_ = kWindow;
    window_id_ = window;
    window_title_ = info.title;
    window_rect_ = info.bounds;
    // Must come before the next line, which needs the id; until here screen_id_ is the 0 left by
    // UnInitialize.
    GetWindowScreen(window, screen_id_);
    screen_rect_ = GetScreenRect(screen_id_);
    origin_width_ = window_rect_.width();
    origin_height_ = window_rect_.height();
    return true;
}

bool ScreenSource::InitializeFromWindow(const std::string& title) {
    auto platform = DesktopPlatform::Get();
    const std::vector<long> ids = platform ? platform->FindWindows(title) : std::vector<long>();
    if (ids.empty()) {
        VRL_LOGE("cannot find window - %s", VRLLogText::escape(title).c_str());
        return false;
    }
    // When several windows match, the first in the platform's order wins, and its id passes the
    // same checks as one given directly.
    return InitializeFromWindow(ids.front());
}

bool ScreenSource::Initialize(const DesktopRect& region) {
    // An empty region is refused before the reset, so the previous source stays. The argument is a
    // reference and must not be this object's own region_rect_, which UnInitialize clears.
    if (region.is_empty()) return false;
    UnInitialize();
    mode_ = kRegion;
    long screen = 0;
    if (!GetScreenFromRegion(region, screen)) return false;
    screen_id_ = screen;
    screen_rect_ = GetScreenRect(screen_id_);
    region_rect_ = region;
    origin_width_ = region.width();
    origin_height_ = region.height();
    return true;
}

// The order of the tests decides: a title that itself begins with "desktop" selects the primary
// screen, while "window desktop notes" looks for the title "desktop notes".
bool ScreenSource::Initialize(const std::string& text) {
    if (text.empty()) return Initialize();
    if (text.rfind(kDesktopPrefix, 0) == 0) return Initialize();
    if (text.rfind(kRegionPrefix, 0) == 0) {
        static const std::regex kNumbers("(\\d+),(\\d+),(\\d+),(\\d+)", std::regex::ECMAScript);
        std::smatch m;
        // The numbers are left, top, right and bottom, with no spaces around the commas: "region
        // 10,20,110,220" gives a rectangle 100 wide and 200 high. Fewer than four numbers fail
        // here.
        if (!std::regex_search(text, m, kNumbers)) return false;
        try {
            // The pattern admits digits only, so stoi always finds a number; a value such as
            // 99999999999 throws out_of_range and is caught below.
            return Initialize(DesktopRect::MakeLTRB(std::stoi(m[1].str()), std::stoi(m[2].str()),
                                                    std::stoi(m[3].str()), std::stoi(m[4].str())));
        } catch (const std::out_of_range&) {
            // Numbers beyond the int range describe no region on any screen.
            return false;
        }
    }
    // "window Notes" has 12 characters, so the title is what starts at position 7, "Notes". A bare
    // "window", or one with just the separator, is shorter than 8 and is looked up as a title
    // itself.
    if (text.rfind(kWindowPrefix, 0) == 0 && text.size() >= kWindowTitleOffset + 1)
        return InitializeFromWindow(text.substr(kWindowTitleOffset));
    return InitializeFromWindow(text);
}

void ScreenSource::UnInitialize() {
    mode_ = kDesktop;
    // IsWindowMode tests window_id_ and not mode_, so this zero is what ends window mode.
    window_id_ = 0;
    window_title_.clear();
    window_rect_ = DesktopRect();
    screen_rect_ = DesktopRect();
    region_rect_ = DesktopRect();
    screen_id_ = 0;
    origin_width_ = 0;
    origin_height_ = 0;
}

bool ScreenSource::IsForegroundWindow() const {
    if (!IsWindowMode()) return true;
    PlatformWindow info;
    auto platform = DesktopPlatform::Get();
    // The test is the platform's on_screen flag, not focus; a missing platform or a vanished
    // window gives false.
    return platform && platform->GetWindow(window_id_, &info) && info.on_screen;
}

bool ScreenSource::WindowExists() const {
    if (!IsWindowMode()) return true;
    PlatformWindow info;
    auto platform = DesktopPlatform::Get();
    return platform && platform->GetWindow(window_id_, &info);
}

bool ScreenSource::GetRect(DesktopRect& rect, bool& changed) {
    switch (mode_) {
        case kDesktop: {
            rect = GetScreenRect(screen_id_);
            // Compared before screen_rect_ is overwritten below; the other way round, no change
            // would ever be seen.
            changed = rect != screen_rect_;
            if (changed)
                VRL_LOGI("this %p screen(%d) bounds changed from %s to %s", static_cast<void*>(this),
                         static_cast<int>(screen_id_), screen_rect_.to_string().c_str(), rect.to_string().c_str());
            screen_rect_ = rect;
            origin_width_ = rect.width();
            origin_height_ = rect.height();
            return true;
        }
        case kWindow: {
            PlatformWindow info;
            auto platform = DesktopPlatform::Get();
            if (platform) platform->GetWindow(window_id_, &info);
            rect = info.bounds;
            changed = rect != window_rect_;
            if (changed) {
                VRL_LOGI("this %p window(%d) bounds changed from %s to %s", static_cast<void*>(this),
                         static_cast<int>(window_id_), window_rect_.to_string().c_str(), rect.to_string().c_str());
            }
            window_rect_ = rect;
            origin_width_ = rect.width();
            origin_height_ = rect.height();
            // The screen lookup is repeated only when the window's bounds changed; an unmoved
            // window keeps its stored screen.
            if (changed) {
                GetWindowScreen(window_id_, screen_id_);
                const DesktopRect screen = GetScreenRect(screen_id_);
                VRL_LOGI("this %p screen(%d) bounds changed from %s to %s", static_cast<void*>(this),
                         static_cast<int>(screen_id_), screen_rect_.to_string().c_str(), screen.to_string().c_str());
                screen_rect_ = screen;
            }
            return true;
        }
        case kRegion: {
            const DesktopRect screen = GetScreenRect(screen_id_);
            // If the screen no longer holds the whole region, the screen itself is captured
            // instead. With region 10,20,110,220 and a screen now spanning columns 0 to 100, the
            // right edge 110 lies outside, so rect becomes the screen.
            rect = screen.ContainsRect(region_rect_) ? region_rect_ : screen;
            // Follows the screen's bounds, because region_rect_ does not move by itself.
            changed = screen != screen_rect_;
            screen_rect_ = screen;
            origin_width_ = screen.width();
            origin_height_ = screen.height();
            return true;
        }
        // mode_ is a public unsigned int and can hold a value outside Mode; rect and changed are
        // then left untouched.
        default:
            return false;
    }
}

std::string ScreenSource::to_string() const {
    std::ostringstream s;
    s << "this: " << static_cast<const void*>(this);
    switch (mode_) {
        case kDesktop:
            s << ", type: desktop" << ", screen id: " << screen_id_ << ", rect: " << screen_rect_.to_string();
            break;
        case kWindow:
            s << ", type: window" << ", windows id: " << window_id_
              << ", window title: " << VRLLogText::escape(window_title_)
              << ", rect: " << window_rect_.to_string();
            break;
        case kRegion:
            s << ", type: region" << ", rect: " << region_rect_.to_string();
            break;
        default:
            break;
    }
    s << ", origin size: " << "(" << "width: " << origin_width_ << ", height: " << origin_height_ << ")";
    s << ", target size: " << "(" << "width: " << target_width_ << ", height: " << target_height_ << ")";
    s << ", fps: " << frame_rate_ << ", ts: " << ts_;
    return s.str();
}
