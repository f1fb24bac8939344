/*
 * Passes capture calls on to a native screen capturer that the wrapper owns, and answers with
 * false, zero, an empty size or no action when there is none. The capturer is made once, in init,
 * and the client type is applied right after, so the process-wide counts follow the owner. From
 * then on native_ goes from set to null and is not filled again, which is why the forwards test it
 * on each call. The exclusion calls that change something also log an error when it is null; the
 * other forwards fail silently.
 */
#include "OXKit/ScreenShare/VRLScreenCapture.h"

#include <utility>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::unique_ptr<ScreenCaptureImpl> FFMpegScreenCaptureImplFactory(VRLScreenCapture* owner, int) {
    return std::make_unique<ScreenCaptureImpl>(owner, VRLScreenCaptureImpl::kTransient);
}

std::shared_ptr<VRLScreenCapture> VRLScreenCapture::init(NativeFactory factory, int client_type) {
    auto capture = std::make_shared<VRLScreenCapture>(client_type);
    // The factory receives the wrapper's raw address, so the wrapper has to be built first. The
    // capturer is owned by that wrapper and goes with it, so the pointer needs no reference count.
    if (factory) capture->native_ = factory(capture.get(), client_type);
    capture->SetClientType();
    VRL_LOGI("this: %p, native: %p, client: %d", static_cast<void*>(capture.get()),
             static_cast<void*>(capture->native_.get()), client_type);
    return capture;
}

VRLScreenCapture::VRLScreenCapture(int client_type) : client_type_(client_type) {
    VRL_LOGI("this: %p, client: %d", static_cast<void*>(this), client_type);
}

VRLScreenCapture::~VRLScreenCapture() {
    // A virtual call in a destructor runs this class's version, even if a derived class overrides
    // it. After an earlier explicit call native_ is null and this does nothing.
    destoryNativeSelf();
    VRL_LOGI("this: %p, client: %d", static_cast<void*>(this), client_type_);
}

void VRLScreenCapture::SetClientType() {
    if (native_) native_->SetClientType(client_type_);
}

int VRLScreenCapture::LiveCountForTesting(int client_type) { return VRLScreenCaptureImpl::RefCountOf(client_type); }

std::string VRLScreenCapture::RefCount() { return VRLScreenCaptureImpl::RefCount(); }

bool VRLScreenCapture::hasNative(bool log_exclusion) const {
    if (native_) return true;
    if (log_exclusion) VRL_LOGE("invalid screen capture - this: %p", static_cast<const void*>(this));
    return false;
}

void VRLScreenCapture::destoryNativeSelf() {
    if (!native_) return;
    // The capture thread stops before the capturer goes, so no image
    // arrives at a wrapper being destroyed.
    native_->stopCaptureSession();
    native_->destroyCaptureSession();
    // The address is kept for the log line alone, since reset() clears the pointer; it must not be
    // dereferenced afterwards.
    void* gone = native_.get();
    native_.reset();
    VRL_LOGI("this: %p, native: %p, client: %d", static_cast<void*>(this), gone, client_type_);
}

void VRLScreenCapture::setCaptureVideoSize(OXVideoSize size) {
    if (native_) native_->setCaptureVideoSize(size);
}

bool VRLScreenCapture::setCaptureFrameRate(int rate) { return native_ && native_->setCaptureFrameRate(rate); }

// Without a native part the size is a default-constructed OXVideoSize, so callers need to handle
// that as well as real sizes.
OXVideoSize VRLScreenCapture::getCaptureVideoSize() const {
    return native_ ? native_->getCaptureVideoSize() : OXVideoSize{};
}

int VRLScreenCapture::getCaptureFrameRate() const { return native_ ? native_->getCaptureFrameRate() : 0; }

void VRLScreenCapture::setActualNeedCaptureData(bool need) {
    if (native_) native_->setActualNeedCaptureData(need);
}

void VRLScreenCapture::setOutputHWSurface(bool on) {
    if (native_) native_->setOutputHWSurface(on);
}

// False also means that a session already exists, so a caller can't take it as proof that creation
// was tried and failed. Destroy the session before creating another.
bool VRLScreenCapture::CaptureSessionCreate() {
    if (!native_ || native_->isCaptureSessionCreated()) return false;
    return native_->createCaptureSession(nullptr);
}

bool VRLScreenCapture::CaptureSessionStart() { return native_ && native_->startCaptureSession(); }

void VRLScreenCapture::CaptureSessionStop() {
    if (native_) native_->stopCaptureSession();
}

void VRLScreenCapture::CaptureSessionDestroy() {
    if (native_) native_->destroyCaptureSession();
}

bool VRLScreenCapture::setWindowTitle(const std::string& title) { return native_ && native_->setWindowTitle(title); }

bool VRLScreenCapture::SelectWindow(int64_t window) {
    return native_ && native_->SelectWindow(static_cast<long>(window));
}

bool VRLScreenCapture::SelectScreen(int64_t screen) {
    return native_ && native_->SelectScreen(static_cast<long>(screen));
}

// Without a native part is_window keeps the value the caller gave it; read it only after a true
// result.
bool VRLScreenCapture::GetMode(bool& is_window) { return native_ && native_->GetMode(is_window); }

bool VRLScreenCapture::IsEnableExcludeWindow() { return native_ && native_->IsEnableExcludeWindow(); }

void VRLScreenCapture::SetEnableExcludeWindow(bool enable) {
    if (native_) native_->SetEnableExcludeWindow(enable);
}

// The handles are converted one by one to the native long type. The two lists are passed on
// without comparing their lengths here, so the pairing of window and flag by position is left to
// the native part.
bool VRLScreenCapture::SetExcludeWindows(const std::vector<int64_t>& windows, const std::vector<bool>& alpha_flags) {
    if (!hasNative(true)) return false;
    return native_->SetExcludeWindows(std::vector<long>(windows.begin(), windows.end()), alpha_flags);
}

bool VRLScreenCapture::AddExcludeWindow(int64_t window, bool alpha_flag) {
    return hasNative(true) && native_->AddExcludeWindow(static_cast<long>(window), alpha_flag);
}

bool VRLScreenCapture::RemoveExcludeWindow(int64_t window) {
    return hasNative(true) && native_->RemoveExcludeWindow(static_cast<long>(window));
}

bool VRLScreenCapture::ClearExcludeWindows() { return hasNative(true) && native_->ClearExcludeWindows(); }

void VRLScreenCapture::BeginFullScreenExclude(int64_t window) {
    if (hasNative(true)) native_->BeginFullScreenExclude(static_cast<long>(window));
}

void VRLScreenCapture::EndFullScreenExclude(int64_t window) {
    if (hasNative(true)) native_->EndFullScreenExclude(static_cast<long>(window));
}

bool VRLScreenCapture::SetScreenShareMode(int mode) { return native_ && native_->SetScreenShareMode(mode); }

// Without a native part the answer is 0, which a caller can't tell from a native mode of 0.
int VRLScreenCapture::GetScreenShareMode() { return native_ ? native_->GetScreenShareMode() : 0; }

bool VRLScreenCapture::setCapturePixelFormat(const OXPixelFormat& format) {
    return native_ && native_->setCapturePixelFormat(format);
}
