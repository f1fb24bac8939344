#pragma once
// Where every display sits on the desktop, in points and in pixels, and how
// many pixels make a point. Readers take a copy of the process-wide cached
// configuration (Get); building a fresh one asks the window system.

#include <cstdint>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

struct PlatformScreen;

// Carries no settings; the capture factories accept and ignore it.
class DesktopCaptureOptions {};

struct DisplayConfiguration {
    int64_t id = 0;
    DesktopRect bounds;
    DesktopRect visible_bounds;
    DesktopRect pixel_bounds;
    DesktopRect pixel_visible_bounds;
    float dip_to_pixel_scale = 1.0f;
    bool is_builtin = false;

    // The built-in flag is not compared.
    bool operator==(const DisplayConfiguration& o) const;
    bool operator!=(const DisplayConfiguration& o) const { return !(*this == o); }
};

class DesktopConfiguration {
public:
    // 0 keeps the platform's bottom-left origin; 1 puts every display in
    // top-left coordinates relative to the primary display.
    enum Origin { BottomLeftOrigin = 0, TopLeftOrigin = 1 };

    static DesktopConfiguration GetCurrent(Origin origin);
    static DesktopConfiguration GetCurrent() { return GetCurrent(TopLeftOrigin); }
    // A copy of the cached configuration.
    static DesktopConfiguration Get();
    // Refreshes the cache and returns a copy of it.
    static DesktopConfiguration Flush();

    // The built-in display when `id` is the built-in one, else the display
    // with that id; null when none matches.
    const DisplayConfiguration* FindDisplayConfigurationById(int64_t id) const;
    bool Equals(const DesktopConfiguration& other) const;

    // The configuration of one screen (its own origin, not yet moved).
    static DisplayConfiguration GetConfigurationForScreen(const PlatformScreen& screen);

    DesktopRect bounds;
    DesktopRect pixel_bounds;
    float dip_to_pixel_scale = 1.0f;
    std::vector<DisplayConfiguration> displays;
};

// floor of the origin, ceil of the far corner.
DesktopRect NSRectToDesktopRect(double x, double y, double width, double height);
// Flips rect vertically inside bounds (whose top must be 0).
void InvertRectYOrigin(const DesktopRect& bounds, DesktopRect* rect);
