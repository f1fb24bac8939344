#pragma once
// Free functions about windows and applications, shared by capture, window
// exclusion and the application. They keep no state: each call asks the
// window system (WindowListSource) again. Window ids are client window ids;
// 0 means no window. Bounds are in points, origin at the primary screen's
// top left.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/WindowListSource.h"

using WindowVisitor = std::function<bool(const WindowDescription&)>;

// Walks the windows front to back and calls `visitor` on each that passes
// the filters (a window without a name must be on screen or cover a
// display exactly whatever the flags); false stops the walk. False when
// the visitor is empty or there is no list.
bool GetWindowList(const WindowVisitor& visitor, bool visible_only, bool layer0_only);
// Appends the shareable windows, one owner-name entry standing for an
// application whose untitled window comes before its titled ones.
bool GetWindowList(std::vector<Source>* windows, bool visible_only, bool layer0_only);
// Appends the ids of the listed windows titled exactly `title`.
bool FindWindow(const std::string& title, std::vector<long>& ids);

bool GetWindowRef(uint32_t id, const std::function<void(const WindowDescription&)>& fn);
bool IsWindowValid(uint32_t id);
bool IsWindowOnScreen(uint32_t id);
bool IsWindowFullScreen(const DesktopConfiguration& config, uint32_t id);
int GetWindowLayer(uint32_t id);
std::string GetWindowTitle(uint32_t id);
std::string GetWindowOwnerName(uint32_t id);
int GetWindowOwnerPid(uint32_t id);
DesktopRect GetWindowBounds(uint32_t id);

bool IsWindowOnScreen(const WindowDescription& window);
bool IsWindowFullScreen(const DesktopConfiguration& config, const WindowDescription& window);
int GetWindowLayer(const WindowDescription& window);
std::string GetWindowTitle(const WindowDescription& window);
std::string GetWindowOwnerName(const WindowDescription& window);
int GetWindowOwnerPid(const WindowDescription& window);
DesktopRect GetWindowBounds(const WindowDescription& window);
uint32_t GetWindowId(const WindowDescription& window);

// Pixels per point of a window image of `image_size`; 1.0 when unknown or
// when the two sides disagree.
float GetWindowScaleFactor(uint32_t id, const DesktopSize& image_size);
float GetScaleFactorAtPosition(const DesktopConfiguration& config, const DesktopVector& position);
// Whether an id is worth selecting.
bool CheckWindow(uint32_t id);
void LogWindowDetailInfo(const char* tag, uint32_t id);

// A window's bounds grown by the exclusion margin on every side, in pixels.
constexpr int kExcludedWindowMargin = 40;
DesktopRect GetExcludedWindowPixelBounds(uint32_t id, float scale);
DesktopRect GetExcludedWindowPixelBounds(const std::vector<uint32_t>& ids, float scale);
// floor of the origin, ceil of the far corner, after scaling.
DesktopRect ScaleAndRoundRect(double x, double y, double width, double height, float scale);
// Copies `rect` between two pixel buffers at the same place.
void CopyRect(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int bytes_per_pixel,
              const DesktopRect& rect);

int GetCurrentPid();
// The executable of `pid`; empty when unknown.
std::string GetProcessPath(int pid);
int GetFrontmostAppPid();
std::string GetFrontmostAppName();
// True only with a pid and an identifier; both untouched when nothing is in
// front.
bool GetFrontmostAppInfo(int& pid, std::string& bundle_id);
bool GetRunningApplicationInfos(std::vector<int>& pids, std::vector<std::string>& bundle_ids);
