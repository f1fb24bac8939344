/*
 * Feeds a live push with camera images, either those the running call already produces or those of
 * a separate capture. For the call's images, watchCallCamera registers a small forwarding delegate
 * with the call manager, which passes local frames on to the given receiver. makeCapture instead
 * wraps a camera capture in the push's capture port. Both managers are held weakly and locked at
 * each use, so this object does not keep them alive.
 */
#include "OXKit/LiveCallCamera.h"

#include <utility>

#include "OXKit/LiveCameraCapture.h"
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
        // The receiver is locked for each image, so it stays alive during the call; once it is
        // gone, images are dropped even if this delegate is still registered.
        if (const auto to = to_.lock()) to->onNewVideoCaptureData(std::move(image), std::move(context));
    }

    void onInvite(long long, long long) override {}
    void onCancel(long long, long long) override {}
    void onCallingTimeout(long long, long long) override {}
    void onReceiveRing(long long, long long) override {}
    void onReceiveAccepted(long long, long long) override {}
    void onReceiveRejected(long long, long long, int) override {}
    void onReceiveBusy(long long, long long) override {}
    void onReceiveInvite(long long, long long, VRLCallMediaType, std::string) override {}
    void onReceiveCancel(long long, long long) override {}
    void onAccept(long long, long long) override {}
    void onReject(long long, long long) override {}
    void onCalledTimeout(long long, long long) override {}
    void onCallEstablished(long long) override {}
    void onCallEnd(long long, int) override {}
    void onCallEnd(std::shared_ptr<VRLCallResultInfo>) override {}
    void onMemberStateChange(std::shared_ptr<nlohmann::json>) override {}
    void onMemberJoin(const long long*, int, long long) override {}
    void onMemberLeave(const long long*, int, long long) override {}
    void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>,
                                 long long) override {}
    void onReceiveCustomSignal(VRLCustomSignal) override {}
    void onCallStatus(std::shared_ptr<VRLCallStatus>) override {}
    void onAudioVolume(int, long long) override {}
    void onAudioVolumeOfSelf(int) override {}
    void onAppCommandReceived(const char*, unsigned long, long long) override {}
    void onAppDataReceived(const char*, unsigned long, long long) override {}
    void onCustomSignalTTLTimeOut(std::string) override {}
    void onCustomSignalLost(std::string) override {}
    void onCallEvent(VRLCallEvent, long long) override {}
    std::string nameOfCallerWithUid(long long) override { return std::string(); }
    std::string phoneNumberOfCallerWithUid(long long) override { return std::string(); }
    std::string localizedStringOfKey(std::string) override { return std::string(); }
    void suggestPlaySound(VRLSuggestedPlaySound) override {}
    void beginRecordForSessionID(long long) override {}

private:
    // Fixed at construction: a change of receiver takes a new Frames object.
    const std::weak_ptr<VRLVideoCaptureDelegate> to_;
};

LiveCallCamera::LiveCallCamera(std::weak_ptr<VRLCallManagerProtocol> calls, std::weak_ptr<VRLDeviceManager> devices)
    : calls_(std::move(calls)), devices_(std::move(devices)) {}

// An empty receiver makes no new delegate, so this only unregisters the current one.
LiveCallCamera::~LiveCallCamera() { watchCallCamera({}); }

bool LiveCallCamera::cameraOn() {
    const auto devices = devices_.lock();
    // False also when the device manager no longer exists, not only when the camera is off.
    return devices && devices->getCameraOn();
}

void LiveCallCamera::watchCallCamera(std::weak_ptr<VRLVideoCaptureDelegate> to) {
    const auto calls = calls_.lock();
    // An empty or already expired receiver gives a null next, which turns the call into a plain
    // stop.
    std::shared_ptr<Frames> next = to.expired() ? nullptr : std::make_shared<Frames>(std::move(to));
    std::shared_ptr<Frames> previous;
    {
        vrl::LockGuard lock(mutex_);
        // Swapping under the lock hands each old delegate to exactly one caller for removal. The
        // calls into the manager follow after the lock is released, so mutex_ is not held while
        // they run.
        previous = std::exchange(frames_, next);
    }
    // Without a call manager there is nothing to register with, but frames_ has already been
    // replaced.
    if (!calls) return;
    if (previous) calls->removeDelegate(previous);
    if (next) calls->addDelegate(next);
}

std::shared_ptr<RecorderCapturePort> LiveCallCamera::makeCapture() {
    auto capture = VRLVideoCapture::init(FFmpegVideoCaptureImplFactory, devices_.lock());
    // LiveCameraCapture uses its capture without checking it, so a null one must stop here.
    if (!capture) return nullptr;
    return std::make_shared<LiveCameraCapture>(std::move(capture));
}
