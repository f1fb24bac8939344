/*
 * Ties the camera capture, the main and thumbnail outgoing streams and the incoming streams, keyed
 * by uid, to one transport session. Accessors such as getDevice copy a shared pointer out under
 * the recursive m_mutex, and callers use the object after the lock is released, so it stays alive
 * even if the engine drops it meanwhile. A setting such as the bitrate is stored first and then
 * passed to whichever live object exists; its getter refreshes the stored value from that object
 * or falls back to it. Codec probe results and the CPU load level are static, shared by the
 * engines of the process.
 */
#include "VRLKit/Video/VRLVideoEngine.h"

#include "VRLKit/Video/VRLAudioEngineVideoPort.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

std::atomic<bool> VRLVideoEngine::m_hasSystemCallInterrupted{false};
std::atomic<bool> VRLVideoEngine::s_preChecked{false};
std::atomic<bool> VRLVideoEngine::s_allPreChecked{false};
// Taken as present until something clears it, so a size chosen before any probe counts on hardware
// encoding.
std::atomic<bool> VRLVideoEngine::s_has264HardwareEncoder{true};
std::atomic<int> VRLVideoEngine::s_cpuHighLoadLevel{0};
std::atomic<int64_t> VRLVideoEngine::s_lastCpuLevelChange{0};
// The first index is the codec category; the second is 0 for decoding and 1 for encoding, as
// codecSupport reads it.
std::atomic<int> VRLVideoEngine::s_codecSupports[6][2] = {};
std::atomic<int> VRLVideoEngine::s_hevcEncoderLatch{-1};
vrl::Mutex VRLVideoEngine::s_preCheckMutex;

std::shared_ptr<VRLVideoEngine> VRLVideoEngine::init() { return std::make_shared<VRLVideoEngine>(); }

VRLVideoEngine::VRLVideoEngine()
    : m_queue(VRLDispatch::sharedInst().createQueue()), m_transformMeta(std::make_shared<OXVideoTransformMeta>()) {}

VRLVideoEngine::~VRLVideoEngine() {
    VRL_LOGI("this: %p", static_cast<void*>(this));
    {
        // The flag changes under threadMutex_ and before the notify, so a thread that tests it
        // under that mutex cannot check, miss the wake-up and then sleep on.
        vrl::LockGuard lock(threadMutex_);
        closing_ = true;
    }
    // The probe runs on this engine's members: it stops at its next codec and
    // is joined before they go. Neither helper thread holds a reference to the
    // engine, so this never runs on one of them.
    preCheckCancelled_.store(true);
    threadWake_.notify_all();
    preCheckThread_.join(kHelperJoinWait);
    destroyCaptureThread_.join(kHelperJoinWait);
}

void VRLVideoEngine::joinHelperThreadsForTesting() {
    // The destructor's wait: a thread handed to the reaper would go on
    // using this engine's members after the engine went.
    vrl::RecursiveLockGuard lock(m_mutex);
    preCheckThread_.join(kHelperJoinWait);
    destroyCaptureThread_.join(kHelperJoinWait);
}

int VRLVideoEngine::codecSupport(VideoCodecCategory c, bool encoder) {
    // The category indexes a fixed array, so a value outside the range is answered as unsupported
    // before the lookup.
    if (c < 0 || c > kVideoCodecCategoryMax) return VIDEO_CODEC_SUPPORT_NONE;
    return s_codecSupports[c][encoder ? 1 : 0].load();
}

void VRLVideoEngine::resetProcessStateForTesting(int cpuLevel, int64_t lastLevelChange) {
    vrl::LockGuard lock(s_preCheckMutex);
    s_preChecked = false;
    s_allPreChecked = false;
    s_has264HardwareEncoder = true;
    s_cpuHighLoadLevel = cpuLevel;
    s_lastCpuLevelChange = lastLevelChange;
    for (auto& pair : s_codecSupports) {
        pair[0] = 0;
        pair[1] = 0;
    }
    s_hevcEncoderLatch = -1;
}

long long VRLVideoEngine::ownUid() {
    // Works on a copy of the session pointer, so m_mutex is not held during the call into the
    // session. A result of 0 means there is no session.
    const auto session = getTransportSession();
    return session ? session->ownUid() : 0;
}

// An injected coin decides when one is set, which makes the outcome repeatable; otherwise the
// lowest bit of a random number gives even odds.
bool VRLVideoEngine::drawCoin() const { return coin ? coin() : (vrl::Random::u32() & 1) != 0; }

bool VRLVideoEngine::lowEnd() const {
    return isLowEndDevice ? isLowEndDevice() : VRLDeviceInfo::sharedInst().isLowEndDevice();
}

// The result is never null: without a factory it is a wrapper with no implementation, whose calls
// do nothing, so callers can use it unchecked.
std::shared_ptr<VRLVideoEncoder> VRLVideoEngine::makeEncoderWrapper() const {
    return m_encoderImplFactory ? VRLVideoEncoder::init(m_encoderImplFactory) : VRLVideoEncoder::init();
}

std::shared_ptr<VRLVideoDecoder> VRLVideoEngine::makeDecoderWrapper() const {
    return m_decoderImplFactory ? VRLVideoDecoder::init(m_decoderImplFactory) : VRLVideoDecoder::init();
}

// ---- wiring ------------------------------------------------------------------

std::shared_ptr<VRLTransportSession> VRLVideoEngine::getTransportSession() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_transportSession;
}

void VRLVideoEngine::setTransportSession(std::shared_ptr<VRLTransportSession> session) {
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        m_transportSession = session;
    }
    // A null session only clears the stored pointer; the setup below needs a live one.
    if (!session) return;
    // shared_from_this needs the engine to be owned by a shared_ptr already, as init() arranges,
    // so this method cannot be called from the constructor.
    session->setVideoDelegate(shared_from_this());
    // The queued task holds only a weak reference, so it does not prolong the session and does
    // nothing if the session ends before the task runs.
    std::weak_ptr<VRLTransportSession> weak = session;
    VRLDispatch::sharedInst().runOnQueue(m_queue, [weak] {
        if (const auto s = weak.lock()) s->setInForeground(true);
    });
    session->setInterrupted(false);
    session->setCameraOn(false);
}

std::shared_ptr<const VRLVideoEngine::ParticipantMap> VRLVideoEngine::getActiveParticipants() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_activeParticipants;
}

// Replaces the participant list and drops the incoming streams of those who left. With streams for
// 7 and 9 and a list holding only 7, the stream of 9 is erased and sent to the background. A call
// before the engine has started is ignored and the list is not stored.
void VRLVideoEngine::setActiveParticipants(std::shared_ptr<const ParticipantMap> participants) {
    if (!isStarted()) return;
    std::vector<std::shared_ptr<VRLVideoSessionIn>> gone;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        m_activeParticipants = participants;
        // A null or empty list is stored, but it removes no incoming stream and sends no transform
        // command.
        if (!participants || participants->empty()) return;
        for (auto it = m_sessionIns.begin(); it != m_sessionIns.end();) {
            if (participants->count(it->first) == 0) {
                gone.push_back(it->second);
                // erase returns the next element, so the loop must not advance the iterator on
                // this branch.
                it = m_sessionIns.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs after this method's lock is released; gone holds the references that keep the erased
    // streams alive until then.
    for (const auto& in : gone) in->handleEnterBackground();
    const auto meta = localTransformMeta();
    const long long me = ownUid();
    // An active local transform is sent again on each non-empty update, marked "repeat" and with
    // the own uid in both id places.
    if (meta && meta->isActive() && getTransportSession()) {
        sendVideoTransformMetaCommand(OXVideoTransformMetaCommand::fromMeta(*meta, me, me, "repeat"));
    }
}

void VRLVideoEngine::setNetQuality(std::shared_ptr<VRLCallQuality> quality) {
    vrl::RecursiveLockGuard lock(m_mutex);
    m_callQuality = std::move(quality);
}

void VRLVideoEngine::setAudioEngine(std::shared_ptr<VRLAudioEngine> engine) {
    // The engine is wrapped in an adapter, so the rest of this class sees only the port interface.
    // A null engine removes the port.
    setAudioPort(engine ? std::make_shared<VRLAudioEngineVideoPort>(engine) : nullptr);
}

void VRLVideoEngine::setAudioPort(std::shared_ptr<VRLVideoAudioPort> port) {
    vrl::RecursiveLockGuard lock(m_mutex);
    m_audioEngine = std::move(port);
}

std::shared_ptr<VRLVideoAudioPort> VRLVideoEngine::audioPort() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_audioEngine;
}

std::shared_ptr<VRLVideoCapture> VRLVideoEngine::getDevice() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_capture;
}

std::shared_ptr<VRLVideoSessionOut> VRLVideoEngine::mainStream() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_mainSessionOut;
}

std::shared_ptr<VRLVideoSessionOut> VRLVideoEngine::thumbStream() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_thumbSessionOut;
}

std::shared_ptr<VRLVideoSessionIn> VRLVideoEngine::sessionInOf(long long uid) {
    vrl::RecursiveLockGuard lock(m_mutex);
    const auto it = m_sessionIns.find(uid);
    return it == m_sessionIns.end() ? nullptr : it->second;
}

size_t VRLVideoEngine::sessionInCountForTesting() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_sessionIns.size();
}

void VRLVideoEngine::registerGLView(std::shared_ptr<VRLGLView> view, long long uid) {
    VRL_LOGI("请求视频流: uid:%lld 绑定GLView:%lld", uid, view ? view->viewIdentifier() : 0LL);
    vrl::RecursiveLockGuard lock(m_mutex);
    m_glViews.emplace(uid, std::move(view));
}

void VRLVideoEngine::unRegisterGLView(std::shared_ptr<VRLGLView> view, long long uid) {
    VRL_LOGI("请求视频流: uid:%lld 解除绑定GLView:%lld", uid, view ? view->viewIdentifier() : 0LL);
    vrl::RecursiveLockGuard lock(m_mutex);
    m_glViews.erase(uid);
}

bool VRLVideoEngine::hasRegisteredViewForTesting(long long uid) {
    vrl::RecursiveLockGuard lock(m_mutex);
    const auto it = m_glViews.find(uid);
    return it != m_glViews.end() && it->second != nullptr;
}

VRLVideoOrientation VRLVideoEngine::getCameraOrientation() const {
    // getDevice is not const because it takes the lock; the cast is there for that, and this
    // method changes no setting.
    auto* self = const_cast<VRLVideoEngine*>(this);
    const auto capture = self->getDevice();
    return capture ? capture->getCameraOrientation() : 0;
}

void VRLVideoEngine::forceSetCameraOrientation(VRLVideoOrientation o) {
    if (const auto capture = getDevice()) capture->setCameraOrientation(o);
}

// ---- settings ------------------------------------------------------------------

VRLVideoCameraPosition VRLVideoEngine::getCameraPosition() {
    if (const auto capture = getDevice()) m_cameraPosition = capture->getCameraPosition();
    return m_cameraPosition;
}

void VRLVideoEngine::setCameraPosition(VRLVideoCameraPosition position) {
    m_cameraPosition = position;
    const auto capture = getDevice();
    // Only 1 and 2 reach the capture. Another value is merely stored, and with a live capture the
    // next getCameraPosition overwrites it with the device's own answer.
    if (capture && (position == 1 || position == 2)) capture->setCameraPosition(position);
}

unsigned VRLVideoEngine::getVideoAverageBitrate() {
    if (const auto main = mainStream()) m_videoAverageBitrate = main->getAverageBitrate();
    return m_videoAverageBitrate;
}

void VRLVideoEngine::setVideoAverageBitrate(unsigned bps) {
    m_videoAverageBitrate = bps;
    if (const auto main = mainStream()) main->setAverageBitrate(bps);
}

int VRLVideoEngine::getVideoFramerate() {
    if (const auto capture = getDevice()) m_videoFramerate = capture->getCaptureFrameRate();
    return m_videoFramerate;
}

void VRLVideoEngine::setVideoFramerate(int fps) {
    if (fps < 1) {
        VRL_LOGW("Wrong framerate toset:%d. ignore", fps);
        return;
    }
    // The comparison has to come before the store on the next line, or it would always be true.
    m_defaultFramerate = fps == m_videoFramerate.load();
    m_videoFramerate = fps;
    const char* kind = m_defaultFramerate ? "default" : "";
    if (const auto capture = getDevice()) {
        capture->setCaptureFrameRate(fps);
        // The device may settle on another rate, so the result is read back. If 15 is asked and
        // the device reports 30, m_videoFramerate becomes 30, the capture is told that 15 is
        // wanted, and the streams are set to 15.
        const int r = capture->getCaptureFrameRate();
        VRL_LOGI("Try set %s framerate at :%d and result:%d", kind, fps, r);
        m_videoFramerate = r;
        if (r > fps) capture->setWanttedFrameRate(fps);
    } else {
        VRL_LOGI("Try set %s framerate at :%d", kind, fps);
    }
    setStreamsFramerate(fps);
}

void VRLVideoEngine::setStreamsFramerate(int rate) {
    for (const auto& s : {mainStream(), thumbStream()}) {
        // Missing streams are skipped, and so are those already at this rate, which avoids a
        // needless change to their encoder settings.
        if (s && s->getExpectedFrameRate() != rate) s->setFramerate(static_cast<unsigned>(rate));
    }
}

VRLCallVideoPreset VRLVideoEngine::getVideoPreset() {
    const auto capture = getDevice();
    if (!capture) return m_videoPreset;
    const int p = vrl::video::presetOfCaptureSize(capture->getCaptureVideoSize());
    // A stored 0 is the automatic choice and is kept, although the preset of the actual capture
    // size is returned. A stored nonzero preset is corrected when the capture runs at a different
    // one.
    if (m_videoPreset != 0 && m_videoPreset != p) m_videoPreset = p;
    return p;
}

void VRLVideoEngine::setVideoPreset(VRLCallVideoPreset preset) {
    m_videoPreset = preset;
    int used = preset;
    // Preset 0 is resolved from the maximum size when one is set, but m_videoPreset keeps the 0,
    // so a later call can tell that no explicit preset was chosen. Either way the capture size is
    // limited by m_maxVideoSize.
    if (preset == 0 && m_maxVideoSize.width > 0 && m_maxVideoSize.height > 0) {
        used = vrl::video::presetOfMaxSize(m_maxVideoSize);
        VRL_LOGI("video final preset %d by default preset", used);
    } else {
        VRL_LOGI("video preset %d", preset);
    }
    if (const auto capture = getDevice()) capture->setCaptureVideoSize(vrl::video::limitedCaptureSize(used, m_maxVideoSize));
}

bool VRLVideoEngine::SetMaxVideoSize(const OXVideoSize& size) {
    // The probe is requested before the size is chosen, because the choice below depends on
    // s_has264HardwareEncoder. Small sizes skip this cost, and so does a process already checked.
    if (vrl::video::isLargeMaxSize(size) && size.width > 0 && size.height > 0 && !s_preChecked) {
        preCheckVideoAbilities(false);
    }
    const int cores = VRLDeviceInfo::sharedInst().cpu_core_number();
    const auto choice = vrl::video::chooseMaxVideoSize(size, s_has264HardwareEncoder, cores);
    if (!choice.store) return false;
    // A capped request still stores the reduced size but returns false, so false does not mean
    // that the limit is unchanged.
    if (choice.capped) {
        VRL_LOGW("We get %d core CPU and without hardware encoder, don't allow video size larger than 720p. Wanted "
                 "max size:%d,%d. Set to 720p.",
                 cores, size.width, size.height);
        m_maxVideoSize = choice.size;
        return false;
    }
    m_maxVideoSize = choice.size;
    VRL_LOGI("set max output video size to %d*%d by set param:%d*%d", choice.size.width, choice.size.height,
             size.width, size.height);
    return true;
}

VideoCodecCategory VRLVideoEngine::getVideoCodecCategory() {
    if (const auto main = mainStream()) m_codecCategory = main->getVideoCodecCategory();
    return m_codecCategory;
}

bool VRLVideoEngine::setVideoCodecCategory(VideoCodecCategory c) {
    m_codecCategory = c;
    const auto main = mainStream();
    // Without a main stream the category is kept in m_codecCategory and the result is false, so a
    // caller cannot read false as the value being lost.
    const bool ok = main ? main->setVideoCodecCategory(c) : false;
    VRL_LOGI("set video codec category to %d return :%d", c, ok);
    return ok;
}

VideoCodecMode VRLVideoEngine::getVideoEnCodecMode() {
    if (const auto main = mainStream()) m_encodeCodecMode = main->getVideoCodecMode();
    return m_encodeCodecMode;
}

bool VRLVideoEngine::setVideoEnCodecMode(VideoCodecMode mode) {
    m_encodeCodecMode = mode;
    const auto main = mainStream();
    const auto thumb = thumbStream();
    bool mainOk = false;
    bool thumbOk = false;
    if (main) {
        mainOk = main->setVideoCodecMode(mode);
        VRL_LOGI("set video codec mode to %d return :%d", mode, mainOk);
    }
    if (thumb) {
        thumbOk = thumb->setVideoCodecMode(mode);
        VRL_LOGI("set thumb video codec mode to %d return :%d", mode, thumbOk);
    }
    // True needs both streams to exist and both to accept. A refusal by the main stream does not
    // stop the thumbnail from being tried, and m_encodeCodecMode keeps the new mode in any case.
    return main && thumb && mainOk && thumbOk;
}

bool VRLVideoEngine::setVideoDeCodecMode(VideoCodecMode mode) {
    if (mode == m_decodeCodecMode) return true;
    m_decodeCodecMode = mode;
    // The mode goes to a decoder wrapper that is made and destroyed within this statement; its
    // answer is not used, and the running incoming streams are not touched here.
    makeDecoderWrapper()->setVideoCodecMode(mode);
    VRL_LOGI("set video decode mode, codec_mode:%d", mode);
    return true;
}

bool VRLVideoEngine::setVideoMaxAvergeBitrate(unsigned kbps) {
    constexpr unsigned kLowestMaxBitrate = 24;
    // The limit itself is refused: 24 returns false and changes nothing, while 25 is stored and
    // passed to the session.
    if (kbps <= kLowestMaxBitrate) {
        VRL_LOGW("Cannot set max video bitrate to %d", static_cast<int>(kbps));
        return false;
    }
    m_maxAverageBitrate = kbps;
    VRL_LOGI("max avg bitrate set to %d.", static_cast<int>(kbps));
    if (const auto session = getTransportSession()) session->setSoftBitrateLimit(static_cast<int>(kbps));
    return true;
}

void VRLVideoEngine::addExcludeEncoder(const std::string& name) { makeEncoderWrapper()->addExcludeEncoder(name); }

void VRLVideoEngine::clearExcludeEncoders() { makeEncoderWrapper()->clearExcludeEncoders(); }

bool VRLVideoEngine::setCameraId(const VRLDeviceId& id) {
    const auto capture = getDevice();
    if (!capture) {
        VRL_LOGI("set_camera_id::no_capture");
        return false;
    }
    if (!capture->setCameraId(id)) {
        // A refused camera also marks the camera as off, whereas a missing capture leaves that
        // flag alone.
        m_cameraOn = false;
        VRL_LOGI("set_camera_id::capture_return_false");
        return false;
    }
    return true;
}

bool VRLVideoEngine::isCameraValid() {
    // Without a live device manager the platform is not asked at all, and a platform with no hook
    // counts as having no free camera.
    if (m_deviceManager.expired()) return false;
    return platform.hasFreeCamera ? platform.hasFreeCamera() : false;
}

void VRLVideoEngine::SetVirtualBackgroundAlgorithm(VirtualBackgroundAlgorithm a) {
    vrl::RecursiveLockGuard lock(m_mutex);
    // The call is made under m_mutex, so the background object cannot be swapped during it.
    // Without such an object the setting is dropped, not kept for later.
    if (m_virtualBackground) m_virtualBackground->SetAlgorithm(a);
}

VirtualBackgroundAlgorithm VRLVideoEngine::GetVirtualBackgroundAlgorithm() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_virtualBackground ? m_virtualBackground->GetAlgorithm() : 0;
}

void VRLVideoEngine::SetVirtualBackgroundBackground(const std::string& path) {
    vrl::RecursiveLockGuard lock(m_mutex);
    if (m_virtualBackground) m_virtualBackground->SetBackground(path);
}

std::string VRLVideoEngine::GetVirtualBackgroundBackground() {
    vrl::RecursiveLockGuard lock(m_mutex);
    return m_virtualBackground ? m_virtualBackground->GetBackground() : std::string();
}
