#pragma once
// The video pipeline of one client: the camera capture, the local user's two
// outgoing streams (main and thumbnail), one incoming session per remote
// member, the render views the application registers, the virtual-background
// stage and the transform commands that travel over the data channel. It is
// the media session's video delegate; decoded remote images and the local
// preview go to one VRLVideoEngineDelegate on the main strand.
//
// Threads: captured images arrive on the capture's thread, encoded frames on
// the encoders' workers, decoded images on the incoming sessions' threads,
// received frames and requests on the transport's threads; the load check
// and deliveries run on the main strand. The engine owns the threads it
// starts (the codec pre-check and the capture teardown) and joins them when
// it ends.
//
// An application reaches it through the call manager, which makes, starts
// and stops it. The settings below may be called from any thread, run on
// it and never throw. Each setting is kept for the next call and applied to
// running streams at once; a setter's false means "not applied now" (no
// running stream, or the value was refused), not an error to recover from.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "VRLKit/Data/OXDataRawRecvHandler.h"
#include "VRLKit/Video/OXVideoTransformMeta.h"
#include "VRLKit/Video/VRLVideoCapture.h"
#include "VRLKit/Video/VRLVideoEngineDelegate.h"
#include "VRLKit/Video/VRLVideoEngineLoad.h"
#include "VRLKit/Video/VRLVideoEnginePolicy.h"
#include "VRLKit/Video/VRLVideoSessionIn.h"
#include "VRLKit/Video/VRLVideoSessionOut.h"
#include "VRLKit/Video/VirtualBackgroundManager.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Session/VRLTransportSessionDelegates.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLAudioEngine;
class VRLCallQuality;
class VRLDeviceManager;

using VRLCallVideoPreset = int32_t;
using VRLCallVideoPreferredMode = int32_t;

// What the engine asks of the platform layers above it (power settings and
// the device manager's camera list); the kit object fills them, empty ones
// do nothing (and an empty camera check answers false).
struct VRLVideoEnginePlatform {
    std::function<void(bool)> keepScreenOn;
    std::function<void(bool)> highPerformance;
    std::function<void(bool)> allowScreenSaver;
    std::function<bool()> hasFreeCamera;
};

// VRLVideoEngine is defined in VRLVideoEngine.cpp, VRLVideoEngineAdaptation.cpp, VRLVideoEngineLifecycle.cpp and
// VRLVideoEngineRouting.cpp.
class VRLVideoEngine : public VRLTransportSessionVideoDelegate,
                       public VRLVideoCaptureDelegate,
                       public VRLVideoSessionOutDelegate,
                       public VRLVideoSessionInDelegate,
                       public VirtualBackgroundManagerDelete,
                       public OXDataHandlerRecvDelegate<OXVideoTransformMetaCommand>,
                       public VRLVideoEngineLoad,
                       public std::enable_shared_from_this<VRLVideoEngine> {
public:
    using ParticipantMap = VRLTransportSession::ParticipantMap;
    using TransformHandler = OXDataSendRecvHandler<OXVideoTransformMetaCommand>;
    using OutputSizeAdjusterFactory = std::shared_ptr<VRLVideoEncodeOutputSizeAdjuster> (*)(bool forThumb);
    using VirtualBackgroundFactory = std::unique_ptr<VirtualBackgroundManager> (*)();

    static constexpr int kLoadCheckMs = 2000;
    static constexpr int kMaxRetainedRemoteFrames = 10;
    static constexpr int kTransformRetryMs = 1000;
    static constexpr int kPreCheckDelayMs = 10000;
    // How long the destructor waits for a helper thread: one codec query of
    // the probe, or a camera closing, on a busy machine. The probe uses this
    // engine and is waited for past it (with a warning); the closing camera
    // holds what it uses and goes to the thread reaper.
    static constexpr std::chrono::milliseconds kHelperJoinWait{30000};
    // A received frame above this is refused before it reaches a decoder:
    // well above any key frame of the largest preset, far below what would
    // let a hostile member make the kit hold memory for it.
    static constexpr size_t kMaxReceivedFrameBytes = 4u << 20;
    // Key-frame requests of one member answered at most this often, and
    // their log at most once a second.
    static constexpr int64_t kIFrameRequestLogGapMs = 1000;

    // A new engine; the caller owns it. Install the codec and capture
    // factories (setFFMpegCodecAsDefImpl) before the first call.
    static std::shared_ptr<VRLVideoEngine> init();
    VRLVideoEngine();
    ~VRLVideoEngine() override;
    VRLVideoEngine(const VRLVideoEngine&) = delete;
    VRLVideoEngine& operator=(const VRLVideoEngine&) = delete;

    // ---- the media session's video delegate ---------------------------------
    void didReceiveVideoData(std::shared_ptr<VRLTransportSession> session, shared_const_buffer payload,
                             shared_const_buffer context, short seq, long long uid) override;
    void askForIFrameFrom(std::shared_ptr<VRLTransportSession> session, long long uid, bool isThumb,
                          std::shared_ptr<OXVideoDecoderCapacity> capacity) override;
    // Writes nothing: the layout report takes positions from elsewhere.
    void requestUIInfoViewPos(std::shared_ptr<VRLTransportSession>, int*, int*, int*, int*, long long) override {}
    void notifyNotSeenInUI(const long long* uids, unsigned long count) override;
    void stopAcceptVideoForLowBandwidth(std::shared_ptr<VRLTransportSession> session, bool stop) override;
    void memberUIOfMeInfoChanged(std::shared_ptr<VRLTransportSession> session, long long uid,
                                 std::shared_ptr<OXMemberUIOfMeInfo> info) override;
    void notifySelfDisplayed(bool displayed) override;

    // ---- set-up and settings (virtual: the screen-share engine derives) --------
    virtual std::shared_ptr<VRLTransportSession> getTransportSession();
    virtual void setTransportSession(std::shared_ptr<VRLTransportSession> session);
    virtual std::shared_ptr<const ParticipantMap> getActiveParticipants();
    virtual void setActiveParticipants(std::shared_ptr<const ParticipantMap> participants);
    virtual void setNetQuality(std::shared_ptr<VRLCallQuality> quality);
    // Lifecycle, driven by the call manager: the preview opens the camera
    // (false when no camera opens), Start the outgoing and incoming streams,
    // Stop undoes both and ends the capture on a thread the engine owns.
    virtual bool StartPreview();
    virtual bool Start();
    virtual void Stop();
    virtual VRLVideoCameraPosition getCameraPosition();
    virtual void setCameraPosition(VRLVideoCameraPosition position);
    virtual unsigned getVideoAverageBitrate();
    virtual void setVideoAverageBitrate(unsigned bps);
    virtual int getVideoFramerate();
    virtual void setVideoFramerate(int fps);
    virtual VRLCallVideoPreset getVideoPreset();
    virtual void setVideoPreset(VRLCallVideoPreset preset);
    virtual void setVideoPreferredMode(VRLCallVideoPreferredMode) {}
    virtual const OXVideoSize& getMaxVideoSize() const { return m_maxVideoSize; }
    virtual bool SetMaxVideoSize(const OXVideoSize& size);
    virtual VideoCodecCategory getVideoCodecCategory();
    virtual bool setVideoCodecCategory(VideoCodecCategory c);
    virtual VideoCodecMode getVideoEnCodecMode();
    virtual bool setVideoEnCodecMode(VideoCodecMode mode);
    virtual VideoCodecMode getVideoDeCodecMode() { return m_decodeCodecMode.load(); }
    virtual bool setVideoDeCodecMode(VideoCodecMode mode);
    virtual unsigned getVideoMaxAvergeBitrate() { return m_maxAverageBitrate.load(); }
    virtual bool setVideoMaxAvergeBitrate(unsigned kbps);
    virtual void addExcludeEncoder(const std::string& name);
    virtual void clearExcludeEncoders();
    virtual bool isCameraOn() { return m_cameraOn.load(); }
    virtual bool setCameraOn(bool on);
    virtual bool setCameraId(const VRLDeviceId& id);
    virtual bool isCameraValid();
    virtual void setAudioEngine(std::shared_ptr<VRLAudioEngine> engine);
    // The same with any audio side (tests, or a composition root's adapter).
    void setAudioPort(std::shared_ptr<VRLVideoAudioPort> port);
    // The audio sequences lip sync reads (null while none is linked).
    std::shared_ptr<VRLVideoAudioPort> audioPort();
    virtual std::shared_ptr<VRLVideoCapture> getDevice();
    // The engine shares the view for the member until it is unregistered
    // (one view per member: registering again keeps the first; unregistering
    // removes the member's view whatever `view` is).
    virtual void registerGLView(std::shared_ptr<VRLGLView> view, long long uid);
    virtual void unRegisterGLView(std::shared_ptr<VRLGLView> view, long long uid);
    // True when a view is registered for the member.
    bool hasRegisteredViewForTesting(long long uid);

    // ---- the pipeline's delegates ---------------------------------------------
    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext> context) override;
    void outputVideoData(shared_const_buffer payload, std::shared_ptr<VRLVideoFrameContext> context, short seq,
                         bool isThumb) override;
    void receiveVideoFrame(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context,
                           unsigned long long uid) override;
    void askForIFrame(long long uid) override;
    void OnVirtualBackgroundVideoData(std::shared_ptr<OXVideoImageBuffer> image,
                                      std::shared_ptr<VRLVideoFrameContext> context) override;
    void OnVirtualBackgroundError(int, const std::string&) override {}

    virtual int getCurrentDeviceOrientation() { return m_deviceOrientation; }
    virtual void SetVirtualBackgroundAlgorithm(VirtualBackgroundAlgorithm a);
    virtual VirtualBackgroundAlgorithm GetVirtualBackgroundAlgorithm();
    virtual void SetVirtualBackgroundBackground(const std::string& path);
    virtual std::string GetVirtualBackgroundBackground();

    // A transform command from the data channel (or applied locally).
    void onReceiveData(const OXVideoTransformMetaCommand& cmd, long long fromUid) override;

    virtual void handleEnterBackground(void* notice);
    virtual void handleEnterForeground(void* notice);
    virtual void handleResignActive(void* notice);
    virtual void handleBecameActive(void* notice);
    virtual void handleRotation(void*) {}
    virtual void checkGpuLoad();
    virtual VideoCodecCategory decideVideoCodecForUser(long long uid, bool isThumb,
                                                       std::shared_ptr<OXMemberUIOfMeInfo> view) const;
    virtual void onMemberUIOfMeInfoChanged(long long uid, std::shared_ptr<VRLVideoSessionIn> in,
                                           std::shared_ptr<OXMemberUIOfMeInfo> view);

    // ---- non-virtual ------------------------------------------------------------
    void preCheckVideoAbilities(bool full);
    // Ends a running probe after the codec it is asking about, and stops any
    // later one of this engine: its owner calls it before joining the
    // probe's thread, so no probe still opens codecs when the process ends.
    void cancelPreCheck();
    static bool IsSupportHWEncode(VideoCodecCategory c);
    // The `video.assumeHwEncode` switch (off by default), for integrators
    // whose encoder is hardware-backed where the probe cannot tell: the
    // engine then plans as if every codec had a hardware encoder, also once
    // the probe has finished.
    static void setAssumeHwEncode(bool assume);
    static bool assumeHwEncode();
    std::shared_ptr<OXVideoDecoderCapacity> makeDecoderCapacity() const;
    std::shared_ptr<VRLVideoSessionIn> createVsiIfNotExists(long long uid);
    void setVideoTransformMetaCommandHandler(std::shared_ptr<TransformHandler> handler);
    bool sendVideoTransformMetaCommand(const OXVideoTransformMetaCommand& cmd);
    VRLVideoOrientation getCameraOrientation() const;
    void forceSetCameraOrientation(VRLVideoOrientation o);

    // ---- observation (tests and the call manager's statistics) -------------------
    bool isStarted() const { return m_started.load() != 0; }
    bool isPreviewStartedForTesting() const { return m_previewStarted.load() != 0; }
    std::shared_ptr<VRLVideoSessionOut> mainStream();
    std::shared_ptr<VRLVideoSessionOut> thumbStream();
    std::shared_ptr<VRLVideoSessionIn> sessionInOf(long long uid);
    size_t sessionInCountForTesting();
    std::shared_ptr<OXVideoTransformMeta> localTransformMeta() const { return std::atomic_load(&m_transformMeta); }
    bool needCaptureData() const { return m_needCaptureData.load(); }
    int retainedRemoteFramesForTesting() const { return m_retainedRemoteFrames.load(); }
    // Frames refused on the receive path (bad context, unknown member, too large).
    int refusedReceivedFramesForTesting() const { return refusedFrames_.load(); }
    // Waits until the threads the engine started have ended (tests).
    void joinHelperThreadsForTesting();

    // ---- process-wide state --------------------------------------------------------
    static int cpuHighLoadLevel() { return s_cpuHighLoadLevel.load(); }
    static bool preChecked() { return s_preChecked.load(); }
    static bool allPreChecked() { return s_allPreChecked.load(); }
    static int codecSupport(VideoCodecCategory c, bool encoder);
    static void resetProcessStateForTesting(int cpuLevel = 0, int64_t lastLevelChange = 0);

    // Written directly by the owners (the kit object and the call manager).
    // Read with std::atomic_load: the call manager may replace it while frames flow.
    std::shared_ptr<VRLVideoEngineDelegate> m_delegate;
    std::atomic<int> m_callMode{1};
    VRLVideoCapture::Factory m_captureImplFactory = nullptr;
    VRLVideoEncoder::Factory m_encoderImplFactory = nullptr;
    VRLVideoDecoder::Factory m_decoderImplFactory = nullptr;
    OutputSizeAdjusterFactory m_outputSizeAdjusterFactory = nullptr;
    VirtualBackgroundFactory m_virtualBackgroundFactory = nullptr;
    std::weak_ptr<VRLDeviceManager> m_deviceManager;
    VRLVideoEnginePlatform platform;
    // Whether this machine is a low-end one; empty: the device information.
    std::function<bool()> isLowEndDevice;
    // Draws a coin for the frame decisions; empty: the kit's random source.
    vrl::video::Coin coin;

    static std::atomic<bool> m_hasSystemCallInterrupted;

protected:
    // Steps of the capture path.
    bool skipForCpuLoad();
    void sendCapturedFrame(const std::shared_ptr<VRLTransportSession>& session,
                           const std::shared_ptr<OXVideoImageBuffer>& image,
                           const std::shared_ptr<VRLVideoFrameContext>& context);
    void updateCaptureDemand(const std::shared_ptr<VRLTransportSession>& session, int main, int thumb);
    void ensureVirtualBackground();
    void applyCpuLevel(const vrl::video::CpuLevelStep& step, float u);
    void setStreamsFramerate(int rate);
    bool check480pIfNeeded();
    int deriveDefaultFrameRate();
    bool hardwareHevcEncoder() const;
    long long ownUid();
    bool drawCoin() const;
    bool lowEnd() const;
    void scheduleLoadCheck();
    void applyTransform(const OXVideoTransformMetaCommand& cmd, long long fromUid, bool retried);
    void retryTransform(const OXVideoTransformMetaCommand& cmd, long long fromUid);
    std::shared_ptr<VRLVideoEncoder> makeEncoderWrapper() const;
    std::shared_ptr<VRLVideoDecoder> makeDecoderWrapper() const;
    void startPreCheckThread();
    // The probe behind preCheckVideoAbilities. `engineGone` is asked before
    // each codec beside the cancel flag: the probe's thread passes whether
    // the owner has let the engine go, which happens before the destructor
    // runs and cancels the probe.
    void runCodecProbe(bool full, const std::function<bool()>& engineGone) VRL_EXCLUDES(s_preCheckMutex);
    void destroyCaptureAsync(std::shared_ptr<VRLVideoCapture> capture);

    // session, participants, capture, streams, incoming sessions, views, transform handler
    vrl::RecursiveMutex m_mutex;
    std::shared_ptr<VRLTransportSession> m_transportSession VRL_GUARDED_BY(m_mutex);
    std::shared_ptr<const ParticipantMap> m_activeParticipants VRL_GUARDED_BY(m_mutex);
    std::shared_ptr<VRLVideoCapture> m_capture VRL_GUARDED_BY(m_mutex);
    std::shared_ptr<VRLVideoSessionOut> m_mainSessionOut VRL_GUARDED_BY(m_mutex);
    std::shared_ptr<VRLVideoSessionOut> m_thumbSessionOut VRL_GUARDED_BY(m_mutex);
    std::map<long long, std::shared_ptr<VRLVideoSessionIn>> m_sessionIns VRL_GUARDED_BY(m_mutex);
    std::map<long long, std::shared_ptr<VRLGLView>> m_glViews VRL_GUARDED_BY(m_mutex);
    std::unique_ptr<VirtualBackgroundManager> m_virtualBackground;

    std::atomic<bool> m_inBackground{false};
    std::atomic<VRLVideoCameraPosition> m_cameraPosition{2};
    OXVideoSize m_maxVideoSize;  // written by the owner's thread only
    // The two rates share a number and differ in unit: the main stream's
    // average is in bit/s (500 kbit/s), the application's cap in kbit/s (as
    // good as no cap until the application sets one).
    std::atomic<unsigned> m_videoAverageBitrate{500000};  // bit/s
    std::atomic<unsigned> m_maxAverageBitrate{500000};    // kbit/s
    std::atomic<VideoCodecCategory> m_codecCategory{VIDEO_CODEC_AUTO};
    std::atomic<VideoCodecMode> m_encodeCodecMode{VIDEO_CODEC_MODE_AUTO};
    std::atomic<VideoCodecMode> m_decodeCodecMode{VIDEO_CODEC_MODE_AUTO};
    std::atomic<int> m_videoFramerate{-1};
    std::atomic<VRLCallVideoPreset> m_videoPreset{0};
    std::atomic<bool> m_cameraOn{false};
    int m_deviceOrientation = 0;
    std::atomic<int> m_started{0};
    std::atomic<int> m_previewStarted{0};
    VRLStrand m_queue;
    std::shared_ptr<VRLVideoAudioPort> m_audioEngine;
    std::shared_ptr<OXVideoTransformMeta> m_transformMeta;  // replaced whole (atomic_store), never edited in place
    std::atomic<int64_t> m_lastGpuHighTime{0};
    std::atomic<int> m_captureFrameCount{0};
    std::shared_ptr<VRLCallQuality> m_callQuality;
    std::atomic<int> m_retainedRemoteFrames{0};
    std::atomic<bool> m_selfDisplayed{true};
    std::atomic<bool> m_needCaptureData{true};
    std::atomic<bool> m_defaultFramerate{true};
    std::shared_ptr<TransformHandler> m_transformCommandHandler VRL_GUARDED_BY(m_mutex);
    std::atomic<int> refusedFrames_{0};

    // The engine's helper threads; a stopping flag wakes the pre-check's wait.
    vrl::Mutex threadMutex_;
    std::condition_variable_any threadWake_;
    // The engine is going away.
    bool closing_ VRL_GUARDED_BY(threadMutex_) = false;
    // Stop ends a pending pre-check wait.
    bool skipPreCheck_ VRL_GUARDED_BY(threadMutex_) = false;
    std::atomic<bool> preCheckCancelled_{false};
    VRLThread preCheckThread_;
    VRLThread destroyCaptureThread_;

    static std::atomic<bool> s_preChecked;
    static std::atomic<bool> s_allPreChecked;
    static std::atomic<bool> s_has264HardwareEncoder;
    static std::atomic<int> s_cpuHighLoadLevel;
    static std::atomic<int64_t> s_lastCpuLevelChange;
    static std::atomic<int> s_codecSupports[6][2];
    static std::atomic<int> s_hevcEncoderLatch;  // -1 undecided, 0 no, 1 yes
    // One codec probe of the process at a time.
    static vrl::Mutex s_preCheckMutex;
};
