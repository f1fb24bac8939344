#pragma once
// A capture port over one kit video capture: the capture operations every
// live push drives go straight to the capture. What depends on the kind of
// capture (window title, window or screen choice) is left to the port that
// knows it.

#include <memory>
#include <utility>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"

template <typename Capture>
class ForwardingCapturePort : public RecorderCapturePort {
public:
    void setOutputHWSurface(bool hardware) override { capture_->setOutputHWSurface(hardware); }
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

protected:
    explicit ForwardingCapturePort(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}

    const std::shared_ptr<Capture> capture_;
};
