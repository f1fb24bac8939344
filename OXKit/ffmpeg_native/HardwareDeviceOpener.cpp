#include "OXKit/ffmpeg_native/HardwareDeviceOpener.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include "VRLSdwan/platform/linux/XServerCheck.h"

namespace {

constexpr char kRenderNodePrefix[] = "renderD";
constexpr size_t kRenderNodePrefixLength = sizeof(kRenderNodePrefix) - 1;
// FFmpeg's VA-API device option that picks how it reaches the driver.
constexpr char kConnectionType[] = "connection_type";
constexpr char kConnectionDrm[] = "drm";
constexpr char kConnectionX11[] = "x11";
// QSV's option naming the device of the VA-API device it stands on.
constexpr char kQsvChildDevice[] = "child_device";

struct DictionaryFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using Dictionary = std::unique_ptr<AVDictionary, DictionaryFree>;

Dictionary option(const char* key, const std::string& value) {
    AVDictionary* d = nullptr;
    av_dict_set(&d, key, value.c_str(), 0);
    return Dictionary(d);
}

// Whether the device opens; it is closed again at once.
bool creates(AVHWDeviceType type, const char* device, const Dictionary& options) {
    AVBufferRef* made = nullptr;
    // FFmpeg logs each failed attempt as an error; a missing device is no
    // error here.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    const bool opens = av_hwdevice_ctx_create(&made, type, device, options.get(), 0) >= 0;
    av_log_set_level(level);
    av_buffer_unref(&made);
    return opens;
}

bool isRenderNodeName(const std::string& name) {
    return name.size() > kRenderNodePrefixLength && name.compare(0, kRenderNodePrefixLength, kRenderNodePrefix) == 0 &&
           std::all_of(name.begin() + kRenderNodePrefixLength, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// FFmpeg is named the display just checked, so that it opens no other.
bool opensOnDisplay(int deviceType, const std::string& display) {
    const auto type = static_cast<AVHWDeviceType>(deviceType);
    if (type == AV_HWDEVICE_TYPE_VAAPI) return creates(type, display.c_str(), option(kConnectionType, kConnectionX11));
    if (type == AV_HWDEVICE_TYPE_QSV) return creates(type, nullptr, option(kQsvChildDevice, display));
    return creates(type, display.c_str(), nullptr);
}

}  // namespace

HardwareDeviceOpener::HardwareDeviceOpener(const std::string& driDirectory, std::string display)
    : HardwareDeviceOpener(driDirectory, std::move(display), &opensOnDisplay) {}

HardwareDeviceOpener::HardwareDeviceOpener(const std::string& driDirectory, std::string display,
                                           OpensOnDisplay opensOnDisplay)
    : renderNodes_(renderNodesIn(driDirectory)),
      display_(std::move(display)),
      opensOnDisplay_(std::move(opensOnDisplay)) {}

std::vector<std::string> HardwareDeviceOpener::renderNodesIn(const std::string& driDirectory) {
    std::vector<std::pair<unsigned long, std::string>> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(driDirectory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isRenderNodeName(name))
            found.emplace_back(std::strtoul(name.c_str() + kRenderNodePrefixLength, nullptr, 10), it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& f : found) nodes.push_back(std::move(f.second));
    return nodes;
}

HardwareDeviceOpener::Outcome HardwareDeviceOpener::ask(int deviceType) {
    const auto type = static_cast<AVHWDeviceType>(deviceType);
    const bool overVaApi = type == AV_HWDEVICE_TYPE_VAAPI || type == AV_HWDEVICE_TYPE_QSV;
    if (overVaApi && !renderNodes_.empty()) {
        // Only the node is tried: a node that does not open is never taken
        // for a display name.
        for (const std::string& node : renderNodes_) {
            const bool opens = type == AV_HWDEVICE_TYPE_VAAPI
                                   ? creates(type, node.c_str(), option(kConnectionType, kConnectionDrm))
                                   : creates(type, nullptr, option(kQsvChildDevice, node));
            if (opens) return Outcome::kOpens;
        }
        return Outcome::kDoesNotOpen;
    }
    if (overVaApi || type == AV_HWDEVICE_TYPE_VDPAU) return askOnDisplay(deviceType);
    return creates(type, nullptr, nullptr) ? Outcome::kOpens : Outcome::kDoesNotOpen;
}

HardwareDeviceOpener::Outcome HardwareDeviceOpener::askOnDisplay(int deviceType) {
    // Without a display name Xlib fails at once; FFmpeg is not asked, as it
    // would read $DISPLAY again itself, unchecked.
    if (display_.empty()) return Outcome::kDoesNotOpen;
    vrl::platform::XServerCheck check(display_);
    if (check.silent()) {
        whySilent_ = check.whySilent();
        return Outcome::kDisplaySilent;
    }
    bool opens = opensOnDisplay_(deviceType, display_);
    if (!opens && check.held()) {
        // The check may have taken the server's last place, and FFmpeg's
        // connect was refused for it. A second check tells: refused for the
        // client limit, the server is full and has clients besides the
        // check, so letting the check go ends nothing, and its place goes to
        // FFmpeg's connect. Otherwise the device itself does not open.
        const vrl::platform::XServerCheck another(display_);
        if (another.refusedAtClientLimit()) {
            check.release();
            opens = opensOnDisplay_(deviceType, display_);
        }
    }
    // The check's connection goes only now, after FFmpeg's own is closed.
    return opens ? Outcome::kOpens : Outcome::kDoesNotOpen;
}
