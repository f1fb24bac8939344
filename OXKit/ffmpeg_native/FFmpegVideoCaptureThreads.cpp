// Creating, starting, stopping, resetting and tearing down capture sessions,
// with the capture and monitor threads that run them.

#include <chrono>

#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "OXKit/ffmpeg_native/platform/linux/FFmpegBuildHooks.h"
#include "OXKit/ffmpeg_native/platform/linux/HWCaptureSurfaceHandleLinux.h"
#include "VRLKit/Video/VRLVideoCapture.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

// Starting chunk size of the frame pool: 1920 x 1080 x 3 = 6,220,800 bytes, one full HD picture at
// three bytes a pixel.
constexpr size_t kInitialChunkBytes = 1920 * 1080 * 3;
// Pause of the capture loop while there is no session, also taken by a reset that finds no camera.
constexpr long kNoSessionSleepMs = 100;
// About one pass in five logs the missing session; at 100 ms a pass that is some two lines a
// second instead of ten.
constexpr uint32_t kNoSessionLogRatio = 5;
constexpr long kMonitorCycleMs = 60;
// The count is tested before it goes up, so a stall needs at least six unchanged looks, about 360
// ms at 60 ms a cycle.
constexpr int kStallCycles = 5;
constexpr long kBusyPollMs = 20;
constexpr long kLockPollMs = 5;
constexpr int kCameraPermissionGranted = FFmpegCameraCatalog::kCameraPermissionGranted;

}  // namespace

// Stands between the catalog and the capture, so that the catalog holds this small object and not
// the capture itself. The owner pointer is cleared on teardown, and a notice that comes later
// finds null and does nothing.
class FFmpegVideoCaptureNativeImpl::camera_notify final : public VRLDeviceNotify {
public:
    void setOwner(FFmpegVideoCaptureNativeImpl* owner) {
        // The lock is the one a notice holds while it runs, so once setOwner(nullptr) returns no
        // notice is still inside the owner.
        vrl::LockGuard lk(m_);
        owner_ = owner;
    }
    void onDefaultInputChange() override {}
    void onDefaultOutputChange() override {}
    void onCameraChanged() override {
        // Held across the owner's call. The owner calls setOwner with its mutex_ held, so its
        // onCameraChanged must not wait for mutex_ here, or the two threads would block each
        // other.
        vrl::LockGuard lk(m_);
        if (owner_) owner_->onCameraChanged();
    }
    void onAudioInputChanged() override {}
    void onAudioOutputChanged() override {}

private:
    vrl::Mutex m_;
    FFmpegVideoCaptureNativeImpl* owner_ VRL_GUARDED_BY(m_) = nullptr;
};

// Reads the camera list and makes a default selection, but opens no camera: that waits for
// createCaptureSession. Frames go to the owner when no sink is given.
FFmpegVideoCaptureNativeImpl::FFmpegVideoCaptureNativeImpl(VRLVideoCapture* owner,
                                                           std::shared_ptr<FFmpegCameraCatalog> catalog,
                                                           VRLVideoCaptureInternalDelegate* sink)
    : VRLVideoCaptureNativeImpl(owner),
      catalog_(std::move(catalog)),
      sink_(sink ? sink : owner),
      pool_(std::make_shared<VRLMemPoolHelp>(kInitialChunkBytes)),
      observer_(std::make_shared<camera_notify>()) {
    VRL_LOGI("%p", static_cast<void*>(this));
    // Set only when empty, so a factory installed earlier stays in force.
    if (!g_hw_cap_fac) g_hw_cap_fac = g_HWCaptureSurfaceHandleLinuxFactory;
    updateCameraDeviceInfoList();
    setSelectedDefaultDevice();
}

// Ends the threads in order: first the wait for a create or reset in progress, then the change
// thread, which could still create a session, then the capture and monitor threads, and last the
// notice thread.
FFmpegVideoCaptureNativeImpl::~FFmpegVideoCaptureNativeImpl() {
    VRL_LOGI("%p", static_cast<void*>(this));
    quitting_.store(true);
    while (busy_.load()) VRLUtils::msleep(kBusyPollMs);
    {
        // A change thread gives up once it sees quitting; it is joined
        // before anything it could touch goes away.
        vrl::LockGuard lk(sideThreadsMutex_);
        // Joined without holding mutex_, because the change thread takes that mutex itself and
        // could otherwise never finish.
        if (changeThread_.joinable()) changeThread_.join();
    }
    internalDestroyCaptureSession();
    vrl::LockGuard lk(sideThreadsMutex_);
    if (noticeThread_.joinable()) noticeThread_.join();
}

// Takes selectionMutex_ itself, so callers must have let go of it first.
bool FFmpegVideoCaptureNativeImpl::hasSelectedFormat() const {
    vrl::LockGuard lk(selectionMutex_);
    return selectedFormat_ != nullptr;
}

bool FFmpegVideoCaptureNativeImpl::isCaptureSessionCreated() const { return session() != nullptr; }

void* FFmpegVideoCaptureNativeImpl::getNativeCaptureSession() const {
    auto s = session();
    // The pointer is borrowed from the session and does not keep it alive; a reset or destroy on
    // another thread can end its validity.
    return s ? s->formatContext : nullptr;
}

bool FFmpegVideoCaptureNativeImpl::isRunning() const { return ctrl_.getState() == 1; }

// Ends the capture thread before the monitor. The capture thread may join the monitor itself after
// a failed reset, so only once it is gone can monitorThread_ be looked at without a second party.
void FFmpegVideoCaptureNativeImpl::joinWorkers() {
    // The capture thread never waits for the mutex while told to join, so
    // joining it here under the mutex cannot deadlock.
    if (captureThread_.joinable()) {
        ctrl_.setJoin();
        captureThread_.join();
        ctrl_.checkThreadCtrl();
    }
    if (monitorThread_.joinable()) {
        // The flag stays true after the join; it has to be set back to false before another
        // monitor starts, or that one would end at once.
        stopMonitor_.store(true);
        monitorThread_.join();
    }
}

// Runs as a chain in which the first non-zero result skips the remaining steps: -4 for no
// permission or no camera, -5 for no camera and format pair, -6 for no session record, otherwise
// the result of openSession. A true return does not prove that a session exists, since a call made
// while another create or reset is busy also returns true.
bool FFmpegVideoCaptureNativeImpl::createCaptureSession(const std::function<void()>& callback) {
    VRL_LOGI("create_capture_session.\n");
    if (busy_.load()) return true;
    vrl::RecursiveLockGuard lk(mutex_);
    bool expected = false;
    // Claims the flag for the whole creation. Meanwhile the monitor skips its checks and the
    // destructor waits, so every way out below has to clear it.
    if (!busy_.compare_exchange_strong(expected, true)) return true;
    int result = 0;
    if (session()) {
        VRL_LOGI("capture session is already created.\n");
    } else {
        VRL_LOGI("start_create_capture_session.\n");
        // The owner is set before the observer is registered, so that an early notice finds it. A
        // failure further down does not unregister the observer, which lets a camera plugged in
        // later bring up the session through onCameraChanged.
        observer_->setOwner(this);
        catalog_->addDelegate(observer_);
        VRL_LOGI("add camera notify %p", static_cast<void*>(this));
        const int permission = catalog_->hasCameraPermission(true);
        VRL_LOGI("get camera_permission_type: %d\n", permission);
        std::shared_ptr<FFmpegCameraInfo> selected;
        {
            vrl::LockGuard sl(selectionMutex_);
            selected = selectedCamera_;
        }
        if (permission != kCameraPermissionGranted) result = -4;
        if (result == 0) {
            // Refreshes the list first, then looks for the selected camera by uniqueId, since a
            // refreshed list may hold new objects for the same camera.
            updateCameraDeviceInfoList();
            bool keep = false;
            size_t count = 0;
            {
                vrl::LockGuard sl(selectionMutex_);
                count = cameras_.size();
                if (selectedCamera_) {
                    for (const auto& c : cameras_)
                        if (c->uniqueId == selectedCamera_->uniqueId) keep = true;
                }
                selected = selectedCamera_;
            }
            // Being listed is not enough to keep the camera: cameraInuse must also answer true for
            // it, otherwise a free one is chosen below.
            keep = keep && selected && catalog_->cameraInuse(*selected);
            if (keep && !hasSelectedFormat()) {
                // A destroy keeps the camera but drops its format: pick one again.
                setCaptureFrameRate(kDefaultFrameRate);
                // Setting the frame rate may find no matching format; the automatic choice is then
                // the second try. It is called before the lock is taken, and only its result is
                // stored under it.
                if (!hasSelectedFormat()) {
                    auto f = autoSelectParamForDevice(selected);
                    vrl::LockGuard sl(selectionMutex_);
                    selectedFormat_ = f;
                }
            }
            if (!keep) {
                if (count == 0) {
                    VRL_LOGI("no_camera_device.\n");
                    vrl::LockGuard sl(selectionMutex_);
                    selectedCamera_.reset();
                    selectedFormat_.reset();
                    result = -4;
                } else {
                    VRL_LOGI("select_default_device.\n");
                    auto free = catalog_->getFreeCamera();
                    {
                        vrl::LockGuard sl(selectionMutex_);
                        // Camera and format change under one lock, so that no reader sees the new
                        // camera paired with the old camera's format.
                        selectedFormat_.reset();
                        selectedCamera_ = free;
                    }
                    if (!free) {
                        VRL_LOGW("no free camera");
                        result = -4;
                    } else {
                        setCaptureFrameRate(kDefaultFrameRate);
                    }
                }
            }
        }
        if (result == 0) {
            // Catches a camera for which neither way of choosing produced a format, before any
            // thread is joined or device opened.
            vrl::LockGuard sl(selectionMutex_);
            if (!selectedFormat_ || !selectedCamera_) result = -5;
        }
        if (result == 0) {
            writeSessionRecord();
            VRL_LOGI("joining work thread.\n");
            // Threads can outlive their session: after a failed reset the capture thread keeps
            // looping without one. It must be gone before the frame state is set up again and
            // captureThread_ is assigned.
            joinWorkers();
            // Leaves the control stopped, so the new capture thread waits until
            // startCaptureSession sets it to run.
            ctrl_.setStop();
            initRecentFrameLatencyList();
            stopMonitor_.store(false);
            firstOpenDone_.store(false);
            needData_.store(true);
            auto s = session();
            result = s ? openSession(*s) : -6;
        }
        if (result == 0) {
            monitorThread_ = VRLThread("CameraMonitor", [this] { videoMonitorThread(); });
            std::shared_ptr<FFmpegCameraInfo> camera;
            {
                vrl::LockGuard sl(selectionMutex_);
                camera = selectedCamera_;
            }
            if (camera) catalog_->selectDevice(*camera);
            VRL_LOGI("camera open success post");
            catalog_->virtualCameraChanged();
            // Must come before the capture thread starts, because from then on the buffers belong
            // to that thread.
            provideFrameBuffers();
            captureThread_ = VRLThread("CameraCapture", [this] { videoCaptureThread(); });
        }
    }
    if (result != 0) {
        busy_.store(false);
        releaseSession();
        ctrl_.setStop();
        VRL_LOGE("ffmpeg_create_capture_session fail : %d.\n", result);
        return false;
    }
    VRL_LOGI("createCaptureSession success.\n");
    // Also called when the session already existed. It runs with mutex_ held and busy_ set:
    // starting the session from it works because the mutex is recursive, while a nested create
    // returns true at once.
    if (callback) {
        callback();
        VRL_LOGI("call_back success.\n");
    }
    busy_.store(false);
    VRL_LOGI("create_capture_session finish.\n");
    return true;
}

// Returns true in every case, even without a session; isRunning tells whether capture was really
// switched on.
bool FFmpegVideoCaptureNativeImpl::startCaptureSession() {
    VRL_LOGI("[start_work] begin.");
    vrl::RecursiveLockGuard lk(mutex_);
    // The handle is the capture thread's while it runs; it is replaced only
    // while the thread waits.
    if (g_hw_cap_fac && !isRunning()) {
        auto handle = g_hw_cap_fac();
        if (handle) handle->tryInit();
        std::atomic_store(&hwHandle_, handle);
    }
    if (!session()) {
        VRL_LOGI("captureSession not created.");
    } else if (isRunning()) {
        VRL_LOGI("already running.");
    } else {
        ctrl_.setRun();
        VRL_LOGI("ctrl: on. %p", static_cast<void*>(this));
    }
    return true;
}

// Only halts the capture thread. The session, its camera and both threads stay, so a later start
// needs no reopening.
void FFmpegVideoCaptureNativeImpl::stopCaptureSession() {
    VRL_LOGI("start to stop capture.");
    vrl::RecursiveLockGuard lk(mutex_);
    auto s = session();
    if (s && isRunning()) {
        ctrl_.setStop();
        VRL_LOGI("ctrl: off.\n");
        s->rawPacketSize.store(0);
        return;
    }
    if (!s) VRL_LOGI("captureSession not created.\n");
    if (!isRunning()) VRL_LOGI("not running.\n");
}

// Cuts off camera notices first, so that none can start a new change thread during the teardown.
// The workers are joined before the session is released because they use it and its buffers.
void FFmpegVideoCaptureNativeImpl::internalDestroyCaptureSession() {
    VRL_LOGI("remove camera notify %p", static_cast<void*>(this));
    catalog_->removeDelegate(observer_);
    observer_->setOwner(nullptr);
    vrl::RecursiveLockGuard lk(mutex_);
    VRL_LOGI("joining work thread.\n");
    joinWorkers();
    stopMonitor_.store(false);
    VRL_LOGI("release_ffmpeg_capture_session.\n");
    firstOpenDone_.store(false);
    releaseSession();
}

void FFmpegVideoCaptureNativeImpl::destroyCaptureSession() {
    VRL_LOGI("starting destroy capture");
    vrl::RecursiveLockGuard lk(mutex_);
    // A change thread already waiting for mutex_ checks this flag once it gets the lock, and so
    // does not create a new session right after the destroy.
    quitting_.store(true);
    internalDestroyCaptureSession();
    {
        vrl::LockGuard tl(sideThreadsMutex_);
        std::weak_ptr<FFmpegCameraCatalog> weak = catalog_;
        // Tells the catalog from a separate thread, outside mutex_. It captures only a weak
        // pointer, so it neither touches this object nor keeps the catalog alive.
        noticeThread_ = VRLThread(
            "DestroyCaptureSession",
            [weak] {
                if (auto c = weak.lock()) {
                    VRL_LOGI("camera close success post");
                    c->virtualCameraChanged();
                }
            },
            VRLThread::Uses::kOnlyWhatItHolds);
    }
    {
        vrl::LockGuard sl(selectionMutex_);
        selectedFormat_.reset();
    }
    VRL_LOGI("capture session destory success.\n");
}

// Closes the session and opens a new one, on the same camera if it is still usable, else on a free
// one. The capture thread calls it with mutex_ held. Nothing is returned: after a failed step
// session() is null, which the caller checks.
void FFmpegVideoCaptureNativeImpl::resetCaptureSession() {
    VRL_LOGI("reset_capture_session.\n");
    if (busy_.load()) return;
    vrl::RecursiveLockGuard lk(mutex_);
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return;
    bool ok = false;
    // Failed steps break out of this block rather than return, so that busy_ is cleared below. If
    // it stayed set, later creates would do nothing and the destructor would wait forever.
    do {
        if (!session()) {
            VRL_LOGI("captureSession not created.\n");
            break;
        }
        // The old session goes before the camera is opened again, so the reopening does not
        // compete with our own hold on the device.
        releaseSession();
        {
            vrl::LockGuard sl(selectionMutex_);
            if (!selectedCamera_ || !selectedFormat_) break;
        }
        updateCameraDeviceInfoList();
        bool keep = false;
        size_t count = 0;
        std::shared_ptr<FFmpegCameraInfo> selected;
        OXVideoSize desired;
        {
            vrl::LockGuard sl(selectionMutex_);
            count = cameras_.size();
            for (const auto& c : cameras_)
                if (selectedCamera_ && c->uniqueId == selectedCamera_->uniqueId) keep = true;
            selected = selectedCamera_;
            // Kept for a replacement camera: the frame rate call picks it a format, then the size
            // call applies the size wanted before.
            desired = desiredSize_;
        }
        keep = keep && selected && catalog_->cameraInuse(*selected);
        if (!keep) {
            if (count == 0) {
                VRL_LOGI("no_device.\n");
                VRLUtils::msleep(kNoSessionSleepMs);
                break;
            }
            VRL_LOGI("select_default_device.\n");
            auto free = catalog_->getFreeCamera();
            {
                vrl::LockGuard sl(selectionMutex_);
                selectedFormat_.reset();
                selectedCamera_ = free;
            }
            if (!free) {
                VRL_LOGW("no free camera");
                break;
            }
            setCaptureFrameRate(kDefaultFrameRate);
            setCaptureVideoSize(desired);
        }
        {
            vrl::LockGuard sl(selectionMutex_);
            if (!selectedCamera_ || !selectedFormat_) break;
        }
        writeSessionRecord();
        auto s = session();
        if (!s || openSession(*s) < 0) {
            releaseSession();
            break;
        }
        std::shared_ptr<FFmpegCameraInfo> camera;
        {
            vrl::LockGuard sl(selectionMutex_);
            camera = selectedCamera_;
        }
        if (camera) catalog_->selectDevice(*camera);
        VRL_LOGI("camera open success post");
        catalog_->virtualCameraChanged();
        provideFrameBuffers();
        ok = true;
    } while (false);
    busy_.store(false);
    if (ok) VRL_LOGI("reset_capture_session_success.\n");
}

// Returns true only when a session exists and nothing needs doing; false covers both a newly
// started change thread and one still at work.
bool FFmpegVideoCaptureNativeImpl::onCameraChanged() {
    VRL_LOGI("camera changed notify");
    if (session()) return true;
    vrl::LockGuard tl(sideThreadsMutex_);
    // One change thread at a time; one still at work covers this notice.
    if (changeThread_.joinable() && !changeThread_.finished()) return false;
    // Creation must not run inside the notice: the notice holds the observer's lock, and
    // createCaptureSession takes that same lock in setOwner. A thread also spares the catalog the
    // wait for a camera to open.
    changeThread_ = VRLThread("CameraChange", [this] {
        VRL_LOGI("camera change start");
        vrl::RecursiveLockGuard lk(mutex_);
        // Checked after the wait for mutex_, since a destroy may have run meanwhile. If another
        // caller created the session in that time, the create below finds it and the start sets it
        // running.
        if (busy_.load() || quitting_.load()) return;
        createCaptureSession({});
        startCaptureSession();
        VRL_LOGI("camera change end");
    });
    return false;
}

// Each pass does one of three things: waits for a session, resets the one it has, or reads a
// frame. Resets run here because this thread owns the frame state, so no read can be under way
// during one.
void FFmpegVideoCaptureNativeImpl::videoCaptureThread() {
    VRL_LOGI("work_thread begin.");
    while (ctrl_.checkThreadCtrl()) {
        auto s = session();
        if (!s) {
            if (VRLUtils::fastRandom() % kNoSessionLogRatio == 0) VRL_LOGI("no_available_ffmpeg_capture_session\n");
            VRLUtils::msleep(kNoSessionSleepMs);
            continue;
        }
        if (s->needReset.load()) {
            VRL_LOGI("starting reset capture");
            // A teardown holding the mutex is joining this thread: give way
            // instead of waiting for the mutex.
            for (;;) {
                if (mutex_.try_lock()) {
                    resetCaptureSession();
                    // The reset failed, so there is nothing left to watch and the monitor is
                    // ended. This thread goes on looping without a session until a later create or
                    // a teardown joins it.
                    if (!session() && monitorThread_.joinable()) {
                        VRL_LOGI("joining work thread.\n");
                        stopMonitor_.store(true);
                        monitorThread_.join();
                    }
                    mutex_.unlock();
                    break;
                }
                // Leaves the reset undone; the next checkThreadCtrl sees the join request and ends
                // the loop.
                if (ctrl_.getCtrl() == VRLTC_JOIN) break;
                VRLUtils::msleep(kLockPollMs);
            }
            continue;
        }
        readVideoFrame();
    }
    VRL_LOGI("work_thread end.");
}

// Compares the last frame time with a snapshot every 60 ms. With a 2000 ms threshold and a last
// frame at 10000, the sixth unchanged look comes near 10360, but the stall is declared only once
// the clock passes 12000. It takes no mutex and only flags the session, so it can be joined under
// mutex_.
void FFmpegVideoCaptureNativeImpl::videoMonitorThread() {
    VRL_LOGI("monitor_thread begin.");
    int c = 0;
    // Outlives the cycle: if a reset falls due while there is no session, the reason is kept and
    // applied to the next session found.
    enum Pending { kNone, kStall, kFailures } pending = kNone;
    uint64_t elapsed = 0;
    while (!stopMonitor_.load()) {
        // Clearing the snapshot on each cycle in state 0 keeps the time spent stopped from
        // counting as a stall.
        if (ctrl_.getState() == 0) monitorSnapshotMs_ = 0;
        VRLUtils::msleep(kMonitorCycleMs);
        if (busy_.load()) continue;
        const int64_t last = lastFrameTimeMs_.load();
        bool due = false;
        // Zero means no starting point yet. As long as lastFrameTimeMs_ is also zero, neither the
        // stall check nor the failure check is reached.
        if (monitorSnapshotMs_ == 0) {
            monitorSnapshotMs_ = last;
            continue;
        }
        if (monitorSnapshotMs_ != last) {
            monitorSnapshotMs_ = last;
            c = 0;
            elapsed = 0;
        } else {
            elapsed = static_cast<uint64_t>(vrl::KitClock::steadyMs() - monitorSnapshotMs_);
            const int before = c++;
            if (before >= kStallCycles && elapsed > static_cast<uint64_t>(stallThresholdMs_.load())) {
                pending = kStall;
                due = true;
            }
        }
        // Falls due at the 21st failure. It comes after the stall check, so when both apply in one
        // cycle the failures are the reason recorded.
        if (readFailures_.load() > kReadFailuresForReset) {
            pending = kFailures;
            due = true;
        }
        if (!due && pending == kNone) continue;
        auto s = session();
        if (!s) continue;
        s->needReset.store(true);
        // Raises the limit from 2 to 12 seconds, so that a camera slow to deliver after reopening
        // is not reset again straight away.
        stallThresholdMs_.store(kStallThresholdAfterResetMs);
        if (pending == kStall) {
            VRL_LOGI("monitor_thread::reset_block::%llu ms, %d counts\n", static_cast<unsigned long long>(elapsed), c);
            // Cleared for a stall as well, so that old failures do not ask for another reset of
            // the reopened session.
            readFailures_.store(0);
            openBlocked_.store(true);
            // Reads do not block for good here: they answer "try again" or
            // end at the read guard, so the hook has nothing to wake.
            send_fake_video_frame(s->formatContext);
            VRL_LOGI("monitor_thread::reset_block_fixed.\n");
        } else {
            VRL_LOGI("monitor_thread::reset_fail_count::%d\n", readFailures_.load());
            readFailures_.store(0);
        }
        c = 0;
        pending = kNone;
    }
    VRL_LOGI("monitor_thread end.");
}
