#pragma once
// A GStreamer RTP H.264 pair inside this process: the sender is handed the
// call's pattern as whole frames made beforehand (appsrc), encodes them with
// x264 in its low-latency tuning and sends RTP through the test service's
// impairment proxy; the receiver depacketizes and decodes, and its pictures
// (appsink) are counted as shown.

#include <string>

#include "bench/video_call_vs_gst/VideoCallFigures.h"

namespace videobench {

// The GStreamer elements the pair needs that are missing here ("" when all
// are installed).
std::string missingGstElements();

// The pair at `kbps` (the sender's x264 bitrate).
CallFigures runGstCall(const CallSettings& s, int kbps);

}  // namespace videobench
