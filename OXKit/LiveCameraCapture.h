#pragma once
// A camera capture of its own for a camera push while the call's camera is
// off, as the capture port the push manager drives. It follows no screen or
// window.

#include <memory>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"
#include "VRLKit/Video/VRLVideoCapture.h"

class LiveCameraCapture final : public RecorderCapturePort {
public:
    explicit LiveCameraCapture(std::shared_ptr<VRLVideoCapture> capture) : capture_(std::move(capture)) {}

    void setOutputHWSurface(bool hardware) override { capture_->setOutputHWSurface(hardware); }
    void setWindowTitle(const std::string&) override {}
    bool setCaptureFrameRate(int fps) override { return capture_->setCaptureFrameRate(fps); }
    int getCaptureFrameRate() override { return capture_->getCaptureFrameRate(); }
    bool CaptureSessionCreate() override { return capture_->CaptureSessionCreate(); }
    bool CaptureSessionStart() override { return capture_->CaptureSessionStart(); }
    void CaptureSessionStop() override { capture_->CaptureSessionStop(); }
    void CaptureSessionDestroy() override { capture_->CaptureSessionDestroy(); }
    void setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> delegate) override {
        capture_->setDelegate(std::move(delegate));
    }
    OXVideoSize getCaptureVideoSize() override { return capture_->getCaptureVideoSize(); }
    void setCaptureVideoSize(OXVideoSize size) override { capture_->setCaptureVideoSize(size); }
    bool capturesWindow() override { return false; }
    bool SelectWindow(long) override { return false; }
    bool SelectScreen(long) override { return false; }

private:
    std::shared_ptr<VRLVideoCapture> capture_;
};
