#pragma once
// The screen or window capture of a live push (client type 3) as the
// capture port the push manager drives.

#include <memory>
#include <string>

#include "OXKit/assembly/ForwardingCapturePort.h"
#include "OXKit/ScreenShare/VRLScreenCapture.h"

class LiveScreenCapture final : public ForwardingCapturePort<VRLScreenCapture> {
public:
    // A capture of the primary screen over the platform's screen grabber;
    // null when none can be made.
    static std::shared_ptr<LiveScreenCapture> make();
    explicit LiveScreenCapture(std::shared_ptr<VRLScreenCapture> capture) : ForwardingCapturePort(std::move(capture)) {}

    void setWindowTitle(const std::string& title) override { capture_->setWindowTitle(title); }
    bool capturesWindow() override;
    bool SelectWindow(long window) override { return capture_->SelectWindow(window); }
    bool SelectScreen(long screen) override { return capture_->SelectScreen(screen); }
};
