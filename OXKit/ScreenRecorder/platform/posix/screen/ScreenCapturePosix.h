#pragma once
// A native screen capture over the shared FFmpeg screen reader: the whole
// screen only (no windows, regions or exclusion), letterboxed into the size
// its owner asks for, delivered from its own thread at its frame rate.
//
// A grab waits for the X server inside the reader, and nothing can cut that
// short. So the thread holds everything it uses itself (the settings, the
// reader, the owner behind a gate), never this object: stop closes the gate,
// waits for an image being handed to the owner, and leaves a thread still
// inside a grab to end on its own.

#include <atomic>
#include <cstdint>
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
    bool isRunning() const override;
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
    // The settings, the reader and the gate, shared with the capture threads.
    struct State;
    // The thread's body for start number `run`: it uses only `state`.
    static void CaptureThread(const std::shared_ptr<State>& state, uint64_t run);
    // The steps of CaptureThread; each takes the lock it needs.
    static bool TakeSettings(State& state, uint64_t run, ScreenSourcePosix& grabber,
                             std::shared_ptr<ScreenCaptureFFmpeg>& capturer);
    static bool GrabOnce(std::shared_ptr<ScreenCaptureFFmpeg>& capturer, std::unique_ptr<ScreenSourcePosix>& grabber,
                         std::shared_ptr<FFMpegVideoImageBuffer>& image);
    static bool DeliverImage(State& state, uint64_t run, const std::shared_ptr<FFMpegVideoImageBuffer>& image);
    static void WaitForNextGrab(State& state, uint64_t run, int64_t duration);

    const std::shared_ptr<State> state_;
    VRLThread thread_;
};
