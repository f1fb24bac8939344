#pragma once
// A native screen capture over the shared FFmpeg screen reader: the whole
// screen only (no windows, regions or exclusion), letterboxed into the size
// its owner asks for, delivered from its own thread at its frame rate.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCaptureManagerPosix.h"
#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class ScreenCapturePosix : public VRLVideoCaptureNativeImpl {
public:
    static constexpr int kDefaultFrameRate = 12;
    // Frame rates from 1 up to, not including, this are accepted.
    static constexpr int kMaxFrameRate = 24;

    explicit ScreenCapturePosix(VRLVideoCaptureInternalDelegate* owner);
    ~ScreenCapturePosix() override;

    bool createCaptureSession(const std::function<void()>& done) override;
    bool isCaptureSessionCreated() const override;
    bool startCaptureSession() override;
    void stopCaptureSession() override;
    bool isRunning() const override { return running_.load(); }
    void destroyCaptureSession() override;
    bool setCaptureVideoSize(OXVideoSize size) override;
    bool setCameraPosition(VRLVideoCameraPosition) override { return true; }
    bool setCaptureFrameRate(int fps) override;
    int getCaptureFrameRate() override;

    bool setCapturePixelFormat(const OXPixelFormat& format);
    OXVideoSize getCaptureVideoSize();
    bool setWindowTitle(const std::string& title);
    bool SelectWindow(long window);
    bool SelectScreen(long screen);
    bool Grab(std::shared_ptr<OXVideoImageBuffer>& out);

private:
    void CaptureThread();

    VRLVideoCaptureInternalDelegate* delegate_;
    mutable vrl::Mutex mutex_;
    std::unique_ptr<ScreenSourcePosix> source_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<ScreenCaptureFFmpeg> capturer_ VRL_GUARDED_BY(mutex_);
    std::string title_ VRL_GUARDED_BY(mutex_);
    std::atomic<int> frame_rate_{kDefaultFrameRate};
    std::atomic<bool> running_{false};
    vrl::Mutex wake_mutex_;
    std::condition_variable_any wake_ VRL_GUARDED_BY(wake_mutex_);
    VRLThread thread_;
};
