/*
 * Turns the platform's screen list into a DesktopConfiguration, with each display's bounds in
 * points and in pixels. GetCurrent asks the platform directly, converting screens one by one and
 * joining their bounds. Get and Flush read the shared monitor instead, and fall back to GetCurrent
 * when there is no monitor.
 */
#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"

#include <cmath>

#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "VRLSdwan/Utils/OXAssert.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

// is_builtin takes no part, so displays that differ only in that flag compare equal.
bool DisplayConfiguration::operator==(const DisplayConfiguration& o) const {
    return id == o.id && bounds == o.bounds && visible_bounds == o.visible_bounds && pixel_bounds == o.pixel_bounds &&
           pixel_visible_bounds == o.pixel_visible_bounds && dip_to_pixel_scale == o.dip_to_pixel_scale;
}

// Rounds outwards so that a fractional rectangle is fully covered: x 0.5 with width 10 becomes 0
// to 11.
DesktopRect NSRectToDesktopRect(double x, double y, double width, double height) {
    return DesktopRect::MakeLTRB(static_cast<int32_t>(std::floor(x)), static_cast<int32_t>(std::floor(y)),
                                 static_cast<int32_t>(std::ceil(x + width)),
                                 static_cast<int32_t>(std::ceil(y + height)));
}

// Flips a rectangle vertically inside `bounds`: with a bottom of 1080, rows 40 to 1060 become 20
// to 1040. Old bottom and top swap roles, so top stays below bottom in value. The formula holds
// only when `bounds` starts at 0.
void InvertRectYOrigin(const DesktopRect& bounds, DesktopRect* rect) {
    OX_ASSERT(bounds.top() == 0);
    *rect = DesktopRect::MakeLTRB(rect->left(), bounds.bottom() - rect->bottom(), rect->right(),
                                  bounds.bottom() - rect->top());
}

DisplayConfiguration DesktopConfiguration::GetConfigurationForScreen(const PlatformScreen& screen) {
    DisplayConfiguration d;
    d.id = screen.id;
    d.bounds = NSRectToDesktopRect(screen.x, screen.y, screen.width, screen.height);
    d.visible_bounds =
        NSRectToDesktopRect(screen.visible_x, screen.visible_y, screen.visible_width, screen.visible_height);
    InvertRectYOrigin(d.bounds, &d.visible_bounds);
    d.dip_to_pixel_scale = screen.scale;
    const double s = screen.scale;
    // Scaled from the original doubles, not from the rounded bounds, so rounding happens once: x
    // 0.5 at scale 2 gives 1, where the rounded 0 would give 0.
    d.pixel_bounds = NSRectToDesktopRect(screen.x * s, screen.y * s, screen.width * s, screen.height * s);
    d.pixel_visible_bounds = NSRectToDesktopRect(screen.visible_x * s, screen.visible_y * s,
                                                 screen.visible_width * s, screen.visible_height * s);
    OX_ASSERT(d.pixel_bounds.top() == 0);
    InvertRectYOrigin(d.pixel_bounds, &d.pixel_visible_bounds);
    d.is_builtin = screen.builtin;
    return d;
}

DesktopConfiguration DesktopConfiguration::GetCurrent(Origin origin) {
    DesktopConfiguration config;
    std::vector<PlatformScreen> screens;
    auto platform = DesktopPlatform::Get();
    // On failure the caller gets a configuration without displays, not an error code.
    if (!platform || !platform->GetScreens(&screens) || screens.empty()) {
        VRL_LOGE("cannot get screens");
        return config;
    }
    for (size_t i = 0; i < screens.size(); ++i) {
        DisplayConfiguration d = GetConfigurationForScreen(screens[i]);
        if (i == 0) {
            // The first screen is the reference: its scale becomes the desktop's, and its bottom
            // edge is the axis the later screens are flipped about.
            config.dip_to_pixel_scale = d.dip_to_pixel_scale;
        } else if (origin == TopLeftOrigin) {
            const DisplayConfiguration& p = config.displays.front();
            OX_ASSERT(p.bounds.top() == 0);
            // With the first display at 0 to 1080, a screen at 1080 to 2160 counted upwards lands
            // at -1080 to 0, above it.
            d.bounds = DesktopRect::MakeLTRB(d.bounds.left(), p.bounds.bottom() - d.bounds.bottom(), d.bounds.right(),
                                             p.bounds.bottom() - d.bounds.top());
            const float s = d.dip_to_pixel_scale / p.dip_to_pixel_scale;
            OX_ASSERT(static_cast<int>(p.pixel_bounds.top() * s) == 0);
            // The first display's pixel height restated at this display's scale: 2160 pixels at
            // scale 2 become 1080 for a display at scale 1, so both terms of the flip are in the
            // same unit.
            const int32_t h = static_cast<int32_t>(s * p.pixel_bounds.bottom());
            d.pixel_bounds = DesktopRect::MakeLTRB(d.pixel_bounds.left(), h - d.pixel_bounds.bottom(),
                                                   d.pixel_bounds.right(), h - d.pixel_bounds.top());
        }
        VRL_LOGI("index: %d, id: %lld, bounds: %s, visible bounds: %s, pixel bounds: %s, pixel visible bounds: %s, "
                 "dip: %f",
                 static_cast<int>(i), static_cast<long long>(d.id), d.bounds.to_string().c_str(),
                 d.visible_bounds.to_string().c_str(), d.pixel_bounds.to_string().c_str(),
                 d.pixel_visible_bounds.to_string().c_str(), static_cast<double>(d.dip_to_pixel_scale));
        config.displays.push_back(d);
        // Pixel coordinates at different scales share no common grid, so a display whose scale
        // differs from the first stays out of the joined bounds, though it is still listed in
        // `displays`.
        if (d.dip_to_pixel_scale == config.dip_to_pixel_scale) {
            config.bounds.UnionWith(d.bounds);
            config.pixel_bounds.UnionWith(d.pixel_bounds);
        }
    }
    VRL_LOGI("display count: %d, bounds: %s, pixel bounds: %s, dip: %f", static_cast<int>(config.displays.size()),
             config.bounds.to_string().c_str(), config.pixel_bounds.to_string().c_str(),
             static_cast<double>(config.dip_to_pixel_scale));
    return config;
}

DesktopConfiguration DesktopConfiguration::Get() {
    DesktopConfigurationMonitor* monitor = DesktopConfigurationMonitor::Instance();
    if (!monitor) {
        VRL_LOGW("invalid state - monitor: %p", static_cast<void*>(monitor));
        return GetCurrent();
    }
    return monitor->desktop_configuration();
}

DesktopConfiguration DesktopConfiguration::Flush() {
    DesktopConfigurationMonitor* monitor = DesktopConfigurationMonitor::Instance();
    if (!monitor) {
        VRL_LOGW("invalid state - monitor: %p", static_cast<void*>(monitor));
        return GetCurrent();
    }
    // Must come before the read below, so that the configuration returned is the one the monitor
    // holds after its flush.
    DesktopConfigurationMonitor::Flush();
    return monitor->desktop_configuration();
}

// The result points into `displays`: it dies with this configuration, so do not call this on a
// temporary and keep the pointer.
const DisplayConfiguration* DesktopConfiguration::FindDisplayConfigurationById(int64_t id) const {
    auto platform = DesktopPlatform::Get();
    // For a built-in id the flagged display wins even if it is listed under another id; when none
    // is flagged, the exact search below decides.
    if (platform && platform->IsBuiltinDisplay(id)) {
        for (const auto& d : displays)
            if (d.is_builtin) return &d;
    }
    for (const auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

// `displays` is compared element by element, so the same displays in another order count as a
// change.
bool DesktopConfiguration::Equals(const DesktopConfiguration& other) const {
    return bounds == other.bounds && pixel_bounds == other.pixel_bounds &&
           dip_to_pixel_scale == other.dip_to_pixel_scale && displays == other.displays;
}
