#pragma once
// The native screen capturer behind every screen and window capture. One
// object serves one client: it keeps the selected source, borrows a platform
// capturer from ScreenCaptureManager, asks the cursor monitor for the
// pointer, converts frames, and either runs its own capture thread (handing
// each image to its owner at an adaptive rate) or answers synchronous Grab
// calls. An unchanged screen re-sends the last image with a new timestamp.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/VideoProcessor.h"
#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"
#include "OXKit/ScreenRecorder/screen/MouseCursorMonitor.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureBase.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

using ScreenShareMode = int;

class ScreenCaptureImpl : public VRLVideoCaptureNativeImpl, public MouseCursorMonitor::Callback {
public:
    // Client types as their creators set them.
    enum ClientType : int { kTransient = 0, kScreenShare = 1, kRecording = 2, kLivePush = 3, kSnapshots = 4, kGrabOnce = 5 };
    static constexpr int kMaxFrameRate = 30;
    static constexpr int kDefaultFrameRate = 12;

    // Whether hardware encoding of a codec category (1: H.264) is available.
    // Installed by the video engine; without one the answer is false.
    using HardwareEncodeQuery = std::function<bool(int category)>;
    static void SetHardwareEncodeQuery(HardwareEncodeQuery query);
    static bool HasHardwareEncodeQuery();

    // `owner` receives the capture thread's images (null for Grab clients).
    ScreenCaptureImpl(VRLVideoCaptureInternalDelegate* owner, int client_type);
    ~ScreenCaptureImpl() override;

    bool createCaptureSession(const std::function<void()>& completion) override;
    bool isCaptureSessionCreated() const override;
    bool startCaptureSession() override;
    void stopCaptureSession() override;
    bool isRunning() const override { return running_.load(); }
    void destroyCaptureSession() override;
    bool setCaptureVideoSize(OXVideoSize size) override;
    bool setCameraPosition(VRLVideoCameraPosition) override { return true; }
    bool setCaptureFrameRate(int fps) override;
    int getCaptureFrameRate() override;
    void setActualNeedCaptureData(bool need) override;
    void setOutputHWSurface(bool hw_surface) override;

    bool isCaptureSessionStarted() const { return running_.load(); }
    bool setWindowTitle(const std::string& title);
    bool SelectWindow(long window);
    bool SelectScreen(long screen);
    bool GetMode(bool& is_window);
    // Without an excluder (exclusion off, or no X server with Composite)
    // the operations below report failure.
    bool IsEnableExcludeWindow() const;
    void SetEnableExcludeWindow(bool enable);
    bool SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& flags);
    bool AddExcludeWindow(long window, bool flag);
    bool RemoveExcludeWindow(long window);
    bool ClearExcludeWindows();
    void BeginFullScreenExclude(long window);
    void EndFullScreenExclude(long window);
    bool SetScreenShareMode(ScreenShareMode mode);
    ScreenShareMode GetScreenShareMode() const { return share_mode_.load(); }
    bool setCapturePixelFormat(const OXPixelFormat& format);
    OXVideoSize getCaptureVideoSize();
    bool Grab(std::shared_ptr<OXVideoImageBuffer>& out);
    void refreshVideoSize();
    void SetScreenCaptureType(int type) { capture_type_ = type; }
    int GetScreenCaptureType() const { return capture_type_; }
    int client_type() const { return client_type_; }
    // The current source (a copy), for diagnostics and tests.
    ScreenSource CurrentSourceCopy();
    // Images converted and images re-sent since the session was created.
    int64_t frame_count();
    int64_t reuse_count();

    // Called by the cursor monitor inside GrabInternal, so with mutex_ held.
    void OnMouseCursor(MouseCursor* cursor) override VRL_NO_THREAD_SAFETY_ANALYSIS;
    void OnMouseCursorPosition(const DesktopVector& position) override VRL_NO_THREAD_SAFETY_ANALYSIS;
    void OnCaptureMouseCursorError(unsigned int code) override VRL_NO_THREAD_SAFETY_ANALYSIS;

    // The adaptive frame rate: the set rate divided by 2 in share mode 0,
    // by 2 more on a low-end machine or without hardware H.264, by 4 at 75 %
    // CPU or 2 at 50 %; never below 2.
    static int AdjustFps(int set_fps, ScreenShareMode mode, bool low_end, bool hw_h264, float cpu_percent);
    // AdjustFps with this machine's facts: the low-end decision, the
    // hardware-encode query and the machine CPU load (its override first).
    static int AdjustFpsForThisMachine(int set_fps, ScreenShareMode mode);
    // How long an iteration sleeps after a grab of `grab_ms` (at least 1).
    static int64_t SleepAfterGrab(int64_t grab_ms, int adjusted_fps, int set_fps, bool out_of_memory);

    static std::atomic<int> ref_count_;

private:
    bool GrabInternal(std::shared_ptr<OXVideoImageBuffer>& out) VRL_REQUIRES(mutex_);
    // The last image again, as the screen at `grabbed_wall_ms`.
    bool OutputBufferedFrame(std::shared_ptr<OXVideoImageBuffer>& out, int64_t grabbed_wall_ms) VRL_REQUIRES(mutex_);
    bool ReCreateCapturer(int type, std::shared_ptr<ScreenSource>& new_source) VRL_REQUIRES(mutex_);
    void CreateVideoProcessor(bool hw = false);
    void CaptureThread();
    int CurrentAdjustedFps();
    // Sleeps up to `ms`, waking at once when the session stops.
    void PacedSleep(int64_t ms);

    VRLVideoCaptureInternalDelegate* owner_;
    const int client_type_;
    int capture_type_ = 0;
    std::atomic<bool> need_capture_{true};
    std::atomic<bool> output_hw_surface_{false};

    mutable vrl::Mutex mutex_;
    std::shared_ptr<ScreenSource> source_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<ScreenCaptureBase> capturer_ VRL_GUARDED_BY(mutex_);
    std::unique_ptr<MouseCursorMonitor> cursor_monitor_ VRL_GUARDED_BY(mutex_);
    std::unique_ptr<VideoProcessor> processor_ VRL_GUARDED_BY(mutex_);
    // Patches of the latest exclusion pass; empty while nothing is excluded.
    WindowMergeInfo merge_info_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<WindowExcluderBase> excluder_ VRL_GUARDED_BY(mutex_);
    bool last_excluding_ VRL_GUARDED_BY(mutex_) = false;
    long pending_window_id_ VRL_GUARDED_BY(mutex_) = 0;
    long pending_screen_id_ VRL_GUARDED_BY(mutex_) = -2;
    int frame_rate_ VRL_GUARDED_BY(mutex_) = kDefaultFrameRate;
    std::atomic<ScreenShareMode> share_mode_{1};

    VRLThread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    vrl::Mutex wake_mutex_;
    // Waited on and signalled only with wake_mutex_ held, so a stop cannot
    // slip between the pacing check and the wait.
    std::condition_variable_any wake_ VRL_GUARDED_BY(wake_mutex_);

    std::unique_ptr<MouseCursor> cursor_ VRL_GUARDED_BY(mutex_);
    DesktopVector cursor_position_ VRL_GUARDED_BY(mutex_);
    unsigned int last_cursor_error_ VRL_GUARDED_BY(mutex_) = 0;
    std::shared_ptr<OXVideoImageBuffer> last_output_ VRL_GUARDED_BY(mutex_);

    int64_t frame_count_ VRL_GUARDED_BY(mutex_) = 1;
    int64_t reuse_count_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t total_duration_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t grab_duration_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t mouse_duration_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t exclude_duration_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t merge_duration_ VRL_GUARDED_BY(mutex_) = 0;
};
