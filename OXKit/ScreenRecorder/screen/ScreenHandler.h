#pragma once
// A snapshot grabber: one full-size and one thumbnail JPEG of a window or
// of the primary screen per call. The native grabber that init makes
// belongs to the kit's snapshot monitor; the capture path's own grabbers
// derive this base too.

#include <cstdint>
#include <memory>
#include <string>

// ScreenHandler is defined in ScreenHandler.cpp and ScreenHandlerFactory.cpp.
class ScreenHandler {
public:
    virtual ~ScreenHandler() = default;
    virtual bool SelectWindow(int64_t window) = 0;
    virtual bool SelectScreen(int64_t screen) = 0;
    virtual bool grapScreen(const std::string& full_path, const std::string& thumb_path) = 0;
    virtual void destroy() = 0;

    static bool canGrab(const std::string& name) { return true; }
    // The native grabber for `name` (a window title; empty for the primary
    // screen); empty when it cannot be set up. Defined by the snapshot
    // monitor, which owns that grabber.
    static std::shared_ptr<ScreenHandler> init(const std::string& name, int width, int height);
    // The requested size becomes the source size when the source holds more
    // than half its pixels; the thumbnail halves from there while both sides
    // are at least 482, then once more.
    static void CalcImageSize(int src_width, int src_height, int& width, int& height, int& thumb_width,
                              int& thumb_height);
};
