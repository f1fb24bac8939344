#pragma once
// Cameras through FFmpeg's v4l2 input: a camera's device name is its device
// node. Only names under /dev that name a video device are opened, so a
// camera name of any other text cannot point the input elsewhere.

#include "OXKit/ffmpeg_native/FFmpegCameraCatalog.h"

class V4l2CameraInput : public FFmpegCameraInput {
public:
    bool describe(const FFmpegCameraInfo& camera, const std::map<std::string, std::string>& attempt,
                  FFmpegInputPlan& plan) override;
    // Whether `path` is a video device node path this input opens.
    static bool isDeviceNodePath(const std::string& path);
};
