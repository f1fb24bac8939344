#pragma once
// The platform-neutral front of a camera capture: it owns the platform part,
// serialises control calls to it, turns each captured image into an image
// plus a fresh frame context for its delegate, and lowers the wanted frame
// rate when the platform keeps dropping samples.

#include <array>
#include <atomic>
#include <memory>

#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLDeviceManager;

class VRLVideoCapture : public VRLVideoCaptureInternalDelegate, public std::enable_shared_from_this<VRLVideoCapture> {
public:
    using Factory = void* (*)(VRLVideoCapture*);
    static constexpr int kDropSeconds = 5;

    static std::shared_ptr<VRLVideoCapture> init(Factory factory, std::shared_ptr<VRLDeviceManager> deviceManager);
    VRLVideoCapture() = default;
    ~VRLVideoCapture() override;
    VRLVideoCapture(const VRLVideoCapture&) = delete;
    VRLVideoCapture& operator=(const VRLVideoCapture&) = delete;

    // From the platform part.
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer> image, void* sample) override;
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer> image, void* sample) override;

    virtual void setCaptureVideoSize(OXVideoSize size);
    virtual bool setCameraPosition(VRLVideoCameraPosition position);
    virtual bool setCameraId(const VRLDeviceId& id);
    virtual bool setCaptureFrameRate(int rate);
    virtual OXVideoSize getCaptureVideoSize() const;
    virtual OXPixelFormat getLastOutputPixelFormat() const;
    virtual VRLVideoCameraPosition getCameraPosition() const;
    virtual VRLDeviceId getCameraId();
    virtual std::vector<VRLDeviceId> getCameraList() const;
    virtual int getCaptureFrameRate() const;
    virtual void setActualNeedCaptureData(bool need);
    virtual void setOutputHWSurface(bool on);
    virtual bool CaptureSessionCreate();
    virtual bool CaptureSessionStart();
    virtual void CaptureSessionStop();
    virtual void CaptureSessionDestroy();
    virtual void setBindingView(void* view);
    virtual int getWanttedFrameRate() const;
    virtual bool setWanttedFrameRate(int rate);
    virtual void createNativeSelf();
    virtual void destoryNativeSelf();

    // Held weakly: the delegate (the video engine) owns this capture, and a
    // strong link back would keep both alive until someone broke it.
    void setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> d);
    void setCameraOrientation(VRLVideoOrientation o) { cameraOrientation_.store(o); }
    VRLVideoOrientation getCameraOrientation() const { return cameraOrientation_.load(); }
    int outputCountForTesting() const { return outputCount_.load(); }
    int droppedCountForTesting() const { return droppedCount_.load(); }

private:
    std::shared_ptr<VRLVideoCaptureDelegate> getDelegate() const;
    void lowerWantedRateAfterDrops() VRL_EXCLUDES(dropMutex_);

    mutable vrl::Mutex delegateMutex_;
    std::weak_ptr<VRLVideoCaptureDelegate> delegate_ VRL_GUARDED_BY(delegateMutex_);
    std::weak_ptr<VRLDeviceManager> deviceManager_;
    // Serialises the control calls into the platform part.
    mutable vrl::RecursiveMutex lock_;
    // Made before the capture is shared and deleted by its destructor.
    VRLVideoCaptureNativeImpl* native_ = nullptr;
    std::atomic<VRLVideoCameraPosition> cameraPosition_{0};
    VRLDeviceId cameraId_ VRL_GUARDED_BY(lock_);
    OXVideoSize captureSize_ VRL_GUARDED_BY(lock_);
    std::atomic<int> captureFrameRate_{VRLVideoCaptureNativeImpl::kDefaultFrameRate};
    std::atomic<VRLVideoOrientation> cameraOrientation_{0};
    std::atomic<int> outputCount_{0};
    std::atomic<int> droppedCount_{0};
    std::atomic<int> sampleCount_{0};
    // The drop record: samples arrive on the platform's thread. Never held
    // while calling into the platform part (whose control calls take lock_
    // first, and may hold it while resetting this record).
    vrl::Mutex dropMutex_;
    std::array<int64_t, kDropSeconds> dropSeconds_ VRL_GUARDED_BY(dropMutex_) {};
    int dropSecondCount_ VRL_GUARDED_BY(dropMutex_) = 0;
    std::atomic<int> wantedFrameRate_{0};
};
