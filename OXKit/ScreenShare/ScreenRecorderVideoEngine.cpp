/*
 * Runs one share from probing to teardown. The constructor makes the capture and lends it to the
 * detector, StartPreview builds two streams with their adjusters and starts the capture, Start
 * ties the streams to transport, audio and call quality, and Stop takes it apart again. Images
 * enter through onNewVideoCaptureData, are counted and go on to the base. The adjusters look back
 * at the engine through a port that holds it weakly. The share mode lives in mode_ and is pushed
 * again once new adjusters and streams exist to take it.
 */
#include "OXKit/ScreenShare/ScreenRecorderVideoEngine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "VRLKit/Video/VideoCodecTypes.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUnits.h"

namespace {

constexpr int kCameraPositionScreen = 2;
constexpr double kThumbVideoDivisor = 2;
constexpr int kThumbBitrateNumerator = 2;
constexpr int kThumbBitrateDenominator = 3;
constexpr double kMsPerSecond = 1000.0;

using Lock = vrl::RecursiveLockGuard;

// The adjusters hold this port and the engine holds the adjusters, so the port keeps only a weak
// pointer; a strong one would close a cycle and the engine would not be freed.
class EnginePortAdapter : public ShareEnginePort {
public:
    explicit EnginePortAdapter(std::weak_ptr<ScreenRecorderVideoEngine> e) : engine_(std::move(e)) {}
    // Returns false and leaves out untouched when the engine is gone or has no transport session,
    // so the caller must check the result before it reads the measures.
    bool transportMeasures(ShareTransportMeasures& out) override {
        const auto e = engine_.lock();
        const auto s = e ? e->getTransportSession() : nullptr;
        if (!s) return false;
        out.maxPermitBitrateExceeded = s->maxPermitBitrateExceeded();
        out.trafficOut = s->trafficOut();
        out.suggestedMainKbps = s->suggestedBitrate();
        out.suggestedThumbKbps = s->suggestedThumbBitrate();
        out.maxPermitBitrateKbps = s->maxPermitBitrate();
        out.repairRate = s->repairRate();
        out.repairRateJump = s->repairRateJump();
        return true;
    }
    // Divides by the same 1024 that setVideoMaxAvergeBitrate multiplied by, so the value comes
    // back exactly: 2000 kbps is kept as 2048000 and read here as 2000. 0 means that no maximum
    // was set or that the engine is gone.
    int maxAverageBitrateKbps() override {
        const auto e = engine_.lock();
        return e ? static_cast<int>(e->maxAverageBitrateBps() / ScreenRecorderVideoEngine::kBitsPerKbitForMax) : 0;
    }

private:
    std::weak_ptr<ScreenRecorderVideoEngine> engine_;
};

}  // namespace

std::shared_ptr<ScreenRecorderVideoEngine> ScreenRecorderVideoEngine::init(VRLScreenCapture::NativeFactory factory) {
    VRL_LOGI("ScreenRecorderVideoEngine::init");
    return std::make_shared<ScreenRecorderVideoEngine>(factory);
}

// Detection runs here on a capture without a delegate, so its images do not reach the engine; the
// delegate needs shared_from_this, which does not work before construction ends. The results stay
// in the detector until StartPreview reads them.
ScreenRecorderVideoEngine::ScreenRecorderVideoEngine(VRLScreenCapture::NativeFactory factory)
    : factory_(factory), detector_(std::make_shared<DetectorImpl>()) {
    VRL_LOGI("this: %p", static_cast<void*>(this));
    auto capture = VRLScreenCapture::init(factory_, kScreenShareClientType);
    capture->SetEnableExcludeWindow(true);
    capture->setOutputHWSurface(IsEnableRenderMode());
    m_capture = capture;
    VRL_LOGI("%s", "开始探测");
    capture->CaptureSessionCreate();
    detector_->setVideoCapture(capture);
    detector_->automaticDetect();
    // The detector only borrows the capture: it lets go here, before the session is stopped, and
    // the same capture object later serves the preview.
    detector_->setVideoCapture(nullptr);
    const auto passed = detector_->getLastDetectPassedParameters();
    VRL_LOGI("detect result size: %d", static_cast<int>(passed.size()));
    for (const auto& p : passed) {
        VRL_LOGI("result %d %d %d %d size %d X %d", p.bitrate, p.frameRate, p.achievedFrameRate, p.gopSize, p.width,
                 p.height);
    }
    capture->CaptureSessionStop();
    Lock lock(m_mutex);
    // Only the capture can take the mode at this point. The adjusters do not exist yet, so the
    // call logs warnings and returns false, which is ignored; StartPreview repeats it once they
    // do.
    ChangeScreenShareMode();
}

ScreenRecorderVideoEngine::~ScreenRecorderVideoEngine() {
    VRL_LOGI("this: %p", static_cast<void*>(this));
    Lock lock(m_mutex);
    mainAdjuster_.reset();
    thumbAdjuster_.reset();
    detector_.reset();
}

// Null after Stop, which moves the capture out, so callers have to check it. The returned pointer
// keeps the capture alive while they use it without the lock.
std::shared_ptr<VRLScreenCapture> ScreenRecorderVideoEngine::screenCapture() {
    Lock lock(m_mutex);
    return std::dynamic_pointer_cast<VRLScreenCapture>(m_capture);
}

std::shared_ptr<ScreenRecorderVideoSessionOut> ScreenRecorderVideoEngine::screenStream(bool thumb) {
    Lock lock(m_mutex);
    return std::dynamic_pointer_cast<ScreenRecorderVideoSessionOut>(thumb ? m_thumbSessionOut : m_mainSessionOut);
}

// Each call makes a new adapter. The engine must already be owned by a shared pointer, so this
// cannot be called from the constructor.
std::shared_ptr<ShareEnginePort> ScreenRecorderVideoEngine::enginePort() {
    return std::make_shared<EnginePortAdapter>(std::static_pointer_cast<ScreenRecorderVideoEngine>(shared_from_this()));
}

OXVideoSize ScreenRecorderVideoEngine::outputSize() {
    Lock lock(m_mutex);
    return outputSize_;
}

OXVideoSize ScreenRecorderVideoEngine::sourceSizeForTesting() {
    Lock lock(m_mutex);
    return sourceSize_;
}

std::shared_ptr<VideoOutputAdjuster> ScreenRecorderVideoEngine::mainAdjusterForTesting() {
    Lock lock(m_mutex);
    return mainAdjuster_;
}

std::shared_ptr<VideoOutputAdjuster> ScreenRecorderVideoEngine::thumbAdjusterForTesting() {
    Lock lock(m_mutex);
    return thumbAdjuster_;
}

// The flag is tested without the lock for the common case and again under it, so two threads
// arriving together build the streams and adjusters once.
bool ScreenRecorderVideoEngine::StartPreview() {
    if (m_previewStarted) return true;
    {
        Lock lock(m_mutex);
        if (!m_previewStarted) {
            // Throws bad_weak_ptr when the engine is not owned by a shared pointer.
            const auto self = std::static_pointer_cast<ScreenRecorderVideoEngine>(shared_from_this());
            auto main = ScreenRecorderVideoSessionOut::init(m_encoderImplFactory);
            auto thumb = ScreenRecorderVideoSessionOut::init(m_encoderImplFactory);
            m_mainSessionOut = main;
            m_thumbSessionOut = thumb;
            const auto port = enginePort();
            // The adjusters come before applyDetectedParameters, which writes to both without a
            // null check. The size given here is provisional; setFullOutputSize replaces it below.
            mainAdjuster_ = VideoOutputAdjuster::init(main->streamPort(), port, outputSize_);
            thumbAdjuster_ = VideoOutputAdjuster::init(thumb->streamPort(), port, outputSize_);
            VRL_LOGI("this: %p, adjuster: %p, thumbadjuster: %p, isPreviewing: %d", static_cast<void*>(this),
                     static_cast<void*>(mainAdjuster_.get()), static_cast<void*>(thumbAdjuster_.get()),
                     m_previewStarted.load());
            m_deviceOrientation = 0;
            if (const auto capture = std::dynamic_pointer_cast<VRLScreenCapture>(m_capture)) {
                applyDetectedParameters(capture);
                // The delegate is set before the session starts further down, so the first image
                // already finds its receiver.
                capture->setDelegate(self);
                setCameraPosition(kCameraPositionScreen);
                // The flag only: the camera's own switch-on would size and
                // start the capture as a camera.
                m_cameraOn = true;

                const double scale = GetSystemDPIScale();
                const OXVideoSize scaled = VideoOutputAdjuster::roundTo(sourceSize_, scale);
                VRL_LOGI("regulateVideoSize (%dx%d), origin size: (%dx%d)", scaled.width, scaled.height,
                         sourceSize_.width, sourceSize_.height);
                // The scaled source size wins over a detected size that differs from it. The
                // bitrate found by detection belonged to the other size, so both adjusters get the
                // default for the scaled size at the main adjuster's frame rate. When the sizes
                // agree, the detected bitrates stay.
                if (scaled != outputSize_) {
                    const int kbps = ScreenRecorderVideoSessionOut::getDefaultBitRate(
                                         scaled, mainAdjuster_->getCaptureFrameRate()) /
                                     vrl::kBitsPerKbit;
                    mainAdjuster_->setWanttedBitrateKbps(kbps);
                    thumbAdjuster_->setWanttedBitrateKbps(kbps);
                }
                outputSize_ = scaled;
                capture->setCaptureVideoSize(outputSize_);
                mainAdjuster_->setFullOutputSize(outputSize_);
                thumbAdjuster_->setFullOutputSize(outputSize_);
                // Detection wrote m_videoFramerate directly; passing it through the setter applies
                // it by the normal route.
                setVideoFramerate(m_videoFramerate.load());

                const unsigned average = m_videoAverageBitrate.load();
                const unsigned maximum = maxAverageBitrate_.load();
                // A maximum of 0 means none was set, and the plain minimum would then turn the
                // bitrate into 0. With an average of 3000000 and no maximum, lower is 0 and the
                // average is used; with a maximum of 2048000 the result is 2048000.
                const unsigned lower = std::min(maximum, average);
                const unsigned bitrate = lower != 0 ? lower : average;
                VRL_LOGI("this: %p, size: (%dx%d), origin bitrate: %d, current bitrate: %d, set bitrate: %d",
                         static_cast<void*>(this), outputSize_.width, outputSize_.height, static_cast<int>(average),
                         static_cast<int>(maximum), static_cast<int>(bitrate));
                setVideoAverageBitrate(bitrate);
                capture->CaptureSessionCreate();
                capture->CaptureSessionStart();
                // Start of the period over which the average frame rate in the log is taken.
                previewStartMs_ = vrl::KitClock::steadyMs();
            }
            m_previewStarted = 1;
        }
    }
    Lock lock(m_mutex);
    // The mode may have been chosen before the adjusters and streams were made, so it is applied
    // to them now, together with the final output size.
    ChangeScreenShareMode();
    return true;
}

// Writes the size, frame rate and bitrate that StartPreview goes on with. Both adjusters must
// exist. Without a detector or a passed test, the size stays the scaled source size and the rates
// keep their earlier values.
void ScreenRecorderVideoEngine::applyDetectedParameters(const std::shared_ptr<VRLScreenCapture>& capture) {
    sourceSize_ = capture->getCaptureVideoSize();
    outputSize_ = VideoOutputAdjuster::roundTo(sourceSize_, GetSystemDPIScale());
    VRL_LOGI("regulateVideoSize (%dx%d), origin size: (%dx%d)", outputSize_.width, outputSize_.height,
             sourceSize_.width, sourceSize_.height);
    if (!detector_) return;
    const auto passed = detector_->getLastDetectPassedParameters();
    // Tests still running are ended after the results have been copied, so the choice below works
    // on a fixed list.
    if (!detector_->allTestsAreDone()) detector_->stopTest();
    VRL_LOGI("tested size %d", static_cast<int>(passed.size()));
    if (passed.empty()) return;
    auto chosen = passed.back();
    // Searches from the back, so of several passed tests with the output size the last one wins.
    // If the list holds 1920x1080 at 15 and then at 30 frames, followed by 1280x720, a 1920x1080
    // output gets the 30 frame entry; with no match the final entry, 1280x720, stays chosen.
    for (auto it = passed.rbegin(); it != passed.rend(); ++it) {
        if (it->width == outputSize_.width && it->height == outputSize_.height) {
            chosen = *it;
            break;
        }
    }
    outputSize_ = OXVideoSize{chosen.width, chosen.height};
    m_videoFramerate = chosen.frameRate;
    m_videoAverageBitrate = static_cast<unsigned>(chosen.bitrate);
    mainAdjuster_->setCaptureFrameRate(chosen.frameRate);
    mainAdjuster_->setWanttedBitrateKbps(chosen.bitrate / vrl::kBitsPerKbit);
    // Multiplies before dividing, because 2 / 3 in integers would be 0. A main stream of 2500 kbps
    // gives the thumb 5000 / 3 = 1666.
    thumbAdjuster_->setWanttedBitrateKbps(kThumbBitrateNumerator * (chosen.bitrate / vrl::kBitsPerKbit) /
                                          kThumbBitrateDenominator);
    VRL_LOGI("set output parameter as tested. outputSize: %d X %d, frameRate:%d, bitrate:%d, gopSize:%d",
             outputSize_.width, outputSize_.height, chosen.frameRate, chosen.bitrate, chosen.gopSize);
}

// Starts the preview first if needed, since the streams wired below are made there. A second call
// while running returns true and changes nothing.
bool ScreenRecorderVideoEngine::Start() {
    if (!m_previewStarted) StartPreview();
    Lock lock(m_mutex);
    if (m_started) return true;
    VRL_LOGI("this: %p, isRunning: %d, isPreviewing: %d. codec:%s", static_cast<void*>(this), m_started.load(),
             m_previewStarted.load(), Corbalith::codecName(m_codecCategory.load()));
    const auto session = m_transportSession;
    m_activeParticipants = session ? session->activeParticipants() : nullptr;
    const auto main = screenStream(false);
    const auto thumb = screenStream(true);
    // Until this point the streams have no adjuster, and a stream without one lets each image
    // through to its encoder.
    if (main) main->setVideoOutputAdjuster(mainAdjuster_);
    if (thumb) thumb->setVideoOutputAdjuster(thumbAdjuster_);
    const auto self = shared_from_this();
    // Either stream may be null and is then skipped. Without a transport session the streams get
    // uid 0.
    for (const auto& s : {main, thumb}) {
        if (!s) continue;
        s->delegate = self;
        s->isThumb = s == thumb;
        s->setUid(static_cast<uint64_t>(session ? session->ownUid() : 0));
        s->audioEngine = m_audioEngine;
        s->callQuality = m_callQuality;
        s->setVideoCodecCategory(m_codecCategory.load());
    }
    m_sessionIns.clear();
    if (session) session->setCameraOn(m_cameraOn.load());
    m_started = 1;
    return true;
}

// Does nothing unless the engine or its preview runs, so a repeated call is harmless.
void ScreenRecorderVideoEngine::Stop() {
    VRL_LOGI("this: %p, isRunning: %d, isPreviewing: %d", static_cast<void*>(this), m_started.load(),
             m_previewStarted.load());
    if (!m_started && !m_previewStarted) return;
    VRL_LOGI("Stop video engine - this: %p", static_cast<void*>(this));
    std::shared_ptr<VRLVideoCapture> capture;
    std::shared_ptr<VRLVideoSessionOut> streams[2];
    std::map<long long, std::shared_ptr<VRLVideoSessionIn>> ins;
    {
        // Everything is moved out under the lock and wound down after it is released, so the mutex
        // is not held while the capture stops and its thread may still be delivering an image.
        // Others who take the lock from now on find null pointers.
        Lock lock(m_mutex);
        m_started = 0;
        m_previewStarted = 0;
        m_activeParticipants.reset();
        capture = std::move(m_capture);
        streams[0] = std::move(m_mainSessionOut);
        streams[1] = std::move(m_thumbSessionOut);
        mainAdjuster_.reset();
        thumbAdjuster_.reset();
        ins.swap(m_sessionIns);
    }
    if (capture) {
        capture->CaptureSessionStop();
        capture->CaptureSessionDestroy();
        capture->setDelegate(nullptr);
        capture.reset();
        if (const auto session = getTransportSession()) session->setCameraOn(false);
        // Images times 1000 over milliseconds: 1800 images in 60000 ms log as 30. The test for a
        // positive time avoids a division by zero, and both counters are reset for the next
        // preview.
        const int64_t elapsed = vrl::KitClock::steadyMs() - previewStartMs_.load();
        VRL_LOGI("this: %p, average fps: %g", static_cast<void*>(this),
                 elapsed > 0 ? static_cast<double>(capturedImages_.load()) * kMsPerSecond / elapsed : 0.0);
        previewStartMs_ = 0;
        capturedImages_ = 0;
    }
    for (const auto& s : streams) {
        if (!s) continue;
        s->handleEnterBackground();
        if (const auto screen = std::dynamic_pointer_cast<ScreenRecorderVideoSessionOut>(s)) {
            // The stream holds its own reference to the adjuster, so resetting the engine's
            // pointer above is not enough to free it.
            screen->setVideoOutputAdjuster(nullptr);
        }
    }
    for (const auto& in : ins) {
        if (in.second) in.second->handleEnterBackground();
    }
    // The session was told that the camera is off, but the engine's own flag goes back to on, the
    // value Start hands to the session.
    m_cameraOn = true;
    VRL_LOGI("Screen Recorder Video engine stopped.");
}

// Setting the current mode again returns false. A false for a new mode does not mean it was lost:
// before the preview there are no adjusters to take it, yet it stays in mode_ and StartPreview
// applies it.
bool ScreenRecorderVideoEngine::SetScreenShareMode(int mode) {
    const int current = mode_.load();
    if (mode == current) {
        VRL_LOGW("this: %p, mode: %d, current mode: %d", static_cast<void*>(this), mode, current);
        return false;
    }
    VRL_LOGI("this: %p, mode: %d", static_cast<void*>(this), mode);
    mode_ = mode;
    Lock lock(m_mutex);
    return ChangeScreenShareMode();
}

bool ScreenRecorderVideoEngine::ChangeScreenShareMode() {
    // Callers already hold this mutex in several places, which works only because it is recursive.
    Lock lock(m_mutex);
    const int mode = mode_.load();
    // Only the video mode is encoded as camera content; each other value counts as screen content.
    const VideoContentType content = mode == kScreenShareVideo ? VIDEO_CONTENT_CAMERA : VIDEO_CONTENT_SCREEN;
    bool ret1 = false;
    if (const auto capture = std::dynamic_pointer_cast<VRLScreenCapture>(m_capture)) {
        ret1 = capture->SetScreenShareMode(mode);
    } else {
        VRL_LOGW("invalid screen capture - this: %p, mode: %d", static_cast<void*>(this), mode);
    }
    const auto main = std::dynamic_pointer_cast<ScreenRecorderVideoSessionOut>(m_mainSessionOut);
    const auto thumb = std::dynamic_pointer_cast<ScreenRecorderVideoSessionOut>(m_thumbSessionOut);
    bool ret2 = false;
    if (!mainAdjuster_) {
        VRL_LOGW("invalid adjuster - this: %p, adjuster: %p, mode: %d", static_cast<void*>(this),
                 static_cast<void*>(mainAdjuster_.get()), mode);
    } else {
        mainAdjuster_->SetScreenShareMode(mode);
        if (main) main->setVideoContentType(content);
        ret2 = true;
        // An empty size, as before the preview has worked one out, is not passed on, so the stream
        // keeps the size it has.
        if (main && !outputSize_.isEmpty()) main->setOutputSize(outputSize_);
    }
    bool ret3 = false;
    if (!thumbAdjuster_) {
        VRL_LOGW("invalid thumbadjuster - this: %p, thumbadjuster: %p, mode: %d", static_cast<void*>(this),
                 static_cast<void*>(thumbAdjuster_.get()), mode);
    } else {
        thumbAdjuster_->SetScreenShareMode(mode);
        if (thumb) thumb->setVideoContentType(content);
        ret3 = true;
        if (thumb && !outputSize_.isEmpty()) {
            // In video mode the thumb stream is reduced by kThumbVideoDivisor; in other modes it
            // carries the full output size like the main stream.
            thumb->setOutputSize(mode == kScreenShareVideo ? VideoOutputAdjuster::roundTo(outputSize_, kThumbVideoDivisor)
                                                           : outputSize_);
        }
    }
    // True only if the capture accepted the mode and both adjusters exist. A missing stream does
    // not lower the result.
    const bool result = ret1 && ret2 && ret3;
    VRL_LOGI("this: %p, result: %d, ret1: %d, ret2: %d, ret3: %d", static_cast<void*>(this), result, ret1, ret2, ret3);
    return result;
}

// A request for H264 can end as automatic choice: if the debug switch is on and
// decideVideoCodecForUser answers with another codec, VIDEO_CODEC_AUTO goes to the base instead.
// Other categories pass unchanged.
bool ScreenRecorderVideoEngine::setVideoCodecCategory(VideoCodecCategory c) {
    if (c == VIDEO_CODEC_H264) {
        if (m_codecCategory.load() == VIDEO_CODEC_H264) return true;
        if (ScreenShareTryHevc()) {
            const VideoCodecCategory answer = decideVideoCodecForUser(0, false, nullptr);
            VRL_LOGI("try265. m_nVideoCodec:%d, ret:%d", m_codecCategory.load(), answer);
            if (answer != VIDEO_CODEC_H264) c = VIDEO_CODEC_AUTO;
        }
    }
    return VRLVideoEngine::setVideoCodecCategory(c);
}

// The encoder limit and the remembered maximum differ on purpose of size. 1920x1080 has 2073600
// pixels, below the threshold, so 2000 kbps is passed as it is; 2560x1440 has 3686400, so the base
// gets 3200. The adjusters and StartPreview work with the unscaled 2000, kept as 2048000 bits and
// only when the base accepted the call. The factor follows the output size at the time of the
// call.
bool ScreenRecorderVideoEngine::setVideoMaxAvergeBitrate(unsigned kbps) {
    const OXVideoSize size = outputSize();
    const unsigned given =
        size.area() > kLargeOutputPixels ? static_cast<unsigned>(std::trunc(kbps * kLargeOutputMaxFactor)) : kbps;
    const bool ok = VRLVideoEngine::setVideoMaxAvergeBitrate(given);
    if (ok) maxAverageBitrate_ = kbps * kBitsPerKbitForMax;
    return ok;
}

void ScreenRecorderVideoEngine::setVideoAverageBitrate(unsigned bps) {
    VRLVideoEngine::setVideoAverageBitrate(bps);
    // The thumb stream gets the same figure as the base call; before the preview there is no
    // stream and only the base takes it.
    if (const auto thumb = thumbStream()) thumb->setAverageBitrate(bps);
}

void ScreenRecorderVideoEngine::onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                                      std::shared_ptr<VRLVideoFrameContext> context) {
    // Uses atomics alone, so the capture's thread does not wait here for the engine's mutex. The
    // incremented value is kept in n, so each multiple of kFpsLogEvery is seen by one call.
    const int64_t n = ++capturedImages_;
    if (n % kFpsLogEvery == 0) {
        const int64_t elapsed = vrl::KitClock::steadyMs() - previewStartMs_.load();
        if (elapsed > 0) {
            VRL_LOGI("this: %p, average fps: %g", static_cast<void*>(this),
                     static_cast<double>(n) * kMsPerSecond / elapsed);
        }
    }
    VRLVideoEngine::onNewVideoCaptureData(std::move(image), std::move(context));
}

// ---- pass-throughs to the capture ------------------------------------------------

#define VRL_SCREEN_CAPTURE_OR(fallback)                                               \
    const auto capture = screenCapture();                                             \
    if (!capture) {                                                                   \
        VRL_LOGW("invalid screen capture - this: %p", static_cast<void*>(this));      \
        return fallback;                                                              \
    }

void ScreenRecorderVideoEngine::setWindowTitle(const std::string& title) {
    // Without a capture the title is dropped without a log line or a result, unlike the calls
    // below.
    if (const auto capture = screenCapture()) capture->setWindowTitle(title);
}

bool ScreenRecorderVideoEngine::IsEnableExcludeWindow() {
    // The macro declares the capture used on the next line, and returns its argument after a
    // warning when there is none. A false can therefore mean a missing capture as well as a
    // refusal by it.
    VRL_SCREEN_CAPTURE_OR(false)
    return capture->IsEnableExcludeWindow();
}

void ScreenRecorderVideoEngine::SetEnableExcludeWindow(bool enable) {
    // The empty argument turns the macro's return into a bare one, as a void method needs.
    VRL_SCREEN_CAPTURE_OR()
    capture->SetEnableExcludeWindow(enable);
}

bool ScreenRecorderVideoEngine::SetExcludeWindows(const std::vector<int64_t>& windows,
                                                  const std::vector<bool>& alpha_flags) {
    VRL_SCREEN_CAPTURE_OR(false)
    return capture->SetExcludeWindows(windows, alpha_flags);
}

bool ScreenRecorderVideoEngine::AddExcludeWindow(int64_t window, bool alpha_flag) {
    VRL_SCREEN_CAPTURE_OR(false)
    return capture->AddExcludeWindow(window, alpha_flag);
}

bool ScreenRecorderVideoEngine::RemoveExcludeWindow(int64_t window) {
    VRL_SCREEN_CAPTURE_OR(false)
    return capture->RemoveExcludeWindow(window);
}

bool ScreenRecorderVideoEngine::ClearExcludeWindows() {
    VRL_SCREEN_CAPTURE_OR(false)
    return capture->ClearExcludeWindows();
}

void ScreenRecorderVideoEngine::BeginFullScreenExclude(int64_t window) {
    VRL_SCREEN_CAPTURE_OR()
    capture->BeginFullScreenExclude(window);
}

void ScreenRecorderVideoEngine::EndFullScreenExclude(int64_t window) {
    VRL_SCREEN_CAPTURE_OR()
    capture->EndFullScreenExclude(window);
}

bool ScreenRecorderVideoEngine::SelectWindow(int64_t window) {
    VRL_SCREEN_CAPTURE_OR(false)
    return capture->SelectWindow(window);
}

bool ScreenRecorderVideoEngine::SelectScreen(int64_t screen) {
    VRL_SCREEN_CAPTURE_OR(false)
    return capture->SelectScreen(screen);
}

#undef VRL_SCREEN_CAPTURE_OR
