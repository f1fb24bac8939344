#pragma once
// A camera capture of its own for a camera push while the call's camera is
// off, as the capture port the push manager drives. It follows no screen or
// window.

#include <memory>
#include <string>

#include "OXKit/assembly/ForwardingCapturePort.h"
#include "VRLKit/Video/VRLVideoCapture.h"

class LiveCameraCapture final : public ForwardingCapturePort<VRLVideoCapture> {
public:
    explicit LiveCameraCapture(std::shared_ptr<VRLVideoCapture> capture) : ForwardingCapturePort(std::move(capture)) {}

    void setWindowTitle(const std::string&) override {}
    bool capturesWindow() override { return false; }
    bool SelectWindow(long) override { return false; }
    bool SelectScreen(long) override { return false; }
};
