/*
 * Display questions are answered by scanning the display list of a DesktopConfiguration, with
 * rectangles compared in pixels. The lookups differ in what a miss does: GetScreenRect moves the
 * caller to the first display, GetWindowScreen reports the whole desktop, and GetPrimaryScreen and
 * GetScreenFromRegion return false without touching their output. Each function fetches its own
 * configuration, so two calls in a row may see different displays.
 */
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"

#include <algorithm>

#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ImageCompositor.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
void LogDisplay(const DisplayConfiguration& d) {
    VRL_LOGI("display id: %d, bounds: %s, pixel bounds: %s, dip: %f, builtin: %d", static_cast<int>(d.id),
             d.bounds.to_string().c_str(), d.pixel_bounds.to_string().c_str(),
             static_cast<double>(d.dip_to_pixel_scale), d.is_builtin ? 1 : 0);
}
}  // namespace

bool GetScreenList(std::vector<Source>* screens) {
    if (!screens) return false;
    const DesktopConfiguration config = DesktopConfiguration::Get();
    for (const auto& d : config.displays) screens->push_back(Source{static_cast<long>(d.id), std::to_string(d.id)});
    // An empty display list also returns true, so a caller that needs a screen must check the
    // vector.
    return true;
}

bool GetPrimaryScreen(long& id) {
    auto platform = DesktopPlatform::Get();
    // Without a platform the id searched for is 0, and it still has to be found in the
    // configuration.
    const long main = platform ? static_cast<long>(platform->MainDisplayId()) : 0;
    auto has = [main](const DesktopConfiguration& c) {
        return std::any_of(c.displays.begin(), c.displays.end(),
                           [main](const DisplayConfiguration& d) { return d.id == main; });
    };
    DesktopConfiguration config = DesktopConfiguration::Get();
    // A main display missing from the first configuration is looked for once more in the one Flush
    // returns before the call fails.
    if (!has(config)) config = DesktopConfiguration::Flush();
    if (!has(config)) {
        VRL_LOGE("GetPrimaryScreen failed - primary screen id: %d", static_cast<int>(main));
        for (const auto& d : config.displays) LogDisplay(d);
        return false;
    }
    id = main;
    return true;
}

DesktopRect GetScreenRect(long& id) {
    const DesktopConfiguration config = DesktopConfiguration::Get();
    if (id == kFullDesktopScreenId) return config.pixel_bounds;
    for (const auto& d : config.displays)
        if (d.id == id) return d.pixel_bounds;
    // With displays 1 and 2, asking for 7 returns the bounds of 1 and sets id to 1, so the
    // caller's later calls use a display that was in the list. With no display at all, id stays as
    // it was.
    if (!config.displays.empty()) {
        const DisplayConfiguration& first = config.displays.front();
        VRL_LOGW("change screen id from %d to %d, bounds: %s", static_cast<int>(id), static_cast<int>(first.id),
                 first.pixel_bounds.to_string().c_str());
        id = static_cast<long>(first.id);
        return first.pixel_bounds;
    }
    VRL_LOGE("cannot find screen: %d", static_cast<int>(id));
    return DesktopRect();
}

bool IsScreenValid(long id) {
    // The whole desktop is valid even when no display is listed. kPrimaryScreenId has no such case
    // here and is compared like an ordinary id.
    if (id == kFullDesktopScreenId) return true;
    const DesktopConfiguration config = DesktopConfiguration::Get();
    return std::any_of(config.displays.begin(), config.displays.end(),
                       [id](const DisplayConfiguration& d) { return d.id == id; });
}

bool GetWindowScreen(long window, long& screen) {
    screen = kFullDesktopScreenId;
    PlatformWindow info;
    auto platform = DesktopPlatform::Get();
    if (platform) platform->GetWindow(window, &info);
    // Used only in the log line below, so a failed lookup, which leaves 0, does not affect the
    // result.
    long primary = 0;
    GetPrimaryScreen(primary);
    const DesktopConfiguration config = DesktopConfiguration::Get();
    for (const auto& d : config.displays) {
        LogDisplay(d);
        // The window must fit entirely: with displays spanning x 0 to 1920 and 1920 to 3840, one
        // from 1800 to 2000 fits neither and the answer stays -1. The loop runs on after a match,
        // so a later display wins.
        if (!d.pixel_bounds.is_empty() && d.pixel_bounds.ContainsRect(info.bounds)) screen = static_cast<long>(d.id);
    }
    VRL_LOGI("windows id: %lld, bounds: %s, primary screen id: %d, screen id: %d", static_cast<long long>(window),
             info.bounds.to_string().c_str(), static_cast<int>(primary), static_cast<int>(screen));
    return true;
}

bool GetScreenFromRegion(const DesktopRect& region, long& screen) {
    const DesktopConfiguration config = DesktopConfiguration::Get();
    for (const auto& d : config.displays) {
        if (!d.pixel_bounds.is_empty() && d.pixel_bounds.ContainsRect(region)) {
            screen = static_cast<long>(d.id);
            // The first match wins here, unlike in GetWindowScreen: if displays 1 and 2 have the
            // same bounds, this gives 1 and that gives 2.
            return true;
        }
    }
    return false;
}

double GetSystemDPIScale() {
    // Scales below 1 are raised to 1: 0.75 gives 1.0, while 1.5 stays.
    return std::max(1.0, static_cast<double>(DesktopConfiguration::Get().dip_to_pixel_scale));
}

bool IsEnableRenderMode() {
    // The setting is tested first, so GPU availability is not queried while it is off.
    return OXDebugConfig::Instance().getBool(kRenderModeSetting, false) && IsGpuRenderAvailable();
}

bool ProcessIsTranslated() { return false; }
