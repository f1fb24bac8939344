/*
 * Feeds a live push with the images of the call's own camera, and makes a separate capture on
 * request. watchCallCamera wraps the push's delegate in a Frames adapter, swaps it into frames_
 * and registers it with the call manager, which then hands it the local images to forward. The
 * call manager, the device manager and the push's delegate are held weakly and locked at each use,
 * so any of them may go first.
 */
#include "OXKit/assembly/LiveCallCamera.h"

#include <utility>

#include "OXKit/assembly/LiveCameraCapture.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

// Hears the call manager for the local camera images only.
class LiveCallCamera::Frames final : public VRLCallManagerDelegate {
public:
    explicit Frames(std::weak_ptr<VRLVideoCaptureDelegate> to) : to_(std::move(to)) {}

    void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                std::shared_ptr<VRLVideoFrameContext> context) override {
        // The lock keeps the receiver alive through this one call; an image that arrives after the
        // receiver has gone is dropped.
        if (const auto to = to_.lock()) to->onNewVideoCaptureData(std::move(image), std::move(context));
    }

private:
    const std::weak_ptr<VRLVideoCaptureDelegate> to_;
};

LiveCallCamera::LiveCallCamera(std::weak_ptr<VRLCallManagerProtocol> calls, std::weak_ptr<VRLDeviceManager> devices)
    : calls_(std::move(calls)), devices_(std::move(devices)) {}

// An empty weak pointer counts as expired, so this takes the current adapter out and puts none in
// its place.
LiveCallCamera::~LiveCallCamera() { watchCallCamera({}); }

bool LiveCallCamera::cameraOn() {
    const auto devices = devices_.lock();
    return devices && devices->getCameraOn();
}

void LiveCallCamera::watchCallCamera(std::weak_ptr<VRLVideoCaptureDelegate> to) {
    const auto calls = calls_.lock();
    std::shared_ptr<Frames> next = to.expired() ? nullptr : std::make_shared<Frames>(std::move(to));
    std::shared_ptr<Frames> previous;
    {
        // Only the swap is done under the mutex. The call manager is called after it is released,
        // so its code never runs with mutex_ held, and `previous` keeps the old adapter alive
        // until it has been removed.
        vrl::LockGuard lock(mutex_);
        previous = std::exchange(frames_, next);
    }
    if (!calls) return;
    if (previous) calls->removeDelegate(previous);
    if (next) calls->addDelegate(next);
}

std::shared_ptr<RecorderCapturePort> LiveCallCamera::makeCapture() {
    auto capture = VRLVideoCapture::init(FFmpegVideoCaptureImplFactory, devices_.lock());
    if (!capture) return nullptr;
    return std::make_shared<LiveCameraCapture>(std::move(capture));
}
