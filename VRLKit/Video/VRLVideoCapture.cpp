/*
 * Passes camera samples from the platform object to the delegate with a new frame context, counts
 * them, and steers the platform's frame rate, size and camera. Session and selection calls run
 * under the recursive lock_, while sample callbacks rely on atomics and two small mutexes.
 * Repeated drops feed back into control: the drop callback decides under dropMutex_, releases it,
 * then lowers the wanted rate through setWanttedFrameRate, which takes lock_. CaptureSessionStart
 * creates the session if needed and clears the counters and the drop record.
 */
#include "VRLKit/Video/VRLVideoCapture.h"

#include <algorithm>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr VRLVideoCameraPosition kFrontPositionA = 0;
constexpr VRLVideoCameraPosition kFrontPositionB = 2;
constexpr int kRateTolerance = 2;
// Five drop seconds within this span lower the wanted rate.
constexpr int64_t kDropSpanSeconds = 9;
constexpr int kHighRateFrom = 16;
constexpr int kHighRateDivisor = 3;
constexpr int kMsPerSecond = 1000;

}  // namespace

std::shared_ptr<VRLVideoCapture> VRLVideoCapture::init(Factory factory, std::shared_ptr<VRLDeviceManager> dm) {
    auto capture = std::make_shared<VRLVideoCapture>();
    capture->deviceManager_ = dm;
    // The factory's result is cast from void*, so it must point to exactly a
    // VRLVideoCaptureNativeImpl. This object takes ownership and deletes it in destoryNativeSelf.
    // A missing factory or a null result leads to the built-in implementation.
    if (factory) capture->native_ = static_cast<VRLVideoCaptureNativeImpl*>(factory(capture.get()));
    if (!capture->native_) capture->createNativeSelf();
    return capture;
}

VRLVideoCapture::~VRLVideoCapture() {
    // In a destructor a virtual call runs this class's version, so an override in a derived class
    // is not reached from here.
    destoryNativeSelf();
    VRL_LOGI("输出帧数: %d  丢弃帧数: %d", outputCount_.load(), droppedCount_.load());
}

void VRLVideoCapture::createNativeSelf() { native_ = new VRLVideoCaptureNativeImpl(this); }

void VRLVideoCapture::destoryNativeSelf() {
    vrl::RecursiveLockGuard lk(lock_);
    delete native_;
    native_ = nullptr;
}

void VRLVideoCapture::setDelegate(std::shared_ptr<VRLVideoCaptureDelegate> d) {
    vrl::LockGuard lk(delegateMutex_);
    delegate_ = std::move(d);
}

// Promotes the weak link to a strong one under the mutex. The delegate then stays alive through a
// callback made after the mutex is released; the result is null once its owner has let go.
std::shared_ptr<VRLVideoCaptureDelegate> VRLVideoCapture::getDelegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return delegate_.lock();
}

// ---- samples -----------------------------------------------------------------

void VRLVideoCapture::onDidOutputSample(std::shared_ptr<OXVideoImageBuffer> image, void* /*sample*/) {
    auto ctx = std::make_shared<VRLVideoFrameContext>();
    const VRLVideoCameraPosition pos = cameraPosition_.load();
    if (pos == kFrontPositionA || pos == kFrontPositionB) ctx->setFlag(VRLVideoFrameFlagFrontCamera);
    const int orientation = VRLVideoFrameContext::cameraOrientationFlag(cameraOrientation_.load());
    // A negative result means there is no flag to set, and orientations below 1, including the
    // initial 0, set none either.
    if (orientation >= 0 && cameraOrientation_.load() >= 1) ctx->setFlag(static_cast<unsigned short>(orientation));
    // A null image is still delivered, with the context's own initial timestamp.
    if (image) ctx->timestamp = static_cast<int64_t>(image->getTs());
    if (auto d = getDelegate()) {
        d->onNewVideoCaptureData(image, ctx);
    } else if (vrl::Random::chance(1, 10)) {
        VRL_LOGE("(1/10) receive data - VideoCapture: no delegate.\n");
    }
    outputCount_.fetch_add(1);
    sampleCount_.fetch_add(1);
}

// Records the distinct seconds in which samples were dropped, not the number of drops. When five
// are gathered, their span decides whether the rate goes down, and the record starts afresh either
// way.
void VRLVideoCapture::onDidDropSample(std::shared_ptr<OXVideoImageBuffer> /*image*/, void* /*sample*/) {
    droppedCount_.fetch_add(1);
    sampleCount_.fetch_add(1);
    const int64_t s = vrl::KitClock::wallMs() / kMsPerSecond;
    bool lower = false;
    {
        vrl::LockGuard lk(dropMutex_);
        if (dropSecondCount_ == 0) {
            VRL_LOGI("drop sample buffer.");
            dropSeconds_[0] = s;
            dropSecondCount_ = 1;
            return;
        }
        // Comparing with the latest entry is enough to make many drops within one second count
        // once.
        if (s == dropSeconds_[static_cast<size_t>(dropSecondCount_ - 1)]) {
            if (vrl::Random::chance(1, 10)) VRL_LOGI("drop sample buffer. (1/10)");
            return;
        }
        VRL_LOGI("drop sample buffer.");
        dropSeconds_[static_cast<size_t>(dropSecondCount_++)] = s;
        if (dropSecondCount_ < kDropSeconds) return;
        // Drops in seconds 100, 101, 103, 106 and 109 span 9 and lower the rate; with 110 as the
        // last the span is 10 and nothing changes.
        lower = dropSeconds_[kDropSeconds - 1] - dropSeconds_[0] <= kDropSpanSeconds;
        dropSecondCount_ = 0;
    }
    // Outside the drop record's lock: lowering the rate takes the control
    // lock, which a session start holds while it resets the record.
    if (lower) lowerWantedRateAfterDrops();
}

// Works out a lower wanted rate and leaves the capture rate alone. At capture rate 30, a wanted 30
// becomes 20 and a wanted 20 becomes 14, since 20 / 3 is 6 in integers. Below a capture rate of 16
// the steps are small: 15 to 12, 12 to 10, 9 to 8, and 3 or less stays.
void VRLVideoCapture::lowerWantedRateAfterDrops() {
    const int c = captureFrameRate_.load();
    int w = wantedFrameRate_.load();
    if (c >= kHighRateFrom) {
        const int f = std::min(w, c) / kHighRateDivisor;
        VRL_LOGI("前10秒中，有5秒有dropSample，帧率由%d降到%d (暂不执行)", c, c - f);
        w -= f;
    } else if (w == 15) {
        w = 12;
    } else if (w >= 10) {
        w -= 2;
    } else if (w >= 4) {
        w -= 1;
    }
    // Stored before the platform is asked, so the lower figure stands even if setWanttedFrameRate
    // returns false.
    wantedFrameRate_.store(w);
    setWanttedFrameRate(w);
}

// ---- control -------------------------------------------------------------------

bool VRLVideoCapture::setCaptureFrameRate(int rate) {
    std::vector<int32_t> rates;
    {
        vrl::RecursiveLockGuard lk(lock_);
        if (native_) rates = native_->getSupportedFrameRate();
    }
    if (rates.empty()) {
        vrl::RecursiveLockGuard lk(lock_);
        VRL_LOGI("selected camera %d %s supported frame rate list is empty.", cameraPosition_.load(),
                 cameraId_.name.c_str());
        return false;
    }
    std::sort(rates.begin(), rates.end());
    rates.erase(std::remove_if(rates.begin(), rates.end(), [](int32_t r) { return r <= 0; }), rates.end());
    if (rates.empty()) {
        vrl::RecursiveLockGuard lk(lock_);
        VRL_LOGI("selected camera %d %s supported frame rate list isn't empty but all <=0.", cameraPosition_.load(),
                 cameraId_.name.c_str());
        return false;
    }
    int chosen;
    if (rate > rates.back() + kRateTolerance || rate < rates.front() - kRateTolerance) return false;
    if (rate >= rates.back()) {
        chosen = rates.back();
    } else if (rate <= rates.front()) {
        chosen = rates.front();
    } else {
        // The request lies strictly between the lowest and highest rates here, so upper_bound
        // cannot return begin and stepping back is valid. The result is the highest rate not above
        // the request.
        chosen = *std::prev(std::upper_bound(rates.begin(), rates.end(), rate));
    }
    vrl::RecursiveLockGuard lk(lock_);
    // The lock was released after the list was read, so native_ is tested again.
    const bool ok = native_ && native_->setCaptureFrameRate(chosen);
    if (ok) {
        captureFrameRate_.store(chosen);
        // A new capture rate also resets the wanted rate, undoing any reduction made after drops.
        wantedFrameRate_.store(chosen);
    }
    return ok;
}

bool VRLVideoCapture::setWanttedFrameRate(int rate) {
    if (rate > captureFrameRate_.load()) {
        VRL_LOGW("set want frame rate %d larger than framerate:%d", rate, captureFrameRate_.load());
        return false;
    }
    vrl::RecursiveLockGuard lk(lock_);
    // Without a platform part the value is only remembered and the call succeeds; with one, it is
    // stored only if the platform accepts it.
    if (!native_ || native_->setWanttedFrameRate(rate)) {
        wantedFrameRate_.store(rate);
        return true;
    }
    return false;
}

int VRLVideoCapture::getWanttedFrameRate() const { return wantedFrameRate_.load(); }

void VRLVideoCapture::setCaptureVideoSize(OXVideoSize size) {
    vrl::RecursiveLockGuard lk(lock_);
    if (!native_) return;
    // The platform may adjust the request, so getCaptureVideoSize can report a size other than the
    // one asked for. A refused size leaves the old one recorded.
    const OXVideoSize s = native_->autoSelectSizeForDevice(size);
    if (native_->setCaptureVideoSize(s)) {
        captureSize_ = s;
        VRL_LOGI("try set video capture size to %d*%d and final size is %d*%d", size.width, size.height, s.width,
                 s.height);
    }
}

bool VRLVideoCapture::setCameraPosition(VRLVideoCameraPosition position) {
    if (position == cameraPosition_.load()) return true;
    vrl::RecursiveLockGuard lk(lock_);
    if (!native_ || !native_->selectDevice(position)) return false;
    cameraPosition_.store(position);
    // A camera chosen by position replaces one chosen by id, so the remembered id no longer
    // applies.
    cameraId_.deviceName.clear();
    cameraId_.id.clear();
    return true;
}

bool VRLVideoCapture::setCameraId(const VRLDeviceId& id) {
    VRL_LOGI("begin_capture_set_camera_id");
    vrl::RecursiveLockGuard lk(lock_);
    // Nothing to undo when neither side names a camera. Repeating a non-empty id still goes to the
    // platform.
    if (id.id.empty() && cameraId_.id.empty()) return true;
    if (!native_ || !native_->selectDevice(id)) {
        VRL_LOGI("capture_set_camera_id::false");
        return false;
    }
    // A device picked by id brings its own position, which onDidOutputSample needs for the front
    // camera flag.
    cameraPosition_.store(native_->getCameraPosition());
    cameraId_ = id;
    return true;
}

OXVideoSize VRLVideoCapture::getCaptureVideoSize() const {
    vrl::RecursiveLockGuard lk(lock_);
    return captureSize_;
}
OXPixelFormat VRLVideoCapture::getLastOutputPixelFormat() const {
    return native_ ? native_->getLastOutputPixelFormat() : OX_PIX_FMT_NONE;
}
VRLVideoCameraPosition VRLVideoCapture::getCameraPosition() const { return cameraPosition_.load(); }
VRLDeviceId VRLVideoCapture::getCameraId() { return native_ ? native_->getSelectedCamera() : VRLDeviceId{}; }
std::vector<VRLDeviceId> VRLVideoCapture::getCameraList() const {
    return native_ ? native_->getCameraList() : std::vector<VRLDeviceId>{};
}
int VRLVideoCapture::getCaptureFrameRate() const { return captureFrameRate_.load(); }
void VRLVideoCapture::setActualNeedCaptureData(bool need) {
    if (native_) native_->setActualNeedCaptureData(need);
}
void VRLVideoCapture::setOutputHWSurface(bool on) {
    if (native_) native_->setOutputHWSurface(on);
}
void VRLVideoCapture::setBindingView(void* view) {
    if (native_) native_->setBindingView(view);
}

bool VRLVideoCapture::CaptureSessionCreate() {
    vrl::RecursiveLockGuard lk(lock_);
    if (!native_) return false;
    if (native_->isCaptureSessionCreated()) return true;
    return native_->createCaptureSession(std::function<void()>());
}

bool VRLVideoCapture::CaptureSessionStart() {
    vrl::RecursiveLockGuard lk(lock_);
    outputCount_.store(0);
    droppedCount_.store(0);
    sampleCount_.store(0);
    {
        vrl::LockGuard dk(dropMutex_);
        // Drops from an earlier session must not add up with new ones to lower the rate.
        dropSecondCount_ = 0;
        dropSeconds_.fill(0);
    }
    if (!native_) return false;
    if (!native_->isCaptureSessionCreated() && !native_->createCaptureSession(std::function<void()>())) return false;
    const int rate = native_->getCaptureFrameRate();
    captureFrameRate_.store(rate);
    const int wanted = wantedFrameRate_.load();
    // Zero means no wanted rate has been set yet. A lower one survives a restart: wanted 12 with a
    // platform rate of 30 stays 12, while wanted 60 becomes 30.
    if (wanted == 0 || wanted > rate) wantedFrameRate_.store(rate);
    // A session already running is left alone and still reported as success, though its counters
    // have been reset above.
    if (!native_->isRunning()) {
        VRL_LOGI("video capture session start, fps %d...", rate);
        native_->startCaptureSession();
    }
    return true;
}

// Stops the flow but keeps the created session, so a later start can reuse it;
// CaptureSessionDestroy is what removes it.
void VRLVideoCapture::CaptureSessionStop() {
    vrl::RecursiveLockGuard lk(lock_);
    if (native_ && native_->isRunning()) {
        VRL_LOGI("video capture session stop...");
        native_->stopCaptureSession();
    }
}

void VRLVideoCapture::CaptureSessionDestroy() {
    vrl::RecursiveLockGuard lk(lock_);
    if (native_ && native_->isCaptureSessionCreated()) native_->destroyCaptureSession();
}
