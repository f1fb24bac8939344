#pragma once
// The default bitrate of a screen-share or recording stream of one size.
// The outgoing screen-share stream answers its getDefaultBitRate with it; the
// capture-parameter detector prices every candidate with it.

#include <cstdint>

#include "VRLKit/Video/OXVideoSize.h"

// Bits per second for `size`; the frame rate does not change the answer.
int32_t ScreenShareDefaultBitRate(const OXVideoSize& size, int frame_rate);
