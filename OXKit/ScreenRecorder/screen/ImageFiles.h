#pragma once
// Captured 32-bit pixels (blue, green, red, ignored byte) written as image
// files: JPEG when the path ends in ".jpg" in any case, PNG otherwise. An
// existing link or directory at the path is refused, so a picture cannot be
// sent through a link to somewhere else.

#include <cstdint>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "VRLKit/Video/OXVideoSize.h"

namespace image_files {

// An owning copy of the pixels scaled to dst_size (bilinear); null on bad
// arguments.
std::unique_ptr<BasicDesktopFrame> ScaleImage(const uint8_t* data, int stride, const DesktopSize& size,
                                              const DesktopSize& dst_size);
// True only when the whole file was written and closed.
bool SaveImage(const std::string& path, const uint8_t* data, int stride, const DesktopSize& size);
// Scales, then writes; false on bad arguments, nothing logged.
bool SaveScaledImage(const std::string& path, const OXVideoSize& dst_size, const OXVideoSize& src_size,
                     const uint8_t* data, int stride);

}  // namespace image_files
