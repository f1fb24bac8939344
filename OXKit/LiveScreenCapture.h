#pragma once
// The screen or window capture of a live push (client type 3) as the
// capture port the push manager drives.

#include <memory>

#include "OXKit/ScreenRecorder/VRLScreenCapture.h"
#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"

class LiveScreenCapture final : public RecorderCapturePort {
public:
    // A capture of the primary screen over the platform's screen grabber;
    // null when none can be made.
    static std::shared_ptr<LiveScreenCapture> make();
    explicit LiveScreenCapture(std::shared_ptr<VRLScreenCapture> capture) : capture_(std::move(capture)) {}

    void setOutputHWSurface(bool hardware) override { capture_->setOutputHWSurface(hardware); }
    void setWindowTitle(const std::string& title) override { capture_->setWindowTitle(title); }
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
    bool capturesWindow() override;
    bool SelectWindow(long window) override { return capture_->SelectWindow(window); }
    bool SelectScreen(long screen) override { return capture_->SelectScreen(screen); }

private:
    std::shared_ptr<VRLScreenCapture> capture_;
};
