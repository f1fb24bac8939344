#pragma once
// A platform capturer as a capture session sees it: created for a source,
// then grabbed from synchronously. Counted process-wide for the logs.

#include <atomic>
#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"

class ScreenSource;

using ScreenCaptureType = int;

class ScreenCaptureBase {
public:
    ScreenCaptureBase();
    virtual ~ScreenCaptureBase();
    ScreenCaptureBase(const ScreenCaptureBase&) = delete;
    ScreenCaptureBase& operator=(const ScreenCaptureBase&) = delete;

    virtual bool IsCreated() = 0;
    virtual bool IsError() = 0;
    virtual bool CheckDevice() = 0;
    virtual ScreenCaptureType GetType() = 0;
    virtual bool Create(std::shared_ptr<ScreenSource>& source) = 0;
    virtual void Destroy() = 0;
    // A frame to show now. `updated` is true when it is a picture this
    // source has not been handed before.
    virtual bool Grab(std::shared_ptr<ScreenSource>& source, std::shared_ptr<DesktopFrame>& frame, bool& updated) = 0;
    // Forgets what was handed to `source` (it is being released).
    virtual void ForgetSource(const ScreenSource* /*source*/) {}
    // False when it can no longer capture what the process names now (its
    // display server is gone, or another display is named).
    virtual bool ServesNamedDisplay() { return true; }

    static std::atomic<int> ref_count_;
};
