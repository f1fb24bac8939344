/*
 * Creates a screen capture for live push and forwards window and screen choices to it through the
 * plain capture type. The setters share steer, which checks the pointer, casts it down, runs the
 * given step and returns that step's own result.
 */
#include "OXKit/ScreenShare/ExportScreenCapture.h"

#include <functional>

#include "OXKit/ScreenShare/VRLScreenCapture.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Runs `step` on the screen capture behind `capture` and logs its result as
// "<what> ret:<0|1>".
bool steer(const std::shared_ptr<VRLVideoCapture>& capture, const char* what,
           const std::function<bool(VRLScreenCapture&)>& step) {
    if (!capture) {
        VRL_LOGI("VRLScreenCapture is null");
        return false;
    }
    // The cast shares ownership, so the capture stays alive while the step runs. Another capture
    // type gives null here and fails without a log line.
    const auto screen = std::dynamic_pointer_cast<VRLScreenCapture>(capture);
    if (!screen) return false;
    const bool ok = step(*screen);
    VRL_LOGI("%s ret:%d", what, ok ? 1 : 0);
    return ok;
}

}  // namespace

namespace Corbalith {

std::shared_ptr<VRLVideoCapture> createVideCaptrue() {
    return VRLScreenCapture::init(FFMpegScreenCaptureImplFactory, ScreenCaptureImpl::kLivePush);
}

bool setRecordWndTitle(const std::shared_ptr<VRLVideoCapture>& capture, const std::string& title) {
    return steer(capture, "setWindowTitle", [&title](VRLScreenCapture& c) { return c.setWindowTitle(title); });
}

// Makes the same SelectWindow call as the function below; the logged name is what differs.
bool setRecordWndHwnd(const std::shared_ptr<VRLVideoCapture>& capture, long window) {
    return steer(capture, "setRecordWnd", [window](VRLScreenCapture& c) { return c.SelectWindow(window); });
}

bool SelectWindow(const std::shared_ptr<VRLVideoCapture>& capture, long window) {
    return steer(capture, "SelectWindow", [window](VRLScreenCapture& c) { return c.SelectWindow(window); });
}

bool SelectScreen(const std::shared_ptr<VRLVideoCapture>& capture, long screen) {
    return steer(capture, "SelectScreen", [screen](VRLScreenCapture& c) { return c.SelectScreen(screen); });
}

}  // namespace Corbalith
