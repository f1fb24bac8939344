#pragma once
// What a camera push (video type 1) needs of the kit: while the call's
// camera runs, its images come from the call; while it is off, the push
// opens a camera capture of its own.

#include <memory>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"

class VRLVideoCaptureDelegate;

class LiveCameraPort {
public:
    // The kit's device manager reports the call's camera on.
    virtual bool cameraOn() = 0;
    // The call's camera images go to `to` (on the call's threads) until it
    // is replaced or emptied; the port does not keep `to` alive.
    virtual void watchCallCamera(std::weak_ptr<VRLVideoCaptureDelegate> to) = 0;
    // A capture of the selected camera; null when none can be made.
    virtual std::shared_ptr<RecorderCapturePort> makeCapture() = 0;
    virtual ~LiveCameraPort() = default;
};
