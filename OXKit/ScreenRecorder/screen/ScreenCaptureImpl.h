#pragma once
// The native screen capturer behind every screen and window capture. One
// object serves one client: it keeps the selected source, borrows a platform
// capturer from ScreenCaptureManager, asks the cursor monitor for the
// pointer, converts frames, and either runs its own capture thread (handing
// each image to its owner at an adaptive rate) or answers synchronous Grab
// calls. An unchanged screen re-sends the last image with a new timestamp.
//
// A grab waits for the X server (the pointer, the image, the exclusion
// pass), and nothing can cut such a request short. So everything a grab and
// the capture thread use lives in a core that the session and each of its
// threads hold; a grab runs on its own copy of the settings without the
// session's lock, and reaches the owner only behind a gate that stop
// closes. Stop therefore returns while the server is stalled, and a thread
// still inside a grab when the session goes finishes it on what it holds:
// the last holder gives the capturer back, which closes its connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/MouseCursorMonitor.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureBase.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "OXKit/ScreenRecorder/screen/VRLScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessor.h"
#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"
#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class ScreenCaptureImpl : public VRLScreenCaptureImpl {
public:
    static constexpr int kMaxFrameRate = 30;
    static constexpr int kDefaultFrameRate = 12;

    // Whether hardware encoding of a codec category (1: H.264) is available.
    // Installed by the video engine; without one the answer is false.
    using HardwareEncodeQuery = std::function<bool(int category)>;
    static void SetHardwareEncodeQuery(HardwareEncodeQuery query);
    static bool HasHardwareEncodeQueryForTesting();

    // `owner` receives the capture thread's images (null for Grab clients);
    // the capturer is counted under `client_type` from here on.
    ScreenCaptureImpl(VRLVideoCaptureInternalDelegate* owner, int client_type);
    ~ScreenCaptureImpl() override;

    bool createCaptureSession(const std::function<void()>& completion) override;
    bool isCaptureSessionCreated() const override;
    bool startCaptureSession() override;
    void stopCaptureSession() override;
    bool isRunning() const override;
    void destroyCaptureSession() override;
    bool setCaptureVideoSize(OXVideoSize size) override;
    bool setCameraPosition(VRLVideoCameraPosition) override { return true; }
    bool setCaptureFrameRate(int fps) override;
    int getCaptureFrameRate() override;
    void setActualNeedCaptureData(bool need) override;
    void setOutputHWSurface(bool hw_surface) override;

    bool isCaptureSessionStarted() const { return isRunning(); }
    bool setWindowTitle(const std::string& title) override;
    bool SelectWindow(long window) override;
    bool SelectScreen(long screen) override;
    bool GetMode(bool& is_window) override;
    // Without an excluder (exclusion off, or no X server with Composite)
    // the operations below report failure.
    bool IsEnableExcludeWindow() const override;
    void SetEnableExcludeWindow(bool enable) override;
    bool SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& flags) override;
    bool AddExcludeWindow(long window, bool flag) override;
    bool RemoveExcludeWindow(long window) override;
    bool ClearExcludeWindows() override;
    void BeginFullScreenExclude(long window) override;
    void EndFullScreenExclude(long window) override;
    bool SetScreenShareMode(ScreenShareMode mode) override;
    ScreenShareMode GetScreenShareMode() const override;
    bool setCapturePixelFormat(const OXPixelFormat& format) override;
    OXVideoSize getCaptureVideoSize() override;
    bool Grab(std::shared_ptr<OXVideoImageBuffer>& out) override;
    void refreshVideoSize();
    void SetScreenCaptureType(int type) { capture_type_ = type; }
    int GetScreenCaptureType() const { return capture_type_; }
    // The current source (a copy), for diagnostics and tests.
    ScreenSource CurrentSourceCopy();
    // Images converted and images re-sent since the session was created.
    int64_t frame_count();
    int64_t reuse_countForTesting();

    // The adaptive frame rate: the set rate divided by 2 in share mode 0,
    // by 2 more on a low-end machine or without hardware H.264, by 4 at 75 %
    // CPU or 2 at 50 %; never below 2.
    static int AdjustFps(int set_fps, ScreenShareMode mode, bool low_end, bool hw_h264, float cpu_percent);
    // AdjustFps with this machine's facts: the low-end decision, the
    // hardware-encode query and the machine CPU load (its override first).
    static int AdjustFpsForThisMachine(int set_fps, ScreenShareMode mode);
    // How long an iteration sleeps after a grab of `grab_ms` (at least 1).
    static int64_t SleepAfterGrab(int64_t grab_ms, int adjusted_fps, int set_fps, bool out_of_memory);

    // Live sessions of every client type together (the table by type is
    // VRLScreenCaptureImpl::ref_count_).
    static std::atomic<int> ref_count_;

protected:
    void OnClientTypeChanged(int type) override;

private:
    // What the session shares with its threads (see the file comment).
    struct Core;
    // The thread's body for start number `run`: it uses only `core`.
    static void CaptureThread(const std::shared_ptr<Core>& core, uint64_t run);
    // The steps of CaptureThread and what they share; each takes the locks
    // it needs.
    struct CaptureRun;
    struct GrabOutcome;
    static CaptureRun BeginCapture(Core& core, uint64_t run);
    static GrabOutcome TimedGrab(Core& core, CaptureRun& r);
    static bool DeliverImage(Core& core, uint64_t run, const std::shared_ptr<OXVideoImageBuffer>& image,
                             CaptureRun& r);
    static void PaceNextGrab(Core& core, uint64_t run, int64_t grab, bool out_of_memory, CaptureRun& r);
    static void EndCapture(Core& core, uint64_t run);
    static void LogCaptureTotals(const CaptureRun& r);

    const std::shared_ptr<Core> core_;
    int capture_type_ = 0;
    VRLThread thread_;
    // Set while stop waits for the thread; a start meanwhile is refused.
    std::atomic<bool> stopping_{false};
};
