/*
 * Declares the pluggable side of video capture: two listener interfaces and a base class with a
 * harmless answer for each operation. Control runs from the owning capture into this object
 * through the virtual calls, and samples come back through VRLVideoCaptureInternalDelegate
 * together with an untyped platform sample. VRLVideoCaptureDelegate is the outward form, where a
 * frame context takes the place of that sample. Selecting a device, starting, or changing a
 * setting answers false by default, so callers have to check the result.
 */
#pragma once
// The platform part of a capture, made by the factory the second library
// installs. This base does nothing, so a kit without a camera back-end still
// runs; platform parts override what they support and report samples through
// their owner's VRLVideoCaptureInternalDelegate operations.

#include <functional>
#include <memory>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceId.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"

using VRLVideoCameraPosition = int32_t;
using VRLVideoOrientation = int32_t;

class VRLVideoCaptureInternalDelegate {
public:
    virtual void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer> image, void* sample) = 0;
    virtual void onDidDropSample(std::shared_ptr<OXVideoImageBuffer> image, void* sample) = 0;
    virtual ~VRLVideoCaptureInternalDelegate() = default;
};

class VRLVideoCaptureDelegate {
public:
    virtual void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                       std::shared_ptr<VRLVideoFrameContext> context) = 0;
    virtual ~VRLVideoCaptureDelegate() = default;
};

class VRLVideoCapture;

class VRLVideoCaptureNativeImpl {
public:
    static constexpr int kDefaultFrameRate = 30;

    // The owner is held as a bare pointer and is not checked, so it has to stay alive for as long
    // as a platform part reports through it.
    explicit VRLVideoCaptureNativeImpl(VRLVideoCapture* owner) : owner_(owner) {}
    VRLVideoCaptureNativeImpl(const VRLVideoCaptureNativeImpl&) = delete;
    VRLVideoCaptureNativeImpl& operator=(const VRLVideoCaptureNativeImpl&) = delete;

    virtual bool selectDevice(VRLVideoCameraPosition) { return false; }
    virtual bool selectDevice(const VRLDeviceId&) { return false; }
    virtual std::vector<OXVideoSize> getDeviceOutputSizeList() const { return {}; }
    virtual std::vector<int32_t> getSupportedFrameRate() const { return {}; }
    virtual VRLVideoCameraPosition getCameraPosition() const { return 0; }
    // Hands the request back unchanged: asking for 1280x720 yields 1280x720, even though
    // getDeviceOutputSizeList is empty here.
    virtual OXVideoSize autoSelectSizeForDevice(OXVideoSize size) { return size; }
    virtual void* getNativeDevice() { return nullptr; }
    virtual void setBindingView(void*) {}
    // Completes at once: done runs on the caller's thread before the return, so the caller must
    // not hold a lock that done needs. session_ stays null here, so isCaptureSessionCreated still
    // answers false after this success.
    virtual bool createCaptureSession(const std::function<void()>& done) {
        if (done) done();
        return true;
    }
    virtual bool isCaptureSessionCreated() const { return session_ != nullptr; }
    virtual void* getNativeCaptureSession() const { return session_; }
    virtual bool startCaptureSession() { return false; }
    virtual void stopCaptureSession() {}
    virtual bool isRunning() const { return false; }
    virtual void destroyCaptureSession() { session_ = nullptr; }
    virtual bool setCaptureVideoSize(OXVideoSize) { return false; }
    virtual bool setCameraPosition(VRLVideoCameraPosition) { return false; }
    virtual bool setCaptureFrameRate(int) { return false; }
    virtual int getCaptureFrameRate() { return kDefaultFrameRate; }
    virtual std::vector<VRLDeviceId> getCameraList() { return {}; }
    virtual VRLDeviceId getSelectedCamera() { return {}; }
    virtual OXPixelFormat getLastOutputPixelFormat() const { return OX_PIX_FMT_NONE; }
    virtual void setActualNeedCaptureData(bool) {}
    virtual void setOutputHWSurface(bool) {}
    virtual bool setWanttedFrameRate(int) { return false; }
    // Clears the pointers but releases nothing. A derived destructor runs earlier and still sees
    // session_, so a platform part has to free its session there or in its own
    // destroyCaptureSession.
    virtual ~VRLVideoCaptureNativeImpl() {
        owner_ = nullptr;
        session_ = nullptr;
    }

protected:
    VRLVideoCapture* owner_;
    void* session_ = nullptr;  // the platform's capture session, null while none
};
