// The engine's lifecycle: preview, start, stop, camera on and off, and the
// application's background and foreground notices.

#include "VRLKit/Video/VRLVideoEngine.h"

#include <unistd.h>

#include <algorithm>

#include "VRLKit/Video/DefVideoOutputSizeAdjuster.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Same number that presetCaptureSize maps to 848 by 480, so the ratio check below applies to that
// preset.
constexpr int kPreset480 = 4;
constexpr double kWideRatioMax = 1.81;
constexpr double kWideRatioMin = 1.2;
constexpr OXVideoSize kVga{640, 480};

// Judges the shape regardless of orientation by dividing the long side by the short one. 1280 by
// 720 gives 1.78 and 640 by 480 gives 1.33, both accepted, while 960 by 480 gives 2.0 and is bad.
// A zero or negative short side counts as bad, which also keeps the division away from zero.
bool ratioIsBad(const OXVideoSize& s) {
    const int l = std::max(s.width, s.height);
    const int sh = std::min(s.width, s.height);
    if (sh <= 0) return true;
    const double r = static_cast<double>(l) / sh;
    return r > kWideRatioMax || r < kWideRatioMin;
}

}  // namespace

// Checks the size the camera really delivers and, if its shape is bad, asks for 640 by 480 and
// creates the session again. created is written just on that second creation, so the caller must
// fill it with the current state first. The result is false when the second creation fails; a
// missing capture or an acceptable size gives true.
bool check480pRealSize(std::shared_ptr<VRLVideoCapture> capture, bool& created) {
    if (!capture) return true;
    OXVideoSize s = capture->getCaptureVideoSize();
    if (!ratioIsBad(s)) return true;
    VRL_LOGI("480p selected camera radio is bad :%d*%d, try select again", std::max(s.width, s.height),
             std::min(s.width, s.height));
    capture->setCaptureVideoSize(kVga);
    created = capture->CaptureSessionCreate();
    if (!created) return false;
    s = capture->getCaptureVideoSize();
    // A second bad shape is logged and then accepted: there is one retry, and a camera with an odd
    // shape is preferred to no camera.
    if (ratioIsBad(s)) {
        VRL_LOGE("480p selected again camera radio is bad too");
    }
    return true;
}

// Leaves m_virtualBackground non-null on return, falling back to the no-op manager when there is
// no factory or the factory yields nothing. StartPreview relies on this when it calls Start on it
// without a test. Later calls keep the existing manager.
void VRLVideoEngine::ensureVirtualBackground() {
    vrl::RecursiveLockGuard lock(m_mutex);
    if (m_virtualBackground) return;
    if (m_virtualBackgroundFactory) m_virtualBackground = m_virtualBackgroundFactory();
    if (!m_virtualBackground) m_virtualBackground = std::make_unique<OXNoopVirtualBgrMgr>();
}

// Collects the inputs for the pure rate function from the engine's present state. Any kind of HEVC
// decoding counts, software included, and a missing session counts as a CPU that is not busy.
int VRLVideoEngine::deriveDefaultFrameRate() {
    vrl::video::DefaultRateInput in;
    in.preset = m_videoPreset;
    in.maxSize = m_maxVideoSize;
    in.lowEnd = lowEnd();
    in.allPreChecked = s_allPreChecked;
    in.decodesHevc = codecSupport(VIDEO_CODEC_H265, false) != VIDEO_CODEC_SUPPORT_NONE;
    const auto session = getTransportSession();
    in.cpuHigh = session ? session->isCPUHigh() : false;
    return vrl::video::defaultFrameRate(in);
}

bool VRLVideoEngine::check480pIfNeeded() {
    // A preset of 0 means none was set explicitly, so the effective one is asked for instead.
    if (m_videoPreset == kPreset480 || (m_videoPreset == 0 && getVideoPreset() == kPreset480)) {
        // Seeded with the present state because check480pRealSize leaves it alone when no new
        // session is needed. Starting from false would switch the camera off on each successful
        // check.
        bool created = m_cameraOn;
        const bool ok = check480pRealSize(getDevice(), created);
        m_cameraOn = created;
        return ok;
    }
    return true;
}

// Opens the camera and starts capturing. The flag is tested once without the lock as a quick exit
// and again under it, since another thread may have finished the preview in between. The lock has
// to be recursive: ensureVirtualBackground takes the same mutex again while it is held here.
bool VRLVideoEngine::StartPreview() {
    if (m_previewStarted) return true;
    vrl::RecursiveLockGuard lock(m_mutex);
    if (!m_previewStarted) {
        ensureVirtualBackground();
        m_deviceOrientation = 0;
        if (!m_capture) {
            m_virtualBackground->Start(this);
            if (!s_allPreChecked) startPreCheckThread();
            const int64_t t0 = vrl::KitClock::steadyMs();
            m_capture = VRLVideoCapture::init(m_captureImplFactory, m_deviceManager.lock());
            m_capture->setDelegate(shared_from_this());
            setCameraPosition(2);
            // A rate of -1 means unset. A rate that came from the defaults is derived again as
            // well, because the load or the size limit may have changed since; a rate chosen
            // explicitly is kept.
            if (m_videoFramerate == -1 || m_defaultFramerate) m_videoFramerate = deriveDefaultFrameRate();
            // The rate, preset and bitrate are applied before CaptureSessionCreate, so that the
            // session is created with these values already set.
            setVideoFramerate(m_videoFramerate);
            setVideoPreset(m_videoPreset);
            setVideoAverageBitrate(m_videoAverageBitrate);
            const int64_t t1 = vrl::KitClock::steadyMs();
            m_cameraOn = m_capture->CaptureSessionCreate();
            if (!m_cameraOn) {
                // The delegate is cleared before the capture is dropped, so that it no longer
                // refers to this engine. Emptying m_capture also lets a later call build a new one
                // instead of taking the setup as done.
                m_capture->setDelegate(nullptr);
                m_capture.reset();
                return false;
            }
            if (!check480pIfNeeded()) return false;
            const int64_t t2 = vrl::KitClock::steadyMs();
            if (m_cameraOn) m_capture->CaptureSessionStart();
            VRL_LOGI("video device init:%d, create:%d, start:%d", static_cast<int>(t1 - t0),
                     static_cast<int>(t2 - t1), static_cast<int>(vrl::KitClock::steadyMs() - t2));
        }
    }
    m_previewStarted = 1;
    return true;
}

// Builds the two outgoing streams, hands the session its settings, then opens the preview if it is
// not running yet. With m_started already set the stream setup is skipped, and what remains is the
// load check, the preview and the encoder preparation.
bool VRLVideoEngine::Start() {
    ensureVirtualBackground();
    if (!m_started) {
        if (!s_preChecked) preCheckVideoAbilities(false);
        m_retainedRemoteFrames = 0;
        const auto session = getTransportSession();
        // Local references let the streams be configured after the lock is released, without
        // reading the members again.
        std::shared_ptr<VRLVideoSessionOut> streams[2];
        {
            vrl::RecursiveLockGuard lock(m_mutex);
            m_activeParticipants = session ? session->activeParticipants() : nullptr;
            m_mainSessionOut = VRLVideoSessionOut::init(m_encoderImplFactory);
            m_thumbSessionOut = VRLVideoSessionOut::init(m_encoderImplFactory);
            streams[0] = m_mainSessionOut;
            streams[1] = m_thumbSessionOut;
        }
        for (const auto& s : streams) {
            const bool thumb = s == streams[1];
            const char* name = thumb ? "thumb" : "main";
            s->delegate = shared_from_this();
            s->isThumb = thumb;
            s->callQuality = m_callQuality;
            s->setUid(static_cast<uint64_t>(session ? session->ownUid() : 0));
            s->audioEngine = m_audioEngine;
            const bool catOk = s->setVideoCodecCategory(m_codecCategory);
            VRL_LOGI("set %s video stream codec category to %d return %d", name, m_codecCategory.load(), catOk);
            const bool modeOk = s->setVideoCodecMode(m_encodeCodecMode);
            VRL_LOGI("set %s video stream codec mode to %d return %d", name, m_encodeCodecMode.load(), modeOk);
            auto adjuster = m_outputSizeAdjusterFactory ? m_outputSizeAdjusterFactory(thumb) : createDefAdjuster(thumb);
            // The adjuster gets a weak reference to the engine. The engine holds the stream and
            // the stream holds the adjuster, so a strong one would close a cycle and keep all
            // three alive.
            if (adjuster) adjuster->setVideoEngine(std::weak_ptr<VRLVideoEngineLoad>(shared_from_this()));
            s->sizeAdjuster = adjuster;
            // The rate may still be -1 here, as the preview that derives it can run later. Cast to
            // unsigned, that would become a huge rate, so a rate that is not positive is not
            // passed on.
            if (m_videoFramerate > 0) s->setFramerate(static_cast<unsigned>(m_videoFramerate.load()));
        }
        {
            vrl::RecursiveLockGuard lock(m_mutex);
            // Incoming streams left from an earlier run are dropped, so the new call starts with
            // an empty map.
            m_sessionIns.clear();
        }
        if (session) {
            session->setCameraOn(m_cameraOn);
            session->setSoftBitrateLimit(static_cast<int>(m_maxAverageBitrate.load()));
            session->setDecoderCapacity(makeDecoderCapacity());
        }
        m_started = 1;
        if (platform.keepScreenOn) platform.keepScreenOn(true);
        if (platform.highPerformance) platform.highPerformance(true);
        if (platform.allowScreenSaver) platform.allowScreenSaver(false);
        m_gpuLoadHigh = false;
        m_selfDisplayed = true;
        m_needCaptureData = true;
    }
    scheduleLoadCheck();
    if (!m_previewStarted && !StartPreview()) return false;
    // The session's flag was written before the preview opened the camera;
    // the members' layout must not report a running camera as off.
    if (const auto session = getTransportSession()) session->setCameraOn(m_cameraOn);
    if (const auto capture = getDevice()) {
        capture->setOutputHWSurface(true);
        const OXPixelFormat format = capture->getLastOutputPixelFormat();
        const OXVideoSize size = capture->getCaptureVideoSize();
        // The encoders are prepared ahead when the capture already knows its format and both sides
        // of its size. Otherwise this step is skipped and Start still succeeds.
        if (format != OX_PIX_FMT_NONE && size.width != 0 && size.height != 0) {
            for (const auto& s : {mainStream(), thumbStream()}) {
                if (s) s->prepareEncoder(format, size);
            }
        }
    }
    return true;
}

void VRLVideoEngine::scheduleLoadCheck() {
    // Weakly held: a stopped engine's last pending check must not keep it.
    std::weak_ptr<VRLVideoEngine> weak = shared_from_this();
    VRLDispatch::sharedInst().scheduleOnMainQueue(
        [weak] {
            if (const auto self = weak.lock()) self->checkGpuLoad();
        },
        kLoadCheckMs);
}

void VRLVideoEngine::destroyCaptureAsync(std::shared_ptr<VRLVideoCapture> capture) {
    // The device may take its time to close; Stop does not wait for it. A
    // previous teardown still running is waited for here (bounded: it holds
    // what it uses, and the thread reaper takes it after the wait).
    // The capture lets go of this engine here, on the caller's thread: the
    // teardown thread must hold nothing that keeps the engine.
    capture->setDelegate(nullptr);
    destroyCaptureThread_ = VRLThread(
        "DestroyCapture",
        [capture]() mutable {
            // The lambda is mutable because the reset below changes its own copy of the pointer; a
            // plain lambda holds its captures as const.
            VRL_LOGI("video capture destroy starting in thread %d\n", static_cast<int>(gettid()));
            capture->CaptureSessionDestroy();
            capture.reset();
            VRL_LOGI("video capture device released");
        },
        VRLThread::Uses::kOnlyWhatItHolds);
}

// Takes the engine down in order: flags, camera, outgoing streams, incoming streams, then the
// session. Pointers are copied or swapped out under m_mutex and used after it is released, since
// the calls on them may block or need the mutex themselves. A second call returns at once because
// both flags are already clear.
void VRLVideoEngine::Stop() {
    if (!m_started && !m_previewStarted) return;
    VRL_LOGI("Stop video engine");
    {
        // The flag changes under the mutex and the notice follows, so that a thread which tests
        // the flag under the same mutex before waiting cannot miss the wake-up.
        vrl::LockGuard lock(threadMutex_);
        skipPreCheck_ = true;
    }
    threadWake_.notify_all();
    if (platform.keepScreenOn) platform.keepScreenOn(false);
    if (platform.highPerformance) platform.highPerformance(false);
    if (platform.allowScreenSaver) platform.allowScreenSaver(true);
    m_previewStarted = 0;
    m_started = 0;
    m_cameraOn = false;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        m_activeParticipants.reset();
    }
    // Back to the unset values, so that the next preview derives its rate afresh and does not
    // inherit this call's settings.
    m_videoFramerate = -1;
    m_videoPreset = 0;
    // Replaced atomically, as other threads may be reading the pointer; a plain assignment to a
    // shared pointer would race with them.
    std::atomic_store(&m_transformMeta, std::make_shared<OXVideoTransformMeta>());
    std::shared_ptr<VRLVideoCapture> capture;
    VirtualBackgroundManager* stage = nullptr;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        capture = m_capture;
        stage = m_virtualBackground.get();
    }
    if (capture) {
        // Capturing stops before the virtual background does, and the member is emptied before the
        // teardown begins, so getDevice no longer leads new callers to a camera that is closing.
        capture->CaptureSessionStop();
        if (stage) stage->Stop();
        {
            vrl::RecursiveLockGuard lock(m_mutex);
            m_capture.reset();
        }
        destroyCaptureAsync(std::move(capture));
        if (const auto session = getTransportSession()) session->setCameraOn(false);
        m_videoPreset = 0;
    }
    std::shared_ptr<VRLVideoSessionOut> streams[2];
    std::map<long long, std::shared_ptr<VRLVideoSessionIn>> ins;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        streams[0].swap(m_mainSessionOut);
        streams[1].swap(m_thumbSessionOut);
    }
    for (const auto& s : streams) {
        if (s) s->handleEnterBackground();
    }
    // After the stop nothing of the engine's runs on: a switch still under
    // way sees its replacement abandoned and ends.
    for (const auto& s : streams) {
        // Joined without holding m_mutex: a switch thread that needed the mutex to finish would
        // otherwise block this wait for good.
        if (s) s->joinSwitchThreads();
    }
    VRL_LOGI("Video session out cleaned. Cleaning video session in ...");
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        ins.swap(m_sessionIns);
    }
    for (const auto& kv : ins) kv.second->handleEnterBackground();
    std::shared_ptr<VRLTransportSession> session;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        m_glViews.clear();
        // The session is given up with the stop, so a new one has to be set before the next Start.
        // Without it the streams get uid 0 and the session settings are skipped.
        session.swap(m_transportSession);
    }
    // The session held this engine as its video delegate; let it go so that
    // neither keeps the other.
    if (session && session->videoDelegate().get() == this) session->setVideoDelegate(nullptr);
    VRL_LOGI("Video engine stopped.");
}

// Switches the camera during a call and returns true at once if the state already matches. Off
// stops and destroys the capture session on the calling thread, unlike Stop, and keeps the capture
// object so that it can be opened again.
bool VRLVideoEngine::setCameraOn(bool on) {
    if (on == m_cameraOn.load()) return true;
    if (!on) {
        m_cameraOn = false;
        if (const auto capture = getDevice()) {
            capture->CaptureSessionStop();
            capture->CaptureSessionDestroy();
        }
        if (const auto session = getTransportSession()) session->setCameraOn(false);
        for (const auto& s : {mainStream(), thumbStream()}) {
            if (s) s->handleEnterBackground();
        }
        return true;
    }
    VRL_LOGI("set cameraon begin.");
    if (m_videoFramerate == -1 || m_defaultFramerate) {
        const int f = deriveDefaultFrameRate();
        if (f != m_videoFramerate) {
            m_videoFramerate = f;
            setVideoFramerate(f);
        }
    }
    setVideoPreset(m_videoPreset);
    if (!getDevice()) {
        VRL_LOGE("Set cameraon but capture device is null. Force start preview.");
        if (!StartPreview()) return false;
    }
    if (!check480pIfNeeded()) return false;
    // The outgoing streams are woken and their encoders prepared before capturing starts, so that
    // they are ready when frames arrive.
    for (const auto& s : {mainStream(), thumbStream()}) {
        if (s) s->handleEnterForeground();
    }
    const auto capture = getDevice();
    if (capture) {
        const OXPixelFormat format = capture->getLastOutputPixelFormat();
        const OXVideoSize size = capture->getCaptureVideoSize();
        if (format != OX_PIX_FMT_NONE && size.width != 0 && size.height != 0) {
            for (const auto& s : {mainStream(), thumbStream()}) {
                if (s) s->prepareEncoder(format, size);
            }
        }
    }
    // Takes the real outcome of the start, not the wish. A failed start leaves the flag false, and
    // the session is told the same value.
    m_cameraOn = capture ? capture->CaptureSessionStart() : false;
    if (const auto session = getTransportSession()) session->setCameraOn(m_cameraOn);
    VRL_LOGI("set cameraon finish: %s.", m_cameraOn ? "YES" : "NO");
    return m_cameraOn;
}

// Pauses capture and all streams but leaves m_cameraOn as it was, because handleEnterForeground
// reads it to decide whether to start capturing again. The incoming map is copied so that its
// streams are called without the lock.
void VRLVideoEngine::handleEnterBackground(void*) {
    VRL_LOGI("didEnterBackground");
    m_inBackground = true;
    if (const auto capture = getDevice()) capture->CaptureSessionStop();
    for (const auto& s : {mainStream(), thumbStream()}) {
        if (s) s->handleEnterBackground();
    }
    std::map<long long, std::shared_ptr<VRLVideoSessionIn>> ins;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        ins = m_sessionIns;
    }
    for (const auto& kv : ins) kv.second->handleEnterBackground();
    if (const auto session = getTransportSession()) session->setInForeground(false);
}

void VRLVideoEngine::handleEnterForeground(void*) {
    m_inBackground = false;
    for (const auto& s : {mainStream(), thumbStream()}) {
        if (s) s->handleEnterForeground();
    }
    const auto capture = getDevice();
    // A camera that the user had switched off stays off after the return to the foreground.
    if (m_cameraOn && capture) capture->CaptureSessionStart();
    std::map<long long, std::shared_ptr<VRLVideoSessionIn>> ins;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        ins = m_sessionIns;
    }
    const auto session = getTransportSession();
    for (const auto& kv : ins) {
        kv.second->handleEnterForeground();
        // Decoding resumes after a gap, and predicted frames would refer to pictures that were
        // missed. Each sender is therefore asked for a frame that can be decoded by itself.
        if (session) session->askForIFrameFrom(kv.first);
    }
    if (session) session->setInForeground(true);
}

void VRLVideoEngine::handleResignActive(void*) { VRL_LOGI("willResignActive"); }

void VRLVideoEngine::handleBecameActive(void*) {
    VRL_LOGI("didBecameActive");
    // Becoming active resumes the media just after a system call interruption; an ordinary
    // activation is merely logged.
    if (m_hasSystemCallInterrupted) {
        handleEnterForeground(nullptr);
        m_hasSystemCallInterrupted = false;
        if (const auto session = getTransportSession()) session->setInterrupted(false);
    }
}
