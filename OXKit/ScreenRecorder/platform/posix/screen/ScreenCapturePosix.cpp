#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCapturePosix.h"

#include <chrono>

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int64_t kMsPerSecond = 1000;
constexpr char kThreadName[] = "ScreenCapturePosix";
}  // namespace

ScreenCapturePosix::ScreenCapturePosix(VRLVideoCaptureInternalDelegate* owner)
    : VRLVideoCaptureNativeImpl(nullptr), delegate_(owner) {
    vrl::LockGuard lock(mutex_);
    source_ = std::make_unique<ScreenSourcePosix>();
    source_->pixel_format_ = OX_PIX_FMT_YUV420P;
    source_->fps_ = kDefaultFrameRate;
}

ScreenCapturePosix::~ScreenCapturePosix() {
    stopCaptureSession();
    destroyCaptureSession();
}

bool ScreenCapturePosix::createCaptureSession(const std::function<void()>&) {
    vrl::LockGuard lock(mutex_);
    if (capturer_) return true;
    if (!source_->Initialize()) {
        VRL_LOGE("screen source initialize failed\n");
        return false;
    }
    capturer_ = ScreenCaptureManagerPosix::Get(source_);
    if (!capturer_) {
        VRL_LOGE("Get screen capture failed\n");
        return false;
    }
    VRL_LOGI("createCaptureSession result: %d\n", 1);
    return true;
}

bool ScreenCapturePosix::isCaptureSessionCreated() const {
    vrl::LockGuard lock(mutex_);
    return capturer_ && capturer_->IsCreated();
}

bool ScreenCapturePosix::startCaptureSession() {
    if (!isCaptureSessionCreated()) {
        VRL_LOGE("invalid call startCaptureSession, please call createCaptureSession first!\n");
        return false;
    }
    if (running_.exchange(true)) return true;
    thread_ = VRLThread(kThreadName, [this]() { CaptureThread(); });
    return true;
}

void ScreenCapturePosix::stopCaptureSession() {
    {
        vrl::LockGuard lock(wake_mutex_);
        running_.store(false);
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void ScreenCapturePosix::destroyCaptureSession() {
    vrl::LockGuard lock(mutex_);
    if (!capturer_) return;
    ScreenCaptureManagerPosix::Release(capturer_, source_);
    capturer_.reset();
}

bool ScreenCapturePosix::setCaptureVideoSize(OXVideoSize size) {
    if (size.isEmpty()) return false;
    vrl::LockGuard lock(mutex_);
    source_->dest_size_ = size;
    return true;
}

bool ScreenCapturePosix::setCaptureFrameRate(int fps) {
    if (fps <= 0 || fps >= kMaxFrameRate) return false;
    vrl::LockGuard lock(mutex_);
    source_->fps_ = fps;
    frame_rate_.store(fps);
    return true;
}

int ScreenCapturePosix::getCaptureFrameRate() { return frame_rate_.load(); }

bool ScreenCapturePosix::setCapturePixelFormat(const OXPixelFormat& format) {
    vrl::LockGuard lock(mutex_);
    source_->pixel_format_ = format;
    return true;
}

OXVideoSize ScreenCapturePosix::getCaptureVideoSize() {
    vrl::LockGuard lock(mutex_);
    return source_->origin_size_;
}

bool ScreenCapturePosix::setWindowTitle(const std::string& title) {
    vrl::LockGuard lock(mutex_);
    title_ = title;
    return true;
}

bool ScreenCapturePosix::SelectWindow(long) {
    VRL_LOGE("not implement!");
    return false;
}

bool ScreenCapturePosix::SelectScreen(long) {
    VRL_LOGE("not implement!");
    return false;
}

bool ScreenCapturePosix::Grab(std::shared_ptr<OXVideoImageBuffer>&) {
    VRL_LOGE("not implement!");
    return false;
}

void ScreenCapturePosix::CaptureThread() {
    const int64_t thread_start = vrl::KitClock::wallMs();
    int64_t total_duration = 0;
    int64_t frames = 0;
    while (running_.load()) {
        const int64_t start = vrl::KitClock::wallMs();
        std::shared_ptr<FFMpegVideoImageBuffer> image;
        bool grabbed = false;
        bool created = false;
        {
            vrl::LockGuard lock(mutex_);
            if (capturer_) {
                grabbed = capturer_->Grab(source_, image);
                created = capturer_->IsCreated();
            }
        }
        if (!grabbed && !created) VRL_LOGE("grab failed\n");
        const int64_t duration = vrl::KitClock::wallMs() - start;
        if (grabbed && image) {
            if (delegate_) delegate_->onDidOutputSample(image, nullptr);
            total_duration += duration;
            ++frames;
        }
        const int64_t sleep = kMsPerSecond / frame_rate_.load() - duration;
        if (sleep > 0) {
            vrl::UniqueLock lock(wake_mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(sleep), [this]() { return !running_.load(); });
        }
    }
    const int64_t counted = frames > 0 ? frames : 1;
    const int64_t elapsed = vrl::KitClock::wallMs() - thread_start;
    VRL_LOGI("%p total duration: %lld, total frame: %lld, average duration: %lld, average fps: %.2f\n",
             static_cast<void*>(this), static_cast<long long>(total_duration), static_cast<long long>(counted),
             static_cast<long long>(total_duration / counted),
             elapsed > 0 ? static_cast<double>(frames) * kMsPerSecond / static_cast<double>(elapsed) : 0.0);
}
