/*
 * Adapts one screen capture to the port the recorder drives. Nearly everything is forwarded
 * unchanged, and no session state is kept here, so the order of create, start, stop and destroy is
 * up to the caller. The real work is in detectParameters, which lends the same capture to a
 * short-lived detector and translates its findings.
 */
#include "OXKit/assembly/RecorderScreenCapture.h"

#include <utility>

#include "OXKit/ScreenShare/VRLScreenCapture.h"
#include "OXKit/ScreenShare/ScreenRecordParameterDetector.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

RecorderScreenCapture::RecorderScreenCapture(std::shared_ptr<VRLScreenCapture> capture)
    : capture_(std::move(capture)) {}

std::shared_ptr<RecorderScreenCapture> RecorderScreenCapture::forRecording() {
    return std::make_shared<RecorderScreenCapture>(
        VRLScreenCapture::init(FFMpegScreenCaptureImplFactory, ScreenCaptureImpl::kRecording));
}

// Lends the capture to a detector made for this call, runs the detection, takes the capture back
// and returns the parameter sets that passed. The detector works on the recorder's own capture,
// not on a second one. The result is empty when nothing passed.
std::vector<RecorderCaptureParameter> RecorderScreenCapture::detectParameters() {
    auto detector = std::make_shared<DetectorImpl>();
    detector->setVideoCapture(capture_);
    detector->automaticDetect();
    // Unlinks the capture from the detector, which may still have tests open at this point; the
    // stop for those comes below.
    detector->setVideoCapture(nullptr);
    const auto passed = detector->getLastDetectPassedParameters();
    // `passed` is already a copy, so stopping the unfinished tests cannot change what is returned.
    if (!detector->allTestsAreDone()) detector->stopTest();
    std::vector<RecorderCaptureParameter> out;
    out.reserve(passed.size());
    // Copied field by field into the recorder's own type, in the detector's order, so callers need
    // not know the detector's types.
    for (const auto& p : passed) out.push_back(RecorderCaptureParameter{p.width, p.height, p.frameRate, p.gopSize});
    VRL_LOGI("detect result size: %d", static_cast<int>(out.size()));
    return out;
}

void RecorderScreenCapture::setOutputHWSurface(bool hardware) { capture_->setOutputHWSurface(hardware); }

void RecorderScreenCapture::setWindowTitle(const std::string& title) { capture_->setWindowTitle(title); }

bool RecorderScreenCapture::setCaptureFrameRate(int fps) { return capture_->setCaptureFrameRate(fps); }

int RecorderScreenCapture::getCaptureFrameRate() { return capture_->getCaptureFrameRate(); }

bool RecorderScreenCapture::CaptureSessionCreate() { return capture_->CaptureSessionCreate(); }

bool RecorderScreenCapture::CaptureSessionStart() { return capture_->CaptureSessionStart(); }

void RecorderScreenCapture::CaptureSessionStop() { capture_->CaptureSessionStop(); }

void RecorderScreenCapture::CaptureSessionDestroy() { capture_->CaptureSessionDestroy(); }

void RecorderScreenCapture::setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> delegate) {
    // The caller's share of the delegate is moved on to the capture; this adapter keeps none.
    capture_->setDelegate(std::move(delegate));
}

OXVideoSize RecorderScreenCapture::getCaptureVideoSize() { return capture_->getCaptureVideoSize(); }

void RecorderScreenCapture::setCaptureVideoSize(OXVideoSize size) { capture_->setCaptureVideoSize(size); }

bool RecorderScreenCapture::capturesWindow() {
    bool is_window = false;
    // True only when the query succeeds and reports a window; a failed query counts as not a
    // window.
    return capture_->GetMode(is_window) && is_window;
}

bool RecorderScreenCapture::SelectWindow(long window) { return capture_->SelectWindow(window); }

bool RecorderScreenCapture::SelectScreen(long screen) { return capture_->SelectScreen(screen); }
