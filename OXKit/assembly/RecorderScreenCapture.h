#pragma once
// The recorder's capture port over one screen capture: the recorder drives
// the capture through it, and the capture-parameter detector runs over the
// capture it wraps.

#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"

class VRLScreenCapture;

class RecorderScreenCapture : public RecorderCapturePort {
public:
    explicit RecorderScreenCapture(std::shared_ptr<VRLScreenCapture> capture);
    // A screen capture of client type 2 (local recording) with the native
    // screen capturer.
    static std::shared_ptr<RecorderScreenCapture> forRecording();

    std::vector<RecorderCaptureParameter> detectParameters() override;
    void setOutputHWSurface(bool hardware) override;
    void setWindowTitle(const std::string& title) override;
    bool setCaptureFrameRate(int fps) override;
    int getCaptureFrameRate() override;
    bool CaptureSessionCreate() override;
    bool CaptureSessionStart() override;
    void CaptureSessionStop() override;
    void CaptureSessionDestroy() override;
    void setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> delegate) override;
    OXVideoSize getCaptureVideoSize() override;
    void setCaptureVideoSize(OXVideoSize size) override;
    bool capturesWindow() override;
    bool SelectWindow(long window) override;
    bool SelectScreen(long screen) override;

    const std::shared_ptr<VRLScreenCapture>& capture() const { return capture_; }

private:
    const std::shared_ptr<VRLScreenCapture> capture_;
};
