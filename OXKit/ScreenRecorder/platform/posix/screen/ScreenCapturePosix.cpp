#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCapturePosix.h"

#include <chrono>
#include <condition_variable>

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int64_t kMsPerSecond = 1000;
constexpr char kThreadName[] = "ScreenCapturePosix";
}  // namespace

struct ScreenCapturePosix::State {
    explicit State(VRLVideoCaptureInternalDelegate* owner) : delegate(owner) {}

    // Whether start number `run` is still the running one.
    bool RunningLocked(uint64_t run) const VRL_REQUIRES(mutex) { return running && current_run == run; }

    // Called only between start and stop, behind the gate.
    VRLVideoCaptureInternalDelegate* const delegate;
    mutable vrl::Mutex mutex;
    // The owner's settings, and the size of the screen the reader reads.
    std::unique_ptr<ScreenSourcePosix> source VRL_GUARDED_BY(mutex);
    std::shared_ptr<ScreenCaptureFFmpeg> capturer VRL_GUARDED_BY(mutex);
    std::string title VRL_GUARDED_BY(mutex);
    std::atomic<int> frame_rate{kDefaultFrameRate};
    bool running VRL_GUARDED_BY(mutex) = false;
    uint64_t current_run VRL_GUARDED_BY(mutex) = 0;
    // An image is being handed to the owner; stop waits for it.
    bool delivering VRL_GUARDED_BY(mutex) = false;
    std::condition_variable_any changed;
};

ScreenCapturePosix::ScreenCapturePosix(VRLVideoCaptureInternalDelegate* owner)
    : VRLVideoCaptureNativeImpl(nullptr), state_(std::make_shared<State>(owner)) {
    vrl::LockGuard lock(state_->mutex);
    state_->source = std::make_unique<ScreenSourcePosix>();
    state_->source->pixel_format_ = OX_PIX_FMT_YUV420P;
    state_->source->fps_ = kDefaultFrameRate;
}

ScreenCapturePosix::~ScreenCapturePosix() {
    stopCaptureSession();
    destroyCaptureSession();
}

bool ScreenCapturePosix::isRunning() const {
    vrl::LockGuard lock(state_->mutex);
    return state_->running;
}

bool ScreenCapturePosix::createCaptureSession(const std::function<void()>&) {
    vrl::LockGuard lock(state_->mutex);
    if (state_->capturer) return true;
    if (!state_->source->Initialize()) {
        VRL_LOGE("screen source initialize failed\n");
        return false;
    }
    state_->capturer = ScreenCaptureManagerPosix::Get(state_->source);
    if (!state_->capturer) {
        VRL_LOGE("Get screen capture failed\n");
        return false;
    }
    VRL_LOGI("createCaptureSession result: %d\n", 1);
    return true;
}

bool ScreenCapturePosix::isCaptureSessionCreated() const {
    std::shared_ptr<ScreenCaptureFFmpeg> capturer;
    {
        vrl::LockGuard lock(state_->mutex);
        capturer = state_->capturer;
    }
    return capturer && capturer->IsCreated();
}

bool ScreenCapturePosix::startCaptureSession() {
    if (!isCaptureSessionCreated()) {
        VRL_LOGE("invalid call startCaptureSession, please call createCaptureSession first!\n");
        return false;
    }
    uint64_t run = 0;
    {
        vrl::LockGuard lock(state_->mutex);
        if (state_->running) return true;
        state_->running = true;
        run = ++state_->current_run;
    }
    thread_ = VRLThread(
        kThreadName, [state = state_, run]() { CaptureThread(state, run); }, VRLThread::Uses::kOnlyWhatItHolds);
    return true;
}

void ScreenCapturePosix::stopCaptureSession() {
    {
        vrl::UniqueLock lock(state_->mutex);
        state_->running = false;
        state_->changed.notify_all();
        // The owner may go once this returns: an image being handed to it is
        // waited for (unless this is called from that very hand-over).
        if (!thread_.isCurrent()) {
            while (!state_->changed.wait_for(lock, VRLThread::kDefaultJoinWait,
                                             [this]() VRL_REQUIRES(state_->mutex) { return !state_->delivering; })) {
                VRL_LOGW("screen capture %p: the owner has not returned an image; stop waits for it",
                         static_cast<void*>(state_.get()));
            }
        }
    }
    // A thread still inside a grab ends once the X server answers; it holds
    // what it uses, so after a bounded wait it is left to do so.
    thread_.join();
}

void ScreenCapturePosix::destroyCaptureSession() {
    vrl::LockGuard lock(state_->mutex);
    if (!state_->capturer) return;
    ScreenCaptureManagerPosix::Release(state_->capturer, state_->source);
    state_->capturer.reset();
}

bool ScreenCapturePosix::setCaptureVideoSize(OXVideoSize size) {
    if (size.isEmpty()) return false;
    vrl::LockGuard lock(state_->mutex);
    state_->source->dest_size_ = size;
    return true;
}

bool ScreenCapturePosix::setCaptureFrameRate(int fps) {
    if (fps <= 0 || fps >= kMaxFrameRate) return false;
    vrl::LockGuard lock(state_->mutex);
    state_->source->fps_ = fps;
    state_->frame_rate.store(fps);
    return true;
}

int ScreenCapturePosix::getCaptureFrameRate() { return state_->frame_rate.load(); }

bool ScreenCapturePosix::setCapturePixelFormat(const OXPixelFormat& format) {
    vrl::LockGuard lock(state_->mutex);
    state_->source->pixel_format_ = format;
    return true;
}

OXVideoSize ScreenCapturePosix::getCaptureVideoSize() {
    vrl::LockGuard lock(state_->mutex);
    return state_->source->origin_size_;
}

bool ScreenCapturePosix::setWindowTitle(const std::string& title) {
    vrl::LockGuard lock(state_->mutex);
    state_->title = title;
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

void ScreenCapturePosix::CaptureThread(const std::shared_ptr<State>& state, uint64_t run) {
    const int64_t thread_start = vrl::KitClock::steadyMs();
    int64_t total_duration = 0;
    int64_t frames = 0;
    // The thread's own copy of the settings, with its own converter: a grab
    // runs without the lock.
    auto grabber = std::make_unique<ScreenSourcePosix>();
    for (;;) {
        std::shared_ptr<ScreenCaptureFFmpeg> capturer;
        if (!TakeSettings(*state, run, *grabber, capturer)) break;
        const int64_t start = vrl::KitClock::steadyMs();
        std::shared_ptr<FFMpegVideoImageBuffer> image;
        const bool grabbed = GrabOnce(capturer, grabber, image);
        const int64_t duration = vrl::KitClock::steadyMs() - start;
        if (grabbed && image) {
            if (!DeliverImage(*state, run, image)) break;
            total_duration += duration;
            ++frames;
        }
        WaitForNextGrab(*state, run, duration);
    }
    const int64_t counted = frames > 0 ? frames : 1;
    const int64_t elapsed = vrl::KitClock::steadyMs() - thread_start;
    VRL_LOGI("%p total duration: %lld, total frame: %lld, average duration: %lld, average fps: %.2f\n",
             static_cast<void*>(state.get()), static_cast<long long>(total_duration), static_cast<long long>(counted),
             static_cast<long long>(total_duration / counted),
             elapsed > 0 ? static_cast<double>(frames) * kMsPerSecond / static_cast<double>(elapsed) : 0.0);
}

// Copies the owner's settings into the thread's grabber and takes the
// reader; false once run `run` has ended.
bool ScreenCapturePosix::TakeSettings(State& state, uint64_t run, ScreenSourcePosix& grabber,
                                      std::shared_ptr<ScreenCaptureFFmpeg>& capturer) {
    vrl::LockGuard lock(state.mutex);
    if (!state.RunningLocked(run)) return false;
    capturer = state.capturer;
    grabber.origin_size_ = state.source->origin_size_;
    grabber.dest_size_ = state.source->dest_size_;
    grabber.pixel_format_ = state.source->pixel_format_;
    grabber.fps_ = state.source->fps_;
    return true;
}

bool ScreenCapturePosix::GrabOnce(std::shared_ptr<ScreenCaptureFFmpeg>& capturer,
                                  std::unique_ptr<ScreenSourcePosix>& grabber,
                                  std::shared_ptr<FFMpegVideoImageBuffer>& image) {
    bool grabbed = false;
    bool created = false;
    if (capturer) {
        grabbed = capturer->Grab(grabber, image);
        created = capturer->IsCreated();
        // Given back through the manager: when the session let go of the
        // reader while this grab waited, the last reference closes it.
        ScreenCaptureManagerPosix::Release(capturer, grabber);
    }
    if (!grabbed && !created) VRL_LOGE("grab failed\n");
    return grabbed;
}

// Hands the image to the owner; false when run `run` ended before.
bool ScreenCapturePosix::DeliverImage(State& state, uint64_t run, const std::shared_ptr<FFMpegVideoImageBuffer>& image) {
    {
        vrl::LockGuard lock(state.mutex);
        if (!state.RunningLocked(run)) return false;
        state.delivering = true;
    }
    // Cleared however the hand-over ends, or stop would wait for ever.
    struct Delivered {
        State& state;
        ~Delivered() {
            {
                vrl::LockGuard lock(state.mutex);
                state.delivering = false;
            }
            state.changed.notify_all();
        }
    } delivered{state};
    if (state.delegate) state.delegate->onDidOutputSample(image, nullptr);
    return true;
}

// Sleeps out the rest of the frame interval; a stop wakes it.
void ScreenCapturePosix::WaitForNextGrab(State& state, uint64_t run, int64_t duration) {
    const int64_t sleep = kMsPerSecond / state.frame_rate.load() - duration;
    if (sleep <= 0) return;
    vrl::UniqueLock lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::milliseconds(sleep),
                           [&state, run]() VRL_REQUIRES(state.mutex) { return !state.RunningLocked(run); });
}
