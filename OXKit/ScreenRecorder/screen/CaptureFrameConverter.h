#pragma once
// Turns a captured BGRA frame and the cursor into the image the session's
// owner wants: the cursor blended in, scaled with its aspect ratio into the
// target size (black margins), converted to I420 or kept as BGRA. It never
// writes into the captured frame, which other sessions may share; it stands
// in for the video processor family the session is built for.

#include <memory>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/MouseCursor.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"

class CaptureFrameConverter {
public:
    // Sets formats and sizes for the next merges; false for an output
    // format it cannot make or an empty size.
    bool ReInitialize(OXPixelFormat input, OXPixelFormat output, const OXVideoSize& capture_size,
                      const OXVideoSize& target_size);
    // `cursor_position` is relative to the desktop's top left (points);
    // a null cursor draws none. Null on failure.
    std::shared_ptr<OXVideoImageBuffer> Merge(const DesktopFrame& frame, const MouseCursor* cursor,
                                              const DesktopVector& cursor_position);

private:
    OXPixelFormat output_ = OX_PIX_FMT_YUV420P;
    OXVideoSize target_;
    std::vector<uint8_t> work_;     // the frame with the cursor
    std::vector<uint8_t> scaled_;   // letterboxed into the target size
};
