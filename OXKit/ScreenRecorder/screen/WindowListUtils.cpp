/*
 * Answers questions about windows and applications by asking the installed WindowListSource and
 * turning its reply into plain values. The visitor form of GetWindowList does the filtering, and
 * the Source form and FindWindow build on it. Lookups by id go through the local Describe, while
 * the overloads taking a WindowDescription read a reply already in hand. A missing source or a
 * vanished window shows up as false, 0, an empty value or another fixed default, so callers need
 * no separate error path.
 */
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include <libyuv.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

// Stands for an unknown layer, since 0 would pass for an ordinary window.
constexpr int kNoLayer = -1;
// The longest executable path read from /proc.
constexpr size_t kProcessPathMax = 4096;

// Only an exact match with one display's bounds counts; a window stretched over two displays, or
// one point short of one, does not.
bool CoversADisplay(const DesktopConfiguration& config, const WindowDescription& w) {
    if (!w.has_bounds) return false;
    for (const auto& d : config.displays)
        if (d.bounds.equals(w.bounds)) return true;
    return false;
}

bool Describe(uint32_t id, WindowDescription* out) {
    if (id == 0) return false;
    // The local shared_ptr keeps the source alive during the call, even if Set installs another
    // one meanwhile.
    auto source = WindowListSource::Get();
    return source && source->Describe(id, out);
}

}  // namespace

bool GetWindowList(const WindowVisitor& visitor, bool visible_only, bool layer0_only) {
    if (!visitor) return false;
    auto source = WindowListSource::Get();
    std::vector<WindowDescription> list;
    if (!source || !source->List(&list)) return false;
    // Read once per walk, so that every window is compared with the same display layout.
    const DesktopConfiguration config = DesktopConfiguration::Get();
    for (const WindowDescription& w : list) {
        if (w.id == 0 || !w.has_layer) continue;
        if (layer0_only && w.layer != 0) continue;
        const bool shown = w.on_screen || CoversADisplay(config, w);
        // A minimised window with a name passes when visible_only is false; without a name it is
        // dropped under either setting, unless it covers a display.
        if ((visible_only || !w.has_name) && !shown) continue;
        // A visitor that stops early has still had a list to walk, so the result stays true.
        if (!visitor(w)) break;
    }
    return true;
}

bool GetWindowList(std::vector<Source>* windows, bool visible_only, bool layer0_only) {
    if (!windows) return false;
    // Placeholders are marked as such; a pid maps to the index of its
    // placeholder, or to none once a titled window of it was listed.
    struct Entry {
        Source source;
        bool placeholder;
    };
    // Being below every index, it is also left alone by the shifting loop further down.
    constexpr long kNone = -1;
    std::vector<Entry> work;
    std::map<int, long> pid_place;
    // Untitled windows are represented by their owner's name until a titled one turns up. Say pid
    // 7 first shows an untitled window: its placeholder goes to index 0 and pid_place[7] becomes
    // 0. A window titled "notes" is then appended at index 1, the entry at 0 is erased, "notes"
    // moves to 0 and pid_place[7] becomes kNone, so further untitled windows of pid 7 add nothing.
    const bool ok = GetWindowList(
        [&](const WindowDescription& w) {
            if (w.id == 0) return true;
            const std::string title = w.has_name ? w.name : std::string();
            if (!title.empty()) {
                work.push_back({Source{static_cast<long>(w.id), title}, false});
                auto it = pid_place.find(w.owner_pid);
                if (it != pid_place.end() && it->second != kNone) {
                    work.erase(work.begin() + it->second);
                    // Later placeholders move up by one.
                    for (auto& p : pid_place)
                        if (p.second > it->second) --p.second;
                    // Must come after the loop, which still compares against the erased index.
                    it->second = kNone;
                }
                return true;
            }
            if (!w.owner_name.empty() && pid_place.find(w.owner_pid) == pid_place.end()) {
                pid_place[w.owner_pid] = static_cast<long>(work.size());
                work.push_back({Source{static_cast<long>(w.id), w.owner_name}, true});
            }
            return true;
        },
        visible_only, layer0_only);
    // Nothing has been written to the caller's vector yet, so a failure leaves it as it was.
    if (!ok) return false;
    windows->reserve(windows->size() + work.size());
    for (auto& e : work) windows->push_back(std::move(e.source));
    return true;
}

// Searches only visible windows on layer 0, and a placeholder's owner name matches like a title.
// Pass an empty vector: matches are appended, and the result tells whether it holds anything at
// the end.
bool FindWindow(const std::string& title, std::vector<long>& ids) {
    std::vector<Source> list;
    if (!GetWindowList(&list, true, true)) return false;
    for (const Source& s : list)
        if (s.title == title) ids.push_back(s.id);
    return !ids.empty();
}

// The description lives only for the duration of the callback; copy what is needed later and do
// not keep the reference.
bool GetWindowRef(uint32_t id, const std::function<void(const WindowDescription&)>& fn) {
    if (!fn) return false;
    WindowDescription w;
    if (!Describe(id, &w)) return false;
    fn(w);
    return true;
}

bool IsWindowValid(uint32_t id) {
    WindowDescription w;
    return Describe(id, &w);
}

bool IsWindowOnScreen(const WindowDescription& w) { return w.on_screen; }
bool IsWindowFullScreen(const DesktopConfiguration& config, const WindowDescription& w) {
    return CoversADisplay(config, w);
}
int GetWindowLayer(const WindowDescription& w) { return w.has_layer ? w.layer : kNoLayer; }
std::string GetWindowTitle(const WindowDescription& w) { return w.has_name ? w.name : std::string(); }
std::string GetWindowOwnerName(const WindowDescription& w) { return w.owner_name; }
int GetWindowOwnerPid(const WindowDescription& w) { return w.owner_pid; }
DesktopRect GetWindowBounds(const WindowDescription& w) { return w.has_bounds ? w.bounds : DesktopRect(); }
uint32_t GetWindowId(const WindowDescription& w) { return w.id; }

// Each overload by id makes its own query, so two in a row may describe different moments. To read
// several properties that belong together, fetch one description through GetWindowRef and use the
// other overloads on it.
bool IsWindowOnScreen(uint32_t id) {
    WindowDescription w;
    return Describe(id, &w) && IsWindowOnScreen(w);
}
bool IsWindowFullScreen(const DesktopConfiguration& config, uint32_t id) {
    WindowDescription w;
    return Describe(id, &w) && IsWindowFullScreen(config, w);
}
int GetWindowLayer(uint32_t id) {
    WindowDescription w;
    return Describe(id, &w) ? GetWindowLayer(w) : kNoLayer;
}
std::string GetWindowTitle(uint32_t id) {
    WindowDescription w;
    return Describe(id, &w) ? GetWindowTitle(w) : std::string();
}
std::string GetWindowOwnerName(uint32_t id) {
    WindowDescription w;
    return Describe(id, &w) ? GetWindowOwnerName(w) : std::string();
}
int GetWindowOwnerPid(uint32_t id) {
    WindowDescription w;
    return Describe(id, &w) ? GetWindowOwnerPid(w) : 0;
}
DesktopRect GetWindowBounds(uint32_t id) {
    WindowDescription w;
    return Describe(id, &w) ? GetWindowBounds(w) : DesktopRect();
}

float GetWindowScaleFactor(uint32_t id, const DesktopSize& image_size) {
    WindowDescription w;
    if (!Describe(id, &w) || !w.has_bounds) return 1.0f;
    const DesktopRect& b = w.bounds;
    if (b.width() <= 0 || b.height() <= 0 || image_size.width() <= 0 || image_size.height() <= 0) return 1.0f;
    const float sx = static_cast<float>(image_size.width()) / static_cast<float>(b.width());
    const float sy = static_cast<float>(image_size.height()) / static_cast<float>(b.height());
    // The tolerance is relative and covers float rounding only; an image side that is a pixel off
    // already counts as disagreement.
    if (sx > 0 && std::fabs(sx - sy) <= std::max(sx, sy) * FLT_EPSILON) return sx;
    return 1.0f;
}

// The position is in points, like the display bounds. The first display containing it decides, and
// a position off every display gives 1.0.
float GetScaleFactorAtPosition(const DesktopConfiguration& config, const DesktopVector& position) {
    for (const auto& d : config.displays)
        if (d.bounds.Contains(position)) return d.dip_to_pixel_scale;
    return 1.0f;
}

// An off-screen window, such as a minimised one, still qualifies if it has a title or a non-empty
// area. An id that cannot be described has neither, so it ends in the warning.
bool CheckWindow(uint32_t id) {
    if (id == 0) return false;
    WindowDescription w;
    const bool described = Describe(id, &w);
    if (described && w.on_screen) return true;
    const std::string title = described ? GetWindowTitle(w) : std::string();
    const DesktopRect bounds = described ? GetWindowBounds(w) : DesktopRect();
    if (!title.empty() || (bounds.width() > 0 && bounds.height() > 0)) return true;
    VRL_LOGW("maybe invalid window - window id: %d, on screen: %d, title: %s, bound: %s", static_cast<int>(id), 0,
             VRLLogText::escape(title).c_str(), bounds.to_string().c_str());
    return false;
}

// A window that is gone is still logged, with pid 0, default bounds and an empty title.
void LogWindowDetailInfo(const char* tag, uint32_t id) {
    WindowDescription w;
    const bool described = Describe(id, &w);
    VRL_LOGI("[%s] window: %d, pid: %d, bounds: %s, title: %s, on screen: %d", tag ? tag : "", static_cast<int>(id),
             described ? w.owner_pid : 0, (described ? GetWindowBounds(w) : DesktopRect()).to_string().c_str(),
             VRLLogText::escape(described ? GetWindowTitle(w) : std::string()).c_str(), described && w.on_screen ? 1 : 0);
}

// Rounds outward so that no partly covered pixel is lost. The far corner is scaled as a point, not
// as a rounded width: x 3 and width 5 at scale 1.5 give left floor(4.5) = 4 and right ceil(12) =
// 12.
DesktopRect ScaleAndRoundRect(double x, double y, double width, double height, float scale) {
    const double s = scale;
    return DesktopRect::MakeLTRB(static_cast<int32_t>(std::floor(x * s)), static_cast<int32_t>(std::floor(y * s)),
                                 static_cast<int32_t>(std::ceil((x + width) * s)),
                                 static_cast<int32_t>(std::ceil((y + height) * s)));
}

// A 200x100 window at (100, 100) grows to 280x180 at (60, 60), which at scale 2 spans (120, 120)
// to (680, 480). The result is not clipped: near the top or left edge of the desktop it goes
// negative, and CopyRect ignores such a rectangle.
DesktopRect GetExcludedWindowPixelBounds(uint32_t id, float scale) {
    // A window that is gone has nothing left to paint over.
    WindowDescription w;
    if (!Describe(id, &w) || !w.has_bounds) return DesktopRect();
    const DesktopRect& b = w.bounds;
    return ScaleAndRoundRect(static_cast<double>(b.left()) - kExcludedWindowMargin,
                             static_cast<double>(b.top()) - kExcludedWindowMargin,
                             static_cast<double>(b.width()) + 2 * kExcludedWindowMargin,
                             static_cast<double>(b.height()) + 2 * kExcludedWindowMargin, scale);
}

// Yields one enclosing box, so the space between windows that lie apart is included.
DesktopRect GetExcludedWindowPixelBounds(const std::vector<uint32_t>& ids, float scale) {
    DesktopRect all;
    for (uint32_t id : ids) all.UnionWith(GetExcludedWindowPixelBounds(id, scale));
    return all;
}

// Pixels must be 4 bytes wide, as ARGBCopy assumes; bytes_per_pixel only places the start, e.g. 2
// * 400 + 4 * 10 = 840 for a rectangle at (10, 2) with stride 400. The right and bottom edges are
// not checked, so the caller must clip the rectangle to both buffers.
void CopyRect(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int bytes_per_pixel,
              const DesktopRect& rect) {
    if (!src || !dst || rect.is_empty() || rect.left() < 0 || rect.top() < 0) return;
    const size_t src_off = static_cast<size_t>(src_stride) * rect.top() + static_cast<size_t>(bytes_per_pixel) * rect.left();
    const size_t dst_off = static_cast<size_t>(dst_stride) * rect.top() + static_cast<size_t>(bytes_per_pixel) * rect.left();
    libyuv::ARGBCopy(src + src_off, src_stride, dst + dst_off, dst_stride, rect.width(), rect.height());
}

int GetCurrentPid() { return static_cast<int>(getpid()); }

std::string GetProcessPath(int pid) {
    if (pid <= 0) return std::string();
    char buffer[kProcessPathMax];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminating zero, so the string is built from the returned length. It
    // fails when the process is gone or its link may not be read, and a path beyond the buffer is
    // cut off.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

int GetFrontmostAppPid() {
    auto source = WindowListSource::Get();
    WindowListSource::App app;
    return source && source->Frontmost(&app) ? app.pid : 0;
}

// Gives the source's identifier for the application, not a window title.
std::string GetFrontmostAppName() {
    auto source = WindowListSource::Get();
    WindowListSource::App app;
    return source && source->Frontmost(&app) ? app.identifier : std::string();
}

// An application known only in part returns false, yet both outputs have been overwritten by then;
// use them only on true.
bool GetFrontmostAppInfo(int& pid, std::string& bundle_id) {
    auto source = WindowListSource::Get();
    WindowListSource::App app;
    if (!source || !source->Frontmost(&app)) return false;
    pid = app.pid;
    bundle_id = app.identifier;
    return pid != 0 && !bundle_id.empty();
}

bool GetRunningApplicationInfos(std::vector<int>& pids, std::vector<std::string>& bundle_ids) {
    auto source = WindowListSource::Get();
    std::vector<WindowListSource::App> apps;
    if (!source || !source->Running(&apps)) return false;
    for (const auto& app : apps) {
        // Half-known applications are skipped whole, so that pids[i] and bundle_ids[i] keep
        // describing the same one. This holds only if both vectors come in with equal length, as
        // entries are appended.
        if (app.pid == 0 || app.identifier.empty()) continue;
        pids.push_back(app.pid);
        bundle_ids.push_back(app.identifier);
    }
    return !pids.empty();
}
