#pragma once
// A GStreamer RTP H.264 pair, two gst-launch-1.0 processes: the sender
// encodes the call's pattern (fed on its standard input at the call's frame
// rate) with x264 in its low-latency tuning and sends RTP through the test
// service's impairment proxy; the receiver depacketizes, decodes and writes
// the raw pictures on its standard output, where they are counted as shown.

#include <string>

#include "bench/video_call_vs_gst/VideoCallFigures.h"

namespace videobench {

// The GStreamer elements the pair needs that are missing here ("" when all
// are installed).
std::string missingGstElements();

CallFigures runGstCall(const CallSettings& s);

}  // namespace videobench
