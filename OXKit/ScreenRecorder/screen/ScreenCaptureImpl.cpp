/*
 * Runs screen and window capture sessions, with images pulled either by a capture thread or by
 * direct Grab calls. A selection made before createCaptureSession is kept as a pending id and used
 * there; a later one swaps the capturer at once. startCaptureSession needs a created session and
 * begins a numbered run, whose thread loops through TimedGrab, DeliverImage and PaceNextGrab.
 * State shared with that thread sits in Core under two locks: mutex for settings and run flags,
 * grab_mutex for what a grab uses. stopCaptureSession closes the hand-over before joining;
 * destroyCaptureSession then returns the capturer.
 */
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureCore.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/WindowsMonitor.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {
constexpr int kCodecH264 = 1;
// Lower bound of the adjusted rate. It also keeps the divisions by that rate away from zero.
constexpr int kMinAdjustedFps = 2;
constexpr float kHighCpu = 75.0f;
constexpr float kBusyCpu = 50.0f;
constexpr int kMsPerSecond = 1000;
constexpr int64_t kMaxSleepMs = 1000;
constexpr int64_t kOutOfMemorySleepMs = 1000;
// The three floors are the shortest pause after a grab, chosen by how fast the grab was: the
// faster the grab, the longer the pause, so quick grabs do not turn into a busy loop.
constexpr int64_t kFloorAtSetRateMs = 10;
constexpr int64_t kFloorFastMs = 6;
constexpr int64_t kFloorSlowMs = 2;
constexpr int kFastRealFps = 20;
constexpr int64_t kRecomputeEveryMs = 5000;
constexpr int64_t kStartupSpanMs = 1999;
constexpr int kStartupDivisor = 4;
constexpr int64_t kStatPeriodMs = 30000;
constexpr int64_t kWaitTargetSizeMs = 50;
constexpr int64_t kWindowSettleMs = 100;
constexpr size_t kThreadNameBytes = 255;

// One slot serves the whole process, so an installed query answers for every session; its mutex
// covers both replacing and calling the query.
struct HwQuerySlot {
    vrl::Mutex mutex;
    ScreenCaptureImpl::HardwareEncodeQuery query VRL_GUARDED_BY(mutex);
};
HwQuerySlot& HwQuery() {
    // A function-local static is built on first use, so a query can be installed even during
    // static initialisation, before this file's globals are ready.
    static HwQuerySlot slot;
    return slot;
}

// The query runs with the slot's lock held: a replacement waits until a call in progress has
// returned, and a slow query holds up the other callers. With no query installed the answer is
// false, which halves the rate in AdjustFps.
bool HardwareH264() {
    HwQuerySlot& slot = HwQuery();
    vrl::LockGuard lock(slot.mutex);
    return slot.query ? slot.query(kCodecH264) : false;
}

int64_t NowMs() { return vrl::KitClock::steadyMs(); }
}  // namespace

// An empty function uninstalls the query, after which HardwareH264 answers false.
void ScreenCaptureImpl::SetHardwareEncodeQuery(HardwareEncodeQuery query) {
    HwQuerySlot& slot = HwQuery();
    vrl::LockGuard lock(slot.mutex);
    slot.query = std::move(query);
}

bool ScreenCaptureImpl::HasHardwareEncodeQueryForTesting() {
    HwQuerySlot& slot = HwQuery();
    vrl::LockGuard lock(slot.mutex);
    return static_cast<bool>(slot.query);
}

// The divisors multiply, and the integer quotient is then raised to the minimum. Set rate 24 in
// mode 1 with hardware H.264 at 60 % CPU gives divisor 2 and 12 fps; set rate 30 in mode 0 on a
// low-end machine at 80 % gives 2 * 2 * 4 = 16, so 30 / 16 = 1, raised to 2.
int ScreenCaptureImpl::AdjustFps(int set_fps, ScreenShareMode mode, bool low_end, bool hw_h264, float cpu_percent) {
    int divisor = mode == 0 ? 2 : 1;
    // A low-end machine that also lacks hardware H.264 is still halved just once here.
    if (low_end || !hw_h264) divisor *= 2;
    // The higher threshold has to be tested first, since a load of 75 or more would also pass the
    // lower test. The two steps exclude each other: 80 % divides by 4, not by 8.
    if (cpu_percent >= kHighCpu)
        divisor *= 4;
    else if (cpu_percent >= kBusyCpu)
        divisor *= 2;
    return std::max(kMinAdjustedFps, set_fps / divisor);
}

// Sleeps for what is left of the frame interval, but at least the floor for this grab speed. At 12
// fps the interval is 1000 / 12 = 83 ms: a 30 ms grab (33 fps, above the set 12) sleeps 53 ms,
// while a 200 ms grab (5 fps) has nothing left and sleeps the slow floor of 2 ms. With both rates
// at 30, a 40 ms grab overruns its 33 ms interval and gets the 6 ms floor.
int64_t ScreenCaptureImpl::SleepAfterGrab(int64_t grab_ms, int adjusted_fps, int set_fps, bool out_of_memory) {
    // Tested before the arithmetic, so after a failed allocation the pause is a full second
    // whatever the rate is.
    if (out_of_memory) return kOutOfMemorySleepMs;
    // A grab below the clock's resolution measures 0 ms, which would divide by zero on the next
    // line.
    grab_ms = std::max<int64_t>(grab_ms, 1);
    const int64_t real_fps = grab_ms <= kMsPerSecond ? kMsPerSecond / grab_ms : 0;
    // A rate that is zero, negative or above 1000 yields interval 0, which leaves just the floor
    // to sleep.
    const int64_t interval = adjusted_fps > kMsPerSecond || adjusted_fps <= 0 ? 0 : kMsPerSecond / adjusted_fps;
    const int64_t floor = real_fps >= set_fps ? kFloorAtSetRateMs : (real_fps >= kFastRealFps ? kFloorFastMs : kFloorSlowMs);
    const int64_t sleep = std::max<int64_t>(interval - grab_ms, 0);
    return std::min(std::max(sleep, floor), kMaxSleepMs);
}


std::atomic<int> ScreenCaptureImpl::ref_count_{0};

// The core is created in the initialiser list because the body, and the override that records the
// client type, store into it.
ScreenCaptureImpl::ScreenCaptureImpl(VRLVideoCaptureInternalDelegate* owner, int client_type)
    : VRLScreenCaptureImpl(nullptr), core_(std::make_shared<Core>(owner, kTransient, this)) {
    SetClientType(client_type);
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
    {
        // The source belongs to mutex and the cursor monitor to grab_mutex, so each is set up in
        // its own scope and the two locks are not nested here.
        vrl::LockGuard lock(core_->mutex);
        core_->source = std::make_shared<ScreenSource>();
        core_->source->pixel_format_ = OX_PIX_FMT_YUV420P;
        core_->source->frame_rate_ = kDefaultFrameRate;
    }
    {
        vrl::LockGuard grab(core_->grab_mutex);
        core_->cursor_monitor = MouseCursorMonitor::Create(DesktopCaptureOptions());
        if (core_->cursor_monitor) core_->cursor_monitor->Init(core_.get(), MouseCursorMonitor::SHAPE_AND_POSITION);
    }
    setOutputHWSurface(false);
    core_->CreateVideoProcessor(false);
}

// Stopping comes first so that no image reaches the owner after this point; destroying then
// returns the capturer. The core itself may outlive the session if the capture thread still holds
// it.
ScreenCaptureImpl::~ScreenCaptureImpl() {
    stopCaptureSession();
    destroyCaptureSession();
    std::shared_ptr<WindowExcluderBase> excluder;
    const void* capturer = nullptr;
    {
        vrl::LockGuard lock(core_->mutex);
        // Moved out under the lock and dealt with further down, so the calls into the windows
        // monitor are made without holding the session's mutex.
        excluder = std::move(core_->excluder);
        capturer = core_->capturer.get();
    }
    // Only read when no grab is under way: a thread that waits for a
    // stalled server inside one holds this lock, and the session must not
    // wait for it (what it uses stays with it in the core).
    const void* mouse = nullptr;
    const void* processor = nullptr;
    if (core_->grab_mutex.try_lock()) {
        mouse = core_->cursor_monitor.get();
        processor = core_->processor.get();
        core_->grab_mutex.unlock();
    }
    if (excluder) {
        auto monitor = WindowsMonitor::Get();
        monitor->Stop();
        monitor->RemoveObserver(excluder);
    }
    // The parts still held when the session goes.
    VRL_LOGI("[StatInfo] - this: %p, client type: %d, capture: %p, exclude: %p, mouse: %p, vp: %p",
             static_cast<void*>(this), core_->client_type.load(), capturer, static_cast<void*>(excluder.get()), mouse,
             processor);
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --ref_count_);
}

void ScreenCaptureImpl::OnClientTypeChanged(int type) { core_->client_type.store(type); }

ScreenShareMode ScreenCaptureImpl::GetScreenShareMode() const { return core_->share_mode.load(); }

bool ScreenCaptureImpl::isRunning() const {
    vrl::LockGuard lock(core_->mutex);
    return core_->running;
}

// Turns the pending selection into a source and a capturer. If a capturer is already there it is
// kept and just the counters start anew; the completion callback is not used.
bool ScreenCaptureImpl::createCaptureSession(const std::function<void()>&) {
    vrl::LockGuard lock(core_->mutex);
    if (!core_->capturer) {
        // Initialisation works on a copy, so a failure here or in the manager leaves the current
        // source as it was and the call can be repeated.
        auto source = std::make_shared<ScreenSource>(*core_->source);
        bool ok = false;
        // A pending window wins over a pending screen. That is why selecting a screen must also
        // clear the window id.
        if (core_->pending_window_id != Core::kNoWindow)
            ok = source->InitializeFromWindow(core_->pending_window_id);
        else if (core_->pending_screen_id == Core::kPrimaryScreen)
            ok = source->Initialize();
        else
            ok = source->InitializeFromScreen(core_->pending_screen_id);
        if (!ok) {
            VRL_LOGE("screen source initialize failed - this: %p, window: %p, screen: %p", static_cast<void*>(this),
                     reinterpret_cast<void*>(core_->pending_window_id),
                     reinterpret_cast<void*>(core_->pending_screen_id));
            return false;
        }
        auto capturer = ScreenCaptureManager::Get(capture_type_, source);
        if (!capturer) {
            VRL_LOGE("Get screen capture failed\n");
            return false;
        }
        // Source, generation and capturer change together under one lock, so whoever reads them
        // under it sees a matching set.
        core_->source = source;
        ++core_->source_generation;
        core_->capturer = capturer;
        VRL_LOGI("this: %p, result: %d, window: %p, screen: %p, type: %d\n", static_cast<void*>(this), 1,
                 reinterpret_cast<void*>(core_->pending_window_id), reinterpret_cast<void*>(core_->pending_screen_id),
                 static_cast<int>(core_->source->mode_));
    }
    core_->counts = Core::Counts{1};
    return true;
}

bool ScreenCaptureImpl::isCaptureSessionCreated() const {
    std::shared_ptr<ScreenCaptureBase> capturer;
    {
        vrl::LockGuard lock(core_->mutex);
        capturer = core_->capturer;
    }
    // Asked without the session's lock: the capturer answers only between
    // captures, which may wait for the X server.
    return capturer && capturer->IsCreated();
}

// Calling this on a running session succeeds without starting a second thread. It fails if no
// session was created, if a stop is still waiting for the old thread, or if the new thread cannot
// be started.
bool ScreenCaptureImpl::startCaptureSession() {
    // Has to come before the lock below, because the check takes the same mutex itself.
    if (!isCaptureSessionCreated()) {
        VRL_LOGE("invalid call startCaptureSession, please call createCaptureSession first!\n");
        return false;
    }
    vrl::LockGuard lock(core_->mutex);
    if (core_->running) return true;
    if (stopping_.load()) {
        VRL_LOGW("wait for capture thread exit - this: %p, client type: %d", static_cast<void*>(this),
                 core_->client_type.load());
        return false;
    }
    // The flag and the run number are set before the thread exists, since the thread checks both
    // to learn whether it may go on.
    core_->running = true;
    // Each start gets its own number, which tells a thread left behind by an earlier stop from the
    // current one. If run 3 is still stuck in a grab when run 4 starts, run 3 finds that it is no
    // longer the current run and ends without touching the state of run 4.
    const uint64_t run = ++core_->current_run;
    char name[kThreadNameBytes + 1] = {0};
    // Client type 3 with capture type 0 gives "ScreenCapture03_00"; snprintf cuts the text at the
    // buffer's size and terminates it.
    std::snprintf(name, sizeof(name), "ScreenCapture%02d_%02d", core_->client_type.load(), capture_type_);
    try {
        // The lambda holds a copy of the core pointer and not `this`, because the thread may
        // outlast the session object.
        thread_ = VRLThread(
            name,
            [core = core_, run]() {
                // A thread that ended by an exception is not running any more.
                if (!vrl::runGuarded("screen capture thread", [&core, run]() { CaptureThread(core, run); })) {
                    vrl::LockGuard ended(core->mutex);
                    // Without the comparison, a late exception in an old run would mark a newer,
                    // healthy run as stopped.
                    if (core->current_run == run) core->running = false;
                }
            },
            VRLThread::Uses::kOnlyWhatItHolds);
    } catch (const std::system_error& e) {
        // Taken back because the flag was set in advance; left true, the next start would report
        // success with no thread behind it.
        core_->running = false;
        VRL_LOGE("cannot start the capture thread - this: %p, error: %s", static_cast<void*>(this), e.what());
        return false;
    }
    VRL_LOGI("this: %p", static_cast<void*>(this));
    return true;
}

// Works in two phases: under the lock it ends the run and waits for a hand-over in progress, then
// it joins the thread with the lock released. Called on a session that is not running, it returns
// at once.
void ScreenCaptureImpl::stopCaptureSession() {
    {
        vrl::UniqueLock lock(core_->mutex);
        if (!core_->running) return;
        // From here on DeliverImage refuses new images, so at most the one already being handed
        // over remains to be waited for.
        core_->running = false;
        VRL_LOGI("this: %p", static_cast<void*>(this));
        core_->changed.notify_all();
        // The owner may go once this returns: an image being handed to it is
        // waited for (unless this is called from that very hand-over).
        if (!thread_.isCurrent()) {
            // A timeout does not end the wait; it logs and waits again, because the owner is still
            // being used. On the capture thread itself the wait is skipped: `delivering` turns
            // false only after the owner's callback returns, and that callback is what called
            // stop.
            while (!core_->changed.wait_for(lock, VRLThread::kDefaultJoinWait,
                                            [this]() VRL_REQUIRES(core_->mutex) { return !core_->delivering; })) {
                VRL_LOGW("the owner has not returned an image; stop waits for it - this: %p, client type: %d",
                         static_cast<void*>(this), core_->client_type.load());
            }
        }
    }
    // The core's mutex is free by now. The thread needs it for its loop check and in EndCapture,
    // so joining while holding it would keep the thread from finishing.
    if (thread_.joinable()) {
        // Raised around the join so that a start from another thread is refused instead of
        // replacing thread_ while it is being joined.
        stopping_.store(true);
        const int64_t start = NowMs();
        // A thread still inside a grab ends once the X server answers; it
        // holds what it uses, so after a bounded wait it is left to do so.
        thread_.join();
        stopping_.store(false);
        VRL_LOGI("thread exit duration - this: %p, client type: %d, duration: %lld", static_cast<void*>(this),
                 core_->client_type.load(), static_cast<long long>(NowMs() - start));
    }
}

// Can be called repeatedly: once the capturer is gone, later calls return before the release and
// the statistics. The pending ids are left alone, so a new createCaptureSession picks the same
// window or screen again.
void ScreenCaptureImpl::destroyCaptureSession() {
    // Both calls take the core's mutex themselves, so they come before it is locked below.
    if (isRunning()) stopCaptureSession();
    // A grab not under way gives its capturer back now, so the registry lets
    // go of it with this session; one waiting for the X server gives it back
    // when it returns.
    if (core_->grab_mutex.try_lock()) {
        core_->GiveBackLocked();
        core_->grab_mutex.unlock();
    }
    vrl::LockGuard lock(core_->mutex);
    if (!core_->capturer) return;
    // Released with the source currently in the core, while the pointer is still set; the reset
    // afterwards marks the session as not created.
    ScreenCaptureManager::Release(core_->capturer, core_->source);
    core_->capturer.reset();
    const Core::Counts c = core_->counts;
    VRL_LOGI("[StatInfo] - total - this: %p, frame count: %lld, reuse count: %lld, total duration: %lld, grab "
             "duration: %lld, mouse duration: %lld, exclude duration: %lld, merge duration: %lld",
             static_cast<void*>(this), static_cast<long long>(c.frames), static_cast<long long>(c.reuses),
             static_cast<long long>(c.total), static_cast<long long>(c.grab), static_cast<long long>(c.mouse),
             static_cast<long long>(c.exclude), static_cast<long long>(c.merge));
    // Keeps the averages from dividing by zero when no frame was counted. The divisions are
    // integral: 250 ms over 100 frames is logged as 2.
    const int64_t n = std::max<int64_t>(c.frames, 1);
    VRL_LOGI("[StatInfo] - average - this: %p, total duration: %lld, grab duration: %lld, mouse duration: %lld, "
             "exclude duration: %lld, merge duration: %lld",
             static_cast<void*>(this), static_cast<long long>(c.total / n), static_cast<long long>(c.grab / n),
             static_cast<long long>(c.mouse / n), static_cast<long long>(c.exclude / n),
             static_cast<long long>(c.merge / n));
}

bool ScreenCaptureImpl::setCaptureVideoSize(OXVideoSize size) {
    // Refuses just the size with both sides zero, the same test by which the capture loop
    // recognises that no target size was set.
    if (size.width == 0 && size.height == 0) {
        VRL_LOGE("invalid size - this: %p, size: (%dx%d), client type: %d", static_cast<void*>(this), size.width,
                 size.height, core_->client_type.load());
        return false;
    }
    vrl::LockGuard lock(core_->mutex);
    core_->source->target_width_ = size.width;
    core_->source->target_height_ = size.height;
    return true;
}

// Answers with the source's original size, not with the target size that setCaptureVideoSize
// stored.
OXVideoSize ScreenCaptureImpl::getCaptureVideoSize() {
    vrl::LockGuard lock(core_->mutex);
    return OXVideoSize{core_->source->origin_width_, core_->source->origin_height_};
}

// Rejects zero and negative rates and caps the rest, so 60 becomes 30. A running thread reads the
// new set rate on its next round, but outside the start-up span its adjusted rate follows only at
// the next periodic recompute, up to about five seconds later.
bool ScreenCaptureImpl::setCaptureFrameRate(int fps) {
    if (fps <= 0) return false;
    fps = std::min(fps, kMaxFrameRate);
    vrl::LockGuard lock(core_->mutex);
    VRL_LOGI("this: %p, current fps: %d, new fps: %d, client type: %d", static_cast<void*>(this), core_->frame_rate,
             fps, core_->client_type.load());
    core_->source->frame_rate_ = fps;
    core_->frame_rate = fps;
    return true;
}

int ScreenCaptureImpl::getCaptureFrameRate() {
    vrl::LockGuard lock(core_->mutex);
    return core_->frame_rate;
}

bool ScreenCaptureImpl::setCapturePixelFormat(const OXPixelFormat& format) {
    vrl::LockGuard lock(core_->mutex);
    core_->source->pixel_format_ = format;
    return true;
}

void ScreenCaptureImpl::setActualNeedCaptureData(bool need) {
    VRL_LOGI("this: %p, isneed: %d, client type: %d", static_cast<void*>(this), need ? 1 : 0, core_->client_type.load());
    core_->need_capture.store(need);
}

void ScreenCaptureImpl::setOutputHWSurface(bool hw_surface) {
    VRL_LOGI("this: %p, hw surface: %d, client type: %d", static_cast<void*>(this), hw_surface ? 1 : 0,
             core_->client_type.load());
    core_->output_hw_surface.store(hw_surface);
}

// The mode is atomic and needs no lock. Mode 0 halves the rate in AdjustFps, so a change shows in
// the pacing once the rate is recomputed.
bool ScreenCaptureImpl::SetScreenShareMode(ScreenShareMode mode) {
    VRL_LOGI("this: %p, mode: %d", static_cast<void*>(this), mode);
    core_->share_mode.store(mode);
    return true;
}

bool ScreenCaptureImpl::IsEnableExcludeWindow() const {
    vrl::LockGuard lock(core_->mutex);
    return core_->excluder != nullptr;
}

// Replaces the excluder as a whole, so windows registered with the previous one have to be set
// again on the new one.
void ScreenCaptureImpl::SetEnableExcludeWindow(bool enable) {
    VRL_LOGI("this: %p, enable: %d, client type: %d", static_cast<void*>(this), enable ? 1 : 0, core_->client_type.load());
    auto excluder = WindowExcluderBase::Create(enable);
    auto monitor = WindowsMonitor::Get();
    std::shared_ptr<WindowExcluderBase> previous;
    {
        // The lock covers just the swap; observers are removed and added after it, so the monitor
        // is not called with the session's mutex held.
        vrl::LockGuard lock(core_->mutex);
        previous = std::move(core_->excluder);
        core_->excluder = excluder;
    }
    if (previous) monitor->RemoveObserver(previous);
    monitor->AddObserver(excluder);
    monitor->Start();
}


// Fetches the excluder once and works on that one, so a swap by SetEnableExcludeWindow in between
// cannot turn the tested pointer into a null one. Without an excluder the result is false; the
// add, remove and clear calls below follow the same pattern.
bool ScreenCaptureImpl::SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& flags) {
    auto excluder = core_->CurrentExcluder();
    return excluder && excluder->SetExcludeWindows(windows, flags);
}

bool ScreenCaptureImpl::AddExcludeWindow(long window, bool flag) {
    auto excluder = core_->CurrentExcluder();
    return excluder && excluder->AddExcludeWindow(window, flag);
}

bool ScreenCaptureImpl::RemoveExcludeWindow(long window) {
    auto excluder = core_->CurrentExcluder();
    return excluder && excluder->RemoveExcludeWindow(window);
}

bool ScreenCaptureImpl::ClearExcludeWindows() {
    auto excluder = core_->CurrentExcluder();
    return excluder && excluder->ClearExcludeWindows();
}

// This and EndFullScreenExclude return nothing, so without an excluder the request is dropped
// silently.
void ScreenCaptureImpl::BeginFullScreenExclude(long window) {
    auto excluder = core_->CurrentExcluder();
    if (excluder) excluder->BeginFullScreenExclude(window);
}

void ScreenCaptureImpl::EndFullScreenExclude(long window) {
    auto excluder = core_->CurrentExcluder();
    if (excluder) excluder->EndFullScreenExclude(window);
}

bool ScreenCaptureImpl::GetMode(bool& is_window) {
    vrl::LockGuard lock(core_->mutex);
    is_window = core_->source->IsWindowMode();
    return true;
}

// The copy is made under the lock, so its fields belong together even while another thread is
// changing the selection.
ScreenSource ScreenCaptureImpl::CurrentSourceCopy() {
    vrl::LockGuard lock(core_->mutex);
    return ScreenSource(*core_->source);
}

int64_t ScreenCaptureImpl::frame_count() {
    vrl::LockGuard lock(core_->mutex);
    return core_->counts.frames;
}

int64_t ScreenCaptureImpl::reuse_countForTesting() {
    vrl::LockGuard lock(core_->mutex);
    return core_->counts.reuses;
}

// An empty title selects the primary screen; any other selects the first window the platform finds
// for it, even if several match. Without a platform the list stays empty and the call fails like
// an unknown title.
bool ScreenCaptureImpl::setWindowTitle(const std::string& title) {
    if (!title.empty()) {
        auto platform = DesktopPlatform::Get();
        const std::vector<long> ids = platform ? platform->FindWindows(title) : std::vector<long>();
        if (ids.empty()) {
            VRL_LOGE("FindWindow failed - this: %p, title: %s", static_cast<void*>(this),
                     VRLLogText::escape(title).c_str());
            return false;
        }
        return SelectWindow(ids.front());
    }
    long id = 0;
    if (!GetPrimaryScreen(id)) {
        VRL_LOGE("GetPrimaryScreenId failed - this: %p", static_cast<void*>(this));
        return false;
    }
    return SelectScreen(id);
}

// Before creation the window is just checked and remembered for createCaptureSession. After
// creation the capturer is rebuilt for it right away, and the old source stays in place if any
// step fails.
bool ScreenCaptureImpl::SelectWindow(long window) {
    // Asked before locking, because the check takes the mutex and then queries the capturer, which
    // may wait for the X server.
    const bool created = isCaptureSessionCreated();
    VRL_LOGI("this: %p, window: %p, client type: %d, created: %d", static_cast<void*>(this),
             reinterpret_cast<void*>(window), core_->client_type.load(), created ? 1 : 0);
    vrl::LockGuard lock(core_->mutex);
    if (!created) {
        // A throwaway source tests whether the window can be used, so a bad id is refused now and
        // the session's own source is not altered.
        ScreenSource probe;
        if (!probe.InitializeFromWindow(window)) {
            VRL_LOGE("invalid window - this: %p, created: %d, window: %p", static_cast<void*>(this), 0,
                     reinterpret_cast<void*>(window));
            return false;
        }
        core_->pending_window_id = window;
        core_->pending_screen_id = Core::kPrimaryScreen;
        return true;
    }
    // Choosing the window already being captured succeeds without the cost of a new capturer.
    if (core_->source->mode_ == ScreenSource::kWindow && core_->source->window_id_ == window) {
        VRL_LOGW("does not need recreate capturer - this: %p, current source: %s, window: %p",
                 static_cast<void*>(this), core_->source->to_string().c_str(), reinterpret_cast<void*>(window));
        return true;
    }
    // The change is tried on a copy; the core's source is replaced only once the new capturer
    // exists, so the two do not drift apart on failure.
    auto copy = std::make_shared<ScreenSource>(*core_->source);
    if (!copy->InitializeFromWindow(window)) {
        VRL_LOGE("invalid window - this: %p, window: %p", static_cast<void*>(this), reinterpret_cast<void*>(window));
        return false;
    }
    if (!core_->ReCreateCapturer(capture_type_, copy)) return false;
    VRL_LOGI("this: %p, origin source: %s, current source: %s", static_cast<void*>(this),
             core_->source->to_string().c_str(), copy->to_string().c_str());
    core_->source = copy;
    ++core_->source_generation;
    // Kept up to date even though the capturer is running, because refreshVideoSize and a later
    // createCaptureSession read the pending id.
    core_->pending_window_id = window;
    core_->pending_screen_id = Core::kPrimaryScreen;
    return true;
}

// Counterpart of SelectWindow with the same two paths; before creation, the id is checked with
// IsScreenValid instead of a probe source.
bool ScreenCaptureImpl::SelectScreen(long screen) {
    const bool created = isCaptureSessionCreated();
    VRL_LOGI("this: %p, screen: %p, client type: %d, created: %d", static_cast<void*>(this),
             reinterpret_cast<void*>(screen), core_->client_type.load(), created ? 1 : 0);
    vrl::LockGuard lock(core_->mutex);
    if (!created) {
        if (!IsScreenValid(screen)) {
            VRL_LOGE("invalid call - this: %p, created: %d, screen: %p", static_cast<void*>(this), 0,
                     reinterpret_cast<void*>(screen));
            return false;
        }
        core_->pending_screen_id = screen;
        // Must be cleared, as createCaptureSession looks at the window id first and an old one
        // would override the screen just chosen.
        core_->pending_window_id = Core::kNoWindow;
        return true;
    }
    if (core_->source->mode_ == ScreenSource::kDesktop && core_->source->screen_id_ == screen) {
        VRL_LOGW("does not need recreate capturer - this: %p, current source: %s, screen: %p",
                 static_cast<void*>(this), core_->source->to_string().c_str(), reinterpret_cast<void*>(screen));
        return true;
    }
    auto copy = std::make_shared<ScreenSource>(*core_->source);
    if (!copy->InitializeFromScreen(screen)) {
        VRL_LOGE("invalid screen id - this: %p, screen: %p", static_cast<void*>(this), reinterpret_cast<void*>(screen));
        return false;
    }
    if (!core_->ReCreateCapturer(capture_type_, copy)) return false;
    VRL_LOGI("this: %p, origin source: %s, current source: %s", static_cast<void*>(this),
             core_->source->to_string().c_str(), copy->to_string().c_str());
    core_->source = copy;
    ++core_->source_generation;
    core_->pending_window_id = Core::kNoWindow;
    core_->pending_screen_id = screen;
    return true;
}

// Reads the selected window's size again and makes it the target size, replacing what
// setCaptureVideoSize stored. If a window with target 800x600 now measures 1024x768, the target
// becomes 1024x768. The source is changed in place, without a new capturer or generation.
void ScreenCaptureImpl::refreshVideoSize() {
    vrl::LockGuard lock(core_->mutex);
    ScreenSource& source = *core_->source;
    if (!source.InitializeFromWindow(core_->pending_window_id))
        VRL_LOGE("invalid window - this: %p, window: %p", static_cast<void*>(this),
                 reinterpret_cast<void*>(core_->pending_window_id));
    VRL_LOGI("videosize width %d, height %d,target size  width %d, height %d", source.origin_width_,
             source.origin_height_, source.target_width_, source.target_height_);
    if (source.origin_width_ != source.target_width_ || source.origin_height_ != source.target_height_) {
        source.target_width_ = source.origin_width_;
        source.target_height_ = source.origin_height_;
    }
}

// The synchronous way to an image, on the caller's thread. The session's mutex is not held during
// the grab, so settings can be changed and the session stopped meanwhile.
bool ScreenCaptureImpl::Grab(std::shared_ptr<OXVideoImageBuffer>& out) {
    if (!isCaptureSessionCreated()) {
        VRL_LOGE("invalid call - this: %p, created: %d", static_cast<void*>(this), 0);
        return false;
    }
    return core_->Grab(out);
}

int ScreenCaptureImpl::AdjustFpsForThisMachine(int set_fps, ScreenShareMode mode) {
    VRLDeviceInfo& info = VRLDeviceInfo::sharedInst();
    return AdjustFps(set_fps, mode, info.isLowEndDevice(), HardwareH264(), info.machine_cpu_usage());
}

// What one run of the capture thread keeps: the settings it read, when it
// last recomputed the rate, and the counters of its statistics lines.
struct ScreenCaptureImpl::CaptureRun {
    // The session's address, used for log lines only. It must not be dereferenced, since the
    // session may be gone while the thread is finishing.
    const void* self = nullptr;
    int client_type = 0;
    int64_t thread_start = 0;
    int set_fps = 0;
    int adjusted = 0;
    // Frame interval of the previous round, kept so that a change of pace is logged once and not
    // on each grab.
    int64_t previous_interval = 0;
    int64_t last_recompute = 0, period_start = 0;
    // `iterations` counts paced grabs, failed ones included, while `outputs` counts hand-overs to
    // an owner.
    int64_t iterations = 0, total_grab = 0, max_grab = 0, outputs = 0, total_output = 0, max_output = 0;
    // `period_images` starts again with each statistics period; the sleep totals run for the whole
    // thread.
    int64_t period_images = 0, total_sleep = 0, sleeps = 0;
};

// One grab: its image, whether it succeeded or ran out of memory, and how
// long it took (at least 1 ms).
struct ScreenCaptureImpl::GrabOutcome {
    std::shared_ptr<OXVideoImageBuffer> image;
    bool grabbed = false;
    bool out_of_memory = false;
    int64_t ms = 1;
};

// One round checks the run, grabs, delivers and sleeps. The loop ends when the run is no longer
// current, seen either at the top or just before a hand-over; both ways lead through EndCapture.
void ScreenCaptureImpl::CaptureThread(const std::shared_ptr<Core>& core, uint64_t run) {
    CaptureRun r = BeginCapture(*core, run);
    for (;;) {
        // The source's sizes change under the lock (a new target size, a new
        // window); they are read under it too.
        bool no_target_size = false;
        {
            vrl::LockGuard lock(core->mutex);
            if (!core->RunningLocked(run)) break;
            // Read again each round, so a new frame rate takes effect without restarting the
            // thread.
            r.set_fps = core->frame_rate;
            no_target_size = core->source->target_width_ == 0 && core->source->target_height_ == 0;
        }
        if (no_target_size) {
            VRL_LOGW("wait for set target size - this: %p", r.self);
            // Polls every 50 ms until a size arrives. Going back to the top repeats the run check,
            // so a stop is noticed while waiting, and these rounds do not count as grabs.
            core->PacedSleep(run, kWaitTargetSizeMs);
            continue;
        }
        GrabOutcome grab = TimedGrab(*core, r);
        // A failed grab or a missing image skips the delivery but is still paced below, so
        // repeated failures do not spin the loop.
        if (grab.grabbed && grab.image && !DeliverImage(*core, run, grab.image, r)) break;
        PaceNextGrab(*core, run, grab.ms, grab.out_of_memory, r);
    }
    EndCapture(*core, run);
    LogCaptureTotals(r);
}

// Reads the settings the run starts with; a window source is given time to
// settle before the first grab.
ScreenCaptureImpl::CaptureRun ScreenCaptureImpl::BeginCapture(Core& core, uint64_t run) {
    CaptureRun r;
    r.self = core.session;
    r.client_type = core.client_type.load();
    r.thread_start = NowMs();
    bool window_source = false;
    {
        vrl::LockGuard lock(core.mutex);
        r.set_fps = core.frame_rate;
        window_source = core.source->IsWindowMode();
    }
    // Starts from the set rate, not the adjusted one, so the first slowdown is logged as a change:
    // at 12 fps this is 83 ms, while the start-up rate of 3 fps gives 333 ms.
    r.previous_interval = r.set_fps > kMsPerSecond || r.set_fps <= 0 ? 0 : kMsPerSecond / r.set_fps;
    r.adjusted = core.CurrentAdjustedFps();
    if (window_source) core.PacedSleep(run, kWindowSettleMs);
    VRL_LOGI("this: %p, thread name: %s", r.self, VRLUtils::thread_name().c_str());
    core.CreateVideoProcessor(true);
    // Both clocks count from the thread's start, so the first recompute comes after five seconds
    // and the first rate line after thirty.
    r.last_recompute = r.thread_start;
    r.period_start = r.thread_start;
    return r;
}

// Grabs one image and times it; a new longest grab and a failed grab are
// logged.
ScreenCaptureImpl::GrabOutcome ScreenCaptureImpl::TimedGrab(Core& core, CaptureRun& r) {
    GrabOutcome g;
    const int64_t t = NowMs();
    // Running out of memory does not end the thread: the flag travels through PaceNextGrab to
    // SleepAfterGrab, which answers with a one-second pause before the next try.
    try {
        g.grabbed = core.Grab(g.image);
    } catch (const std::bad_alloc&) {
        VRL_LOGE("bad alloc, slow down grab - %p", r.self);
        g.out_of_memory = true;
    }
    // At least 1, because PaceNextGrab divides by this value.
    g.ms = std::max<int64_t>(NowMs() - t, 1);
    if (g.ms > r.max_grab) {
        std::string described;
        {
            // Only the description is made under the lock; the log line is written after it is
            // released.
            vrl::LockGuard lock(core.mutex);
            described = core.source->to_string();
        }
        VRL_LOGI("this: %p, old: %lld, current: %lld, client type: %d, source: %s", r.self,
                 static_cast<long long>(r.max_grab), static_cast<long long>(g.ms), r.client_type, described.c_str());
        r.max_grab = g.ms;
    }
    // An allocation failure has been logged already, so it is left out here.
    if (!g.grabbed && !g.out_of_memory) {
        std::shared_ptr<ScreenCaptureBase> capturer;
        {
            vrl::LockGuard lock(core.mutex);
            // The shared pointer is copied under the lock and questioned outside it, since the
            // capturer may answer only after a wait for the X server.
            capturer = core.capturer;
        }
        VRL_LOGW("grab failed - this: %p, ret: %d, created: %d, error: %d, type: %d", r.self, 0,
                 capturer && capturer->IsCreated() ? 1 : 0, capturer && capturer->IsError() ? 1 : 0,
                 capturer ? capturer->GetType() : 0);
    }
    return g;
}

// Hands the image to the owner and counts it for the periodic rate line;
// false when the run ended before the hand-over.
bool ScreenCaptureImpl::DeliverImage(Core& core, uint64_t run, const std::shared_ptr<OXVideoImageBuffer>& image,
                                     CaptureRun& r) {
    // Without an owner there is nobody to hand to, but the image still counts towards the periodic
    // rate.
    if (core.owner) {
        {
            vrl::LockGuard lock(core.mutex);
            // The check and the flag share one lock hold, which leaves two outcomes: stop came
            // first and the image is dropped, or `delivering` is set first and stop waits.
            // Splitting them would let stop return between the two and the owner be called
            // afterwards.
            if (!core.RunningLocked(run)) return false;
            core.delivering = true;
        }
        // Cleared however the hand-over ends, or stop would wait for ever.
        struct Delivered {
            Core& core;
            ~Delivered() {
                {
                    vrl::LockGuard lock(core.mutex);
                    core.delivering = false;
                }
                // Wakes a stop that waits for the hand-over. The inner scope has released the
                // mutex by now, so the woken thread can take it at once.
                core.changed.notify_all();
            }
        } delivered{core};
        const int64_t before = NowMs();
        core.owner->onDidOutputSample(image, nullptr);
        const int64_t took = NowMs() - before;
        r.total_output += took;
        ++r.outputs;
        r.max_output = std::max(r.max_output, took);
    }
    ++r.period_images;
    const int64_t now = NowMs();
    // 360 images in a period of 30000 ms are logged as 12.00 fps. The period's real length is
    // used, as this is tested only when an image arrives and may run past thirty seconds.
    if (now - r.period_start >= kStatPeriodMs) {
        VRL_LOGI("[StatInfo] this: %p, client type: %d, frame: %lld, duration: %lld, average fps: %.2f", r.self,
                 r.client_type, static_cast<long long>(r.period_images), static_cast<long long>(now - r.period_start),
                 r.period_images * 1000.0 / static_cast<double>(now - r.period_start));
        r.period_images = 0;
        r.period_start = now;
    }
    return true;
}

// Recomputes the machine-adjusted rate now and then (held low while the
// run starts up) and sleeps until the next grab is due.
void ScreenCaptureImpl::PaceNextGrab(Core& core, uint64_t run, int64_t grab, bool out_of_memory, CaptureRun& r) {
    // The grab's length steers the sleep, so capture time and pause together make up one frame
    // interval where the machine is fast enough.
    const int64_t now = NowMs();
    if (now - r.last_recompute >= kRecomputeEveryMs) {
        r.adjusted = core.CurrentAdjustedFps();
        r.last_recompute = now;
    }
    // In the first two seconds the rate is at most a quarter of the set one: set rate 30 with
    // adjusted 15 gives min(7, 15) = 7. The result is stored back, so the low rate stays until the
    // first recompute at five seconds.
    if (now - r.thread_start <= kStartupSpanMs)
        r.adjusted = std::max(kMinAdjustedFps, std::min(r.set_fps / kStartupDivisor, r.adjusted));
    const int64_t real_fps = grab <= kMsPerSecond ? kMsPerSecond / grab : 0;
    // Needs a positive rate; AdjustFps and the start-up clamp both keep it at 2 or more.
    const int64_t interval = r.adjusted > kMsPerSecond ? 0 : kMsPerSecond / r.adjusted;
    if (interval != r.previous_interval)
        VRL_LOGW("max sleep changed - this: %p, client type: %d, adjust fps: %d, real fps: %d, set fps: %d, need "
                 "capture: %d, old: %lld, current: %lld",
                 r.self, r.client_type, r.adjusted, static_cast<int>(real_fps), r.set_fps,
                 core.need_capture.load() ? 1 : 0, static_cast<long long>(r.previous_interval),
                 static_cast<long long>(interval));
    const int64_t sleep = SleepAfterGrab(grab, r.adjusted, r.set_fps, out_of_memory);
    core.PacedSleep(run, sleep);
    ++r.iterations;
    r.total_grab += grab;
    // Adds the requested sleep, not a measured one.
    r.total_sleep += sleep;
    ++r.sleeps;
    r.previous_interval = interval;
}

// Unless a later start runs already, the converter goes, and so does the
// grab's hold on the capturer, so that the session's release of it is the
// last.
void ScreenCaptureImpl::EndCapture(Core& core, uint64_t run) {
    // Holding grab_mutex keeps a grab from using the converter while it is dropped. It is taken
    // before mutex; code that needs both must keep this order, or two threads could block each
    // other.
    vrl::LockGuard grab(core.grab_mutex);
    bool latest = false;
    {
        vrl::LockGuard lock(core.mutex);
        // An old thread that returns late finds a higher number here and leaves the converter and
        // capturer to the newer run.
        latest = core.current_run == run;
    }
    if (latest) {
        core.processor.reset();
        core.GiveBackLocked();
    }
}

void ScreenCaptureImpl::LogCaptureTotals(const CaptureRun& r) {
    // Both minimums guard the divisions below; a run that ended before its first grab is therefore
    // logged with one frame.
    const int64_t frames = std::max<int64_t>(r.iterations, 1);
    const int64_t lifetime = std::max<int64_t>(NowMs() - r.thread_start, 1);
    VRL_LOGI("[StatInfo] - this: %p, total frame: %lld, total grab: %lld, average grab: %lld, max grab: %lld, output "
             "count: %lld, total output: %lld, average output: %lld, max output: %lld, average fps: %.2f; total sleep "
             "time: %lld, total sleep count: %lld",
             r.self, static_cast<long long>(frames), static_cast<long long>(r.total_grab),
             static_cast<long long>(r.total_grab / frames), static_cast<long long>(r.max_grab),
             static_cast<long long>(r.outputs), static_cast<long long>(r.total_output),
             static_cast<long long>(r.total_output / frames), static_cast<long long>(r.max_output),
             frames * 1000.0 / static_cast<double>(lifetime), static_cast<long long>(r.total_sleep),
             static_cast<long long>(r.sleeps));
}
