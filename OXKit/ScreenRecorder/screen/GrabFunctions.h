#pragma once
// One-shot grabs of a window, a screen or a rectangle of a grabbed image.
// Each grab builds its own native capturer for the call and destroys it
// before returning; no capture thread is started.
//
// The platform image is a 32-bit BGRA frame that owns its pixels, so it
// stays valid after the grabbed image is gone. Files are written only at
// the path given: a final symbolic link is not followed.

#include <cstdint>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"

using OXPlatformImage = std::shared_ptr<BasicDesktopFrame>;

// A BGRA image of the window or the screen at the source's own size; empty
// on failure.
std::shared_ptr<OXVideoImageBuffer> GrabImage(bool is_window, int64_t id);
std::shared_ptr<OXVideoImageBuffer> ScreenShot(int64_t screen);
OXPlatformImage GrabNativeImage(bool is_window, int64_t id);
// JPEG when the extension is "jpg" in any case, PNG otherwise.
bool GrabImageToFile(const std::string& path, bool is_window, int64_t id);
// A copy of the rectangle of a BGRA image; none when the rectangle is empty
// or reaches outside the image.
OXPlatformImage GrabRegion(const std::shared_ptr<OXVideoImageBuffer>& image, int x, int y, int width, int height);
// The same rectangle written to the path; true only when it was written.
bool GrabRegion(const std::string& path, const std::shared_ptr<OXVideoImageBuffer>& image, int x, int y, int width,
                int height);
