#pragma once
// The camera back-end of the kit's video capture over an FFmpeg input. It
// keeps the catalog's camera list, chooses a camera and one of its formats,
// opens the camera through the catalog's input layer (v4l2 in production)
// with up to four attempts, decodes and converts each picture to the output
// format and size, stamps it on the kit's clock and hands it to its owner.
//
// Threads: "CameraCapture" reads and delivers; "CameraMonitor" watches for a
// stalled or failing camera and has the session reopened; "CameraChange"
// creates a session after a camera change; "DestroyCaptureSession" tells the
// catalog after a destroy. The object owns and joins all of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "OXKit/ffmpeg_native/FFmpegCameraCatalog.h"
#include "OXKit/ffmpeg_native/FFmpegCaptureSession.h"
#include "OXKit/ffmpeg_native/FrameRateThinner.h"
#include "OXKit/ffmpeg_native/HWCaptureSurfaceHandle.h"
#include "OXKit/ffmpeg_native/VRLMemPoolHelp.h"
#include "OXKit/ffmpeg_native/VRLThreadCtrlModule.h"
#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

struct AVFrame;
struct AVPacket;

// FFmpegVideoCaptureNativeImpl is defined in FFmpegVideoCaptureNativeImpl.cpp and FFmpegVideoCaptureThreads.cpp.
class FFmpegVideoCaptureNativeImpl : public VRLVideoCaptureNativeImpl {
public:
    // Results of reading one packet.
    enum ReadResult { kReadTryAgain = -35, kReadFailed = -1, kReadFrame = 0, kReadHardware = 1, kReadThinned = 2 };
    // Results of delivering one frame; the capture's own numbers, apart from
    // FFmpeg's error codes.
    enum DeliverResult {
        kDeliverOk = 0,
        kDeliverNoFrame = -1,
        kDeliverReadFailed = -3,
        kDeliverBufferMismatch = -10,
        kDeliverNeedReset = -11,
    };

    static constexpr int64_t kOpenGuardMs = 3000;
    static constexpr int64_t kReadGuardMs = 1500;
    // Gathering stream information that the guard cut short leaves the
    // demuxer without its parser: the input is opened once more for it.
    static constexpr int kStreamInfoAttempts = 2;
    static constexpr int kStallThresholdMs = 2000;
    static constexpr int kStallThresholdAfterResetMs = 12000;
    static constexpr int kReadFailuresForReset = 20;
    static constexpr int kMaxPixelFormat = 1802;

    // `sink` receives the frames (the owner when null); the catalog lists
    // and opens the cameras.
    FFmpegVideoCaptureNativeImpl(VRLVideoCapture* owner, std::shared_ptr<FFmpegCameraCatalog> catalog,
                                 VRLVideoCaptureInternalDelegate* sink = nullptr);
    ~FFmpegVideoCaptureNativeImpl() override;

    bool selectDevice(VRLVideoCameraPosition position) override;
    bool selectDevice(const VRLDeviceId& id) override;
    std::vector<OXVideoSize> getDeviceOutputSizeList() const override;
    std::vector<int32_t> getSupportedFrameRate() const override;
    VRLVideoCameraPosition getCameraPosition() const override;
    OXVideoSize autoSelectSizeForDevice(OXVideoSize size) override;
    void* getNativeDevice() override { return nullptr; }
    void setBindingView(void*) override {}
    bool createCaptureSession(const std::function<void()>& callback) override;
    bool isCaptureSessionCreated() const override;
    void* getNativeCaptureSession() const override;
    bool startCaptureSession() override;
    void stopCaptureSession() override;
    bool isRunning() const override;
    void destroyCaptureSession() override;
    bool setCaptureVideoSize(OXVideoSize size) override;
    bool setCameraPosition(VRLVideoCameraPosition) override { return false; }
    bool setCaptureFrameRate(int rate) override;
    int getCaptureFrameRate() override;
    std::vector<VRLDeviceId> getCameraList() override;
    VRLDeviceId getSelectedCamera() override;
    OXPixelFormat getLastOutputPixelFormat() const override;
    void setActualNeedCaptureData(bool need) override { needData_.store(need); }
    void setOutputHWSurface(bool on) override { outputHW_.store(on); }
    bool setWanttedFrameRate(int rate) override;
    // A kit pixel format (OX_PIX_FMT_*); 1802 and above mean none.
    bool setForceOutputFixelFormat(OXPixelFormat format);

    bool onCameraChanged();
    void quit() { quitting_.store(true); }

    // Observed figures, for tests and diagnostics.
    int readFailuresForTesting() const { return readFailures_.load(); }

private:
    class camera_notify;
    using CameraPick = std::function<int()>;
    using FormatPick = std::function<int(const FFmpegCameraInfo&)>;

    bool selectDevice(const CameraPick& pickCamera, const FormatPick& pickFormat);
    void updateCameraDeviceInfoList();
    void setSelectedDefaultDevice();
    std::shared_ptr<FFmpegCameraFormat> autoSelectParamForDevice(const std::shared_ptr<FFmpegCameraInfo>& camera);
    bool hasSelectedFormat() const;
    void writeSessionRecord();
    int openSession(FFmpegCaptureSession& s);
    int openAttempts(FFmpegCaptureSession& s, const FFmpegCameraInfo& camera);
    int findStreamInfo(FFmpegCaptureSession& s, const FFmpegCameraInfo& camera);
    void releaseSession();
    void provideFrameBuffers();
    int readPacket(FFmpegCaptureSession& s, AVPacket* packet);
    // The steps of readPacket; a step that returns a value ends the read with it.
    void armReadGuard();
    std::optional<int> pullPacket(FFmpegCaptureSession& s, AVPacket* packet,
                                  const std::shared_ptr<HWCaptureSurfaceHandle>& handle, int& readResult);
    std::optional<int> dropResizedRawPacket(FFmpegCaptureSession& s, AVPacket* packet,
                                            const std::shared_ptr<HWCaptureSurfaceHandle>& handle);
    void noteFrameGap(int64_t steadyNow);
    std::optional<int> thinWhileNoDataIsNeeded(FFmpegCaptureSession& s, AVPacket* packet,
                                               const std::shared_ptr<HWCaptureSurfaceHandle>& handle);
    void stampFrame(FFmpegCaptureSession& s, const AVPacket& packet, int64_t now);
    std::optional<int> thinToWantedRate(FFmpegCaptureSession& s, AVPacket* packet,
                                        const std::shared_ptr<HWCaptureSurfaceHandle>& handle, int64_t steadyNow);
    std::optional<int> decodePacket(FFmpegCaptureSession& s, AVPacket* packet,
                                    const std::shared_ptr<HWCaptureSurfaceHandle>& handle, int readResult,
                                    AVFrame*& picture);
    std::optional<int> followPictureChanges(FFmpegCaptureSession& s, const AVFrame& picture);
    int copyPicture(FFmpegCaptureSession& s, const AVFrame* target);
    int readVideoFrame();
    bool checkFrameLatency();
    void initRecentFrameLatencyList();
    void internalDestroyCaptureSession();
    void resetCaptureSession();
    void joinWorkers() VRL_REQUIRES(mutex_);
    void videoCaptureThread();
    void videoMonitorThread();
    static int interruptCallback(void* self);

    std::shared_ptr<FFmpegCaptureSession> session() const { return std::atomic_load(&session_); }
    std::shared_ptr<HWCaptureSurfaceHandle> hwHandle() const { return std::atomic_load(&hwHandle_); }

    std::shared_ptr<FFmpegCameraCatalog> catalog_;
    VRLVideoCaptureInternalDelegate* sink_;
    std::atomic<int64_t> guardStartMs_{0};
    std::atomic<int64_t> guardTimeoutMs_{kOpenGuardMs};
    std::atomic<bool> guardFired_{false};
    int64_t openedTimeMs_ = 0;
    // Creation, start, stop, reset and teardown run under it; the capture
    // thread try-locks it for a reset so that a teardown joining it is not
    // kept waiting. The frame path below (pool, buffers, gaps, timestamps)
    // belongs to the capture thread, which opens and resets the session with
    // it held; others touch it only before that thread starts or after it
    // was joined.
    vrl::RecursiveMutex mutex_;
    VRLThread captureThread_ VRL_GUARDED_BY(mutex_);
    VRLThread monitorThread_ VRL_GUARDED_BY(mutex_);
    VRLThreadCtrlModule ctrl_;

    mutable vrl::Mutex selectionMutex_;
    std::vector<std::shared_ptr<FFmpegCameraInfo>> cameras_ VRL_GUARDED_BY(selectionMutex_);
    std::shared_ptr<FFmpegCameraInfo> selectedCamera_ VRL_GUARDED_BY(selectionMutex_);
    std::shared_ptr<FFmpegCameraFormat> selectedFormat_ VRL_GUARDED_BY(selectionMutex_);
    OXVideoSize desiredSize_ VRL_GUARDED_BY(selectionMutex_);

    std::shared_ptr<FFmpegCaptureSession> session_;
    std::atomic<int> forcedOutputFormat_{-1};  // an FFmpeg pixel format
    std::shared_ptr<VRLMemPoolHelp> pool_;
    std::vector<std::shared_ptr<VRLMemBuffer>> frameBuffers_;
    int nextBuffer_ = 0;
    std::atomic<int> lastOutputPixelFormat_{0};
    std::vector<int> recentGaps_;
    std::atomic<int64_t> lastFrameTimeMs_{0};
    int64_t monitorSnapshotMs_ = 0;
    std::atomic<int> readFailures_{0};
    int gapIndex_ = 0;
    int gapCount_ = 5;
    bool detailTrace_ = false;
    std::atomic<bool> stopMonitor_{false};
    std::atomic<bool> firstOpenDone_{true};
    std::atomic<bool> openBlocked_{false};
    std::atomic<int> stallThresholdMs_{kStallThresholdMs};
    std::atomic<bool> busy_{false};
    std::atomic<bool> quitting_{false};
    std::atomic<bool> needData_{true};
    std::atomic<bool> outputHW_{false};
    int64_t tsOffset_ = 0;   // kit ms minus the device's decode time in ms
    int64_t frameTsMs_ = 0;  // kit time of the frame being read
    int64_t lastDeliveredTsMs_ = 0;
    std::shared_ptr<HWCaptureSurfaceHandle> hwHandle_;
    std::shared_ptr<camera_notify> observer_;
    std::atomic<int> wantedFrameRate_{0};
    FrameRateThinner thinner_;

    vrl::Mutex sideThreadsMutex_;
    VRLThread changeThread_ VRL_GUARDED_BY(sideThreadsMutex_);
    VRLThread noticeThread_ VRL_GUARDED_BY(sideThreadsMutex_);
};

// The factory the kit stores into the video engine: null while no camera
// catalog is installed.
void* FFmpegVideoCaptureImplFactory(VRLVideoCapture* capture);
// Pixel format (kit code) every new capture converts to; -1 none. A camera
// format the service asked for (VRLDeviceInfo::forceCameraPixFormat, not -1)
// takes its place.
void FFmpegVideoCaptureSetForceOutputPixelFormat(int format);
int FFmpegVideoCaptureForceOutputPixelFormat();
// The camera catalog new captures use (the device management installs it).
void FFmpegVideoCaptureSetCameraCatalog(std::shared_ptr<FFmpegCameraCatalog> catalog);
// Takes `catalog` out when it is still the installed one (a later owner's
// catalog stays); true when it was.
bool FFmpegVideoCaptureClearCameraCatalog(const FFmpegCameraCatalog* catalog);
std::shared_ptr<FFmpegCameraCatalog> FFmpegVideoCaptureCameraCatalog();
