/*
 * Makes the screen capture of a live push, pointed at the primary screen when one is found, and
 * tells whether it is on a window.
 */
#include "OXKit/assembly/LiveScreenCapture.h"

#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"

std::shared_ptr<LiveScreenCapture> LiveScreenCapture::make() {
    auto capture = VRLScreenCapture::init(FFMpegScreenCaptureImplFactory, ScreenCaptureImpl::kLivePush);
    if (!capture) return nullptr;
    long primary = 0;
    // Without a primary screen the capture is still returned, with no screen chosen here.
    if (GetPrimaryScreen(primary)) capture->SelectScreen(primary);
    return std::make_shared<LiveScreenCapture>(std::move(capture));
}

bool LiveScreenCapture::capturesWindow() {
    bool window = false;
    // A failed GetMode reads as no window.
    return capture_->GetMode(window) && window;
}
