#include "OXKit/ffmpeg_native/platform/linux/V4l2CameraInput.h"

#include <regex>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

bool V4l2CameraInput::isDeviceNodePath(const std::string& path) {
    // /dev/videoN or a stable link under /dev/v4l/by-id or by-path.
    static const std::regex node(R"(^/dev/video[0-9]{1,3}$|^/dev/v4l/by-(id|path)/[A-Za-z0-9._:+-]{1,200}$)");
    return std::regex_match(path, node);
}

bool V4l2CameraInput::describe(const FFmpegCameraInfo& camera, const std::map<std::string, std::string>& attempt,
                               FFmpegInputPlan& plan) {
    if (!isDeviceNodePath(camera.deviceName)) {
        VRL_LOGE("camera device name is not a video device node, refused");
        return false;
    }
    plan.format = "v4l2";
    plan.url = camera.deviceName;
    plan.nonBlocking = true;
    plan.options.clear();
    for (const auto& kv : attempt) {
        // The v4l2 input names the wanted pixel format "input_format".
        plan.options[kv.first == "pixel_format" ? "input_format" : kv.first] = kv.second;
    }
    return true;
}
