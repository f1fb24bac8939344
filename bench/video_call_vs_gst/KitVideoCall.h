#pragma once
// The kits' two-process video call (video_call_kit A sends, B views) over the
// test relay, with the test service's impairment proxy in front of A.

#include <string>

#include "bench/video_call_vs_gst/VideoCallFigures.h"

namespace videobench {

CallFigures runKitCall(const std::string& kitPath, const CallSettings& s);

}  // namespace videobench
