#pragma once
// Free functions about displays shared by capture and the application. Each
// reads the current desktop configuration again and keeps no state. Screen
// ids are display ids; -1 stands for the whole desktop.

#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

constexpr long kFullDesktopScreenId = -1;
constexpr long kPrimaryScreenId = -2;

// One entry of a screen or window list.
struct Source {
    long id = 0;
    std::string title;
};

// Appends one entry per display (title: the id in decimal); false for null.
bool GetScreenList(std::vector<Source>* screens);
bool GetPrimaryScreen(long& id);
// Pixel bounds of a screen; an id no display has moves to the first display.
DesktopRect GetScreenRect(long& id);
bool IsScreenValid(long id);
// The last display whose pixel bounds contain the window, else -1.
bool GetWindowScreen(long window, long& screen);
bool GetScreenFromRegion(const DesktopRect& region, long& screen);
double GetSystemDPIScale();
// The setting that asks for the GPU video processor (default off).
constexpr const char* kRenderModeSetting = "screen.render_mode";
// True only when the setting is on and the GPU path can run here.
bool IsEnableRenderMode();
bool ProcessIsTranslated();
