#pragma once
// Hands out the process's one FFmpeg screen capturer: made with its first
// user's source, destroyed when the last user releases it. A capturer that
// could not be made is not kept, so the next user tries again.

#include <memory>

#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCaptureFFmpeg.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ScreenCaptureManagerPosix {
public:
    static std::shared_ptr<ScreenCaptureFFmpeg> Get(std::unique_ptr<ScreenSourcePosix>& source);
    static void Release(std::shared_ptr<ScreenCaptureFFmpeg>& capturer, std::unique_ptr<ScreenSourcePosix>& source);

private:
    static vrl::Mutex mutex_;
    static std::shared_ptr<ScreenCaptureFFmpeg> screen_capturer_ VRL_GUARDED_BY(mutex_);
};
