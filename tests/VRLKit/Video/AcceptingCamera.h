#pragma once
// A camera's platform part that accepts every setting and starts at once;
// whoever uses it feeds the engine's frames itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"

class AcceptingCamera : public VRLVideoCaptureNativeImpl {
public:
    using VRLVideoCaptureNativeImpl::VRLVideoCaptureNativeImpl;
    std::vector<int32_t> getSupportedFrameRate() const override { return {30, 24, 15}; }
    bool setCaptureFrameRate(int r) override {
        rate = r;
        return true;
    }
    int getCaptureFrameRate() override { return rate; }
    bool setWanttedFrameRate(int) override { return true; }
    bool setCaptureVideoSize(OXVideoSize) override { return true; }
    bool createCaptureSession(const std::function<void()>& done) override {
        session_ = this;
        return VRLVideoCaptureNativeImpl::createCaptureSession(done);
    }
    bool startCaptureSession() override { return true; }

    // The engine's capture factory.
    static void* create(VRLVideoCapture* owner) { return new AcceptingCamera(owner); }

    std::atomic<int> rate{30};
};
