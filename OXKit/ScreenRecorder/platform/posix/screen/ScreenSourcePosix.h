#pragma once
// What one user wants from the shared FFmpeg screen capturer: the size and
// format of its images and its frame rate, with its own converter.

#include <memory>

#include "OXKit/ScreenRecorder/platform/posix/screen/VideoProcessorPosix.h"
#include "VRLKit/Video/OXVideoSize.h"

struct AVFrame;

class ScreenSourcePosix {
public:
    bool Initialize() { return true; }
    void UnInitialize() {}
    // Converts a decoded frame for this user.
    bool Process(AVFrame* frame, std::shared_ptr<FFMpegVideoImageBuffer>& out);

    OXVideoSize origin_size_;
    OXVideoSize dest_size_;
    int pixel_format_ = 0;
    // Below 1: every grab reads a fresh frame (a snapshot user).
    int fps_ = 0;
    VideoProcessorPosix processor_;
};
