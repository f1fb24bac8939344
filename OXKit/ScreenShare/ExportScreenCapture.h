#pragma once
// Screen captures for live push, made and steered through the plain capture
// type so that their owner needs nothing of the screen capture's own.

#include <memory>
#include <string>

class VRLVideoCapture;

namespace Corbalith {
// A new screen capture of client type 3 with the native screen capturer.
std::shared_ptr<VRLVideoCapture> createVideCaptrue();
// Each is false for an empty pointer (logged) and for a capture that is not
// a screen capture.
bool setRecordWndTitle(const std::shared_ptr<VRLVideoCapture>& capture, const std::string& title);
bool setRecordWndHwnd(const std::shared_ptr<VRLVideoCapture>& capture, long window);
bool SelectWindow(const std::shared_ptr<VRLVideoCapture>& capture, long window);
bool SelectScreen(const std::shared_ptr<VRLVideoCapture>& capture, long screen);
}  // namespace Corbalith
