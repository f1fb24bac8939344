#pragma once
// The camera of a kit's call for the live push: whether it runs (the kit's
// device manager), its images while it does (the call manager's local
// frames), and a camera capture of its own while it does not.
//
// Threads: watchCallCamera from the push's start and stop threads; images
// arrive on the call manager's threads.

#include <memory>

#include "OXKit/LiveBroadcast/LiveCameraPort.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLCallManagerProtocol;
class VRLDeviceManager;

class LiveCallCamera final : public LiveCameraPort {
public:
    // Held weakly: the push manager must not keep the kit's managers alive.
    LiveCallCamera(std::weak_ptr<VRLCallManagerProtocol> calls, std::weak_ptr<VRLDeviceManager> devices);
    ~LiveCallCamera() override;

    bool cameraOn() override;
    void watchCallCamera(std::weak_ptr<VRLVideoCaptureDelegate> to) override;
    std::shared_ptr<RecorderCapturePort> makeCapture() override;

private:
    class Frames;

    const std::weak_ptr<VRLCallManagerProtocol> calls_;
    const std::weak_ptr<VRLDeviceManager> devices_;
    vrl::Mutex mutex_;
    // Registered with the call manager, which holds its delegates weakly.
    std::shared_ptr<Frames> frames_ VRL_GUARDED_BY(mutex_);
};
