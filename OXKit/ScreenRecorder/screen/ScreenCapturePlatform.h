#pragma once
// Drives one DesktopCapturer synchronously and keeps the last good frame, so
// that a grab can always answer with a picture once one succeeded. Several
// sessions may share it: each frame carries a sequence number and a session
// is told "updated" whenever the frame differs from the one it was handed
// last, even if another session's grab fetched it.

#include <cstdint>
#include <map>
#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopCapturer.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureBase.h"
#include "OXKit/ScreenRecorder/screen/SharedDesktopFrame.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ScreenCapturePlatform : public ScreenCaptureBase, public DesktopCapturer::Callback {
public:
    static constexpr ScreenCaptureType kType = 5;

    ScreenCapturePlatform();
    ~ScreenCapturePlatform() override;

    bool IsCreated() override;
    bool IsError() override;
    bool CheckDevice() override { return true; }
    ScreenCaptureType GetType() override { return kType; }
    bool Create(std::shared_ptr<ScreenSource>& source) override;
    void Destroy() override;
    bool Grab(std::shared_ptr<ScreenSource>& source, std::shared_ptr<DesktopFrame>& frame, bool& updated) override;
    void ForgetSource(const ScreenSource* source) override;
    // Serialised with grabs: the platform capturer's connection is used by
    // one thread at a time.
    bool ServesNamedDisplay() override;

    // Called by the capturer from inside CaptureFrame, so with mutex_ held by Grab.
    void OnCaptureResult(DesktopCapturer::Result result, std::unique_ptr<DesktopFrame> frame) override
        VRL_NO_THREAD_SAFETY_ANALYSIS;

private:
    bool HandOut(std::shared_ptr<ScreenSource>& source, std::shared_ptr<DesktopFrame>& frame, bool& updated)
        VRL_REQUIRES(mutex_);

    // Held across a capture, which may wait for the display server.
    vrl::Mutex mutex_;
    std::unique_ptr<DesktopCapturer> capturer_ VRL_GUARDED_BY(mutex_);
    DesktopCapturer::Result last_result_ VRL_GUARDED_BY(mutex_) = DesktopCapturer::Result::SUCCESS;
    // The capturer's last frame; each hand-out is a view of its own over its
    // pixels, so that sessions sharing this capturer stamp and read their
    // frame's information without touching each other's.
    std::shared_ptr<SharedDesktopFrame> last_frame_ VRL_GUARDED_BY(mutex_);
    uint64_t last_sequence_ VRL_GUARDED_BY(mutex_) = 0;
    // Taken alone by ForgetSource, so a session lets go of this capturer
    // without waiting for another session's capture; inside mutex_ otherwise.
    vrl::Mutex handed_mutex_;
    std::map<const ScreenSource*, uint64_t> handed_ VRL_GUARDED_BY(handed_mutex_);
    int captured_ VRL_GUARDED_BY(mutex_) = 0;
    int reused_ VRL_GUARDED_BY(mutex_) = 0;
    int errors_ VRL_GUARDED_BY(mutex_) = 0;
};
