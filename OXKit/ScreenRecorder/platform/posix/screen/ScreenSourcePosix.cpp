/*
 * Turns one decoded frame into an image of this user's size and format. Process checks the frame,
 * fits the converter to the frame's real size and format, then lets the converter do the work.
 */
#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenSourcePosix.h"

extern "C" {
#include <libavutil/frame.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

bool ScreenSourcePosix::Process(AVFrame* frame, std::shared_ptr<FFMpegVideoImageBuffer>& out) {
    if (!frame) return false;
    if (frame->width < 1 || frame->height < 1) {
        VRL_LOGE("invalid frame size - %dx%d", frame->width, frame->height);
        return false;
    }
    const OXVideoSize size{frame->width, frame->height};
    if (size != origin_size_) {
        VRL_LOGW("invalid size - src size: %dx%d, origin size: %dx%d", size.width, size.height, origin_size_.width,
                 origin_size_.height);
    }
    // Called for each frame, so a source that changes size or format in mid-stream gets a new
    // set-up; the size warning above does not stop the frame.
    if (!processor_.ReInitialize(static_cast<OXPixelFormat>(frame->format), static_cast<OXPixelFormat>(pixel_format_),
                                 size, dest_size_)) {
        VRL_LOGE("ReInitialize failed - src size: %dx%d, dest size: %dx%d", size.width, size.height,
                 dest_size_.width, dest_size_.height);
        return false;
    }
    return processor_.Process(frame, out);
}
