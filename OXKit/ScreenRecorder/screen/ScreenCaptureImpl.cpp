#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/WindowsMonitor.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {
constexpr int kCodecH264 = 1;
constexpr int kMinAdjustedFps = 2;
constexpr float kHighCpu = 75.0f;
constexpr float kBusyCpu = 50.0f;
constexpr int kMsPerSecond = 1000;
constexpr int64_t kMaxSleepMs = 1000;
constexpr int64_t kOutOfMemorySleepMs = 1000;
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
constexpr long kNoWindow = 0;
constexpr long kPrimaryScreen = -2;
constexpr size_t kThreadNameBytes = 255;

std::mutex gHwQueryMutex;
ScreenCaptureImpl::HardwareEncodeQuery& HwQuery() {
    static ScreenCaptureImpl::HardwareEncodeQuery query;
    return query;
}

bool HardwareH264() {
    std::lock_guard<std::mutex> lock(gHwQueryMutex);
    return HwQuery() ? HwQuery()(kCodecH264) : false;
}

int64_t NowMs() { return vrl::KitClock::steadyMs(); }
}  // namespace

std::atomic<int> ScreenCaptureImpl::ref_count_{0};

void ScreenCaptureImpl::SetHardwareEncodeQuery(HardwareEncodeQuery query) {
    std::lock_guard<std::mutex> lock(gHwQueryMutex);
    HwQuery() = std::move(query);
}

bool ScreenCaptureImpl::HasHardwareEncodeQuery() {
    std::lock_guard<std::mutex> lock(gHwQueryMutex);
    return static_cast<bool>(HwQuery());
}

int ScreenCaptureImpl::AdjustFps(int set_fps, ScreenShareMode mode, bool low_end, bool hw_h264, float cpu_percent) {
    int divisor = mode == 0 ? 2 : 1;
    if (low_end || !hw_h264) divisor *= 2;
    if (cpu_percent >= kHighCpu)
        divisor *= 4;
    else if (cpu_percent >= kBusyCpu)
        divisor *= 2;
    return std::max(kMinAdjustedFps, set_fps / divisor);
}

int64_t ScreenCaptureImpl::SleepAfterGrab(int64_t grab_ms, int adjusted_fps, int set_fps, bool out_of_memory) {
    if (out_of_memory) return kOutOfMemorySleepMs;
    grab_ms = std::max<int64_t>(grab_ms, 1);
    const int64_t real_fps = grab_ms <= kMsPerSecond ? kMsPerSecond / grab_ms : 0;
    const int64_t interval = adjusted_fps > kMsPerSecond || adjusted_fps <= 0 ? 0 : kMsPerSecond / adjusted_fps;
    const int64_t floor = real_fps >= set_fps ? kFloorAtSetRateMs : (real_fps >= kFastRealFps ? kFloorFastMs : kFloorSlowMs);
    const int64_t sleep = std::max<int64_t>(interval - grab_ms, 0);
    return std::min(std::max(sleep, floor), kMaxSleepMs);
}

ScreenCaptureImpl::ScreenCaptureImpl(VRLVideoCaptureInternalDelegate* owner, int client_type)
    : VRLVideoCaptureNativeImpl(nullptr), owner_(owner), client_type_(client_type) {
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
    {
        vrl::LockGuard lock(mutex_);
        source_ = std::make_shared<ScreenSource>();
        source_->pixel_format_ = OX_PIX_FMT_YUV420P;
        source_->frame_rate_ = kDefaultFrameRate;
        cursor_monitor_ = MouseCursorMonitor::Create(DesktopCaptureOptions());
        if (cursor_monitor_) cursor_monitor_->Init(this, MouseCursorMonitor::SHAPE_AND_POSITION);
    }
    setOutputHWSurface(false);
    CreateVideoProcessor();
}

ScreenCaptureImpl::~ScreenCaptureImpl() {
    stopCaptureSession();
    destroyCaptureSession();
    std::shared_ptr<WindowExcluderBase> excluder;
    {
        vrl::LockGuard lock(mutex_);
        excluder = std::move(excluder_);
    }
    if (excluder) {
        auto monitor = WindowsMonitor::Get();
        monitor->Stop();
        monitor->RemoveObserver(excluder);
    }
    VRL_LOGI("[StatInfo] - this: %p, client type: %d", static_cast<void*>(this), client_type_);
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --ref_count_);
}

void ScreenCaptureImpl::CreateVideoProcessor(bool hw) {
    vrl::LockGuard lock(mutex_);
    processor_ = VideoProcessor::Create(hw, output_hw_surface_);
}

bool ScreenCaptureImpl::createCaptureSession(const std::function<void()>&) {
    vrl::LockGuard lock(mutex_);
    if (!capturer_) {
        auto source = std::make_shared<ScreenSource>(*source_);
        bool ok = false;
        if (pending_window_id_ != kNoWindow)
            ok = source->InitializeFromWindow(pending_window_id_);
        else if (pending_screen_id_ == kPrimaryScreen)
            ok = source->Initialize();
        else
            ok = source->InitializeFromScreen(pending_screen_id_);
        if (!ok) {
            VRL_LOGE("screen source initialize failed - this: %p, window: %p, screen: %p", static_cast<void*>(this),
                     reinterpret_cast<void*>(pending_window_id_), reinterpret_cast<void*>(pending_screen_id_));
            return false;
        }
        auto capturer = ScreenCaptureManager::Get(capture_type_, source);
        if (!capturer) {
            VRL_LOGE("Get screen capture failed\n");
            return false;
        }
        source_ = source;
        capturer_ = capturer;
        last_output_.reset();
        VRL_LOGI("this: %p, result: %d, window: %p, screen: %p, type: %d\n", static_cast<void*>(this), 1,
                 reinterpret_cast<void*>(pending_window_id_), reinterpret_cast<void*>(pending_screen_id_),
                 static_cast<int>(source_->mode_));
    }
    frame_count_ = 1;
    reuse_count_ = total_duration_ = grab_duration_ = mouse_duration_ = exclude_duration_ = merge_duration_ = 0;
    return true;
}

bool ScreenCaptureImpl::isCaptureSessionCreated() const {
    vrl::LockGuard lock(mutex_);
    return capturer_ && capturer_->IsCreated();
}

bool ScreenCaptureImpl::startCaptureSession() {
    vrl::LockGuard lock(mutex_);
    if (!capturer_ || !capturer_->IsCreated()) {
        VRL_LOGE("invalid call startCaptureSession, please call createCaptureSession first!\n");
        return false;
    }
    if (running_.load()) return true;
    if (stopping_.load()) {
        VRL_LOGW("wait for capture thread exit - this: %p, client type: %d", static_cast<void*>(this), client_type_);
        return false;
    }
    running_.store(true);
    char name[kThreadNameBytes + 1] = {0};
    std::snprintf(name, sizeof(name), "ScreenCapture%02d_%02d", client_type_, capture_type_);
    try {
        thread_ = VRLThread(name, [this]() {
            // A thread that ended by an exception is not running any more.
            if (!vrl::runGuarded("screen capture thread", [this]() { CaptureThread(); })) running_.store(false);
        });
    } catch (const std::system_error& e) {
        running_.store(false);
        VRL_LOGE("cannot start the capture thread - this: %p, error: %s", static_cast<void*>(this), e.what());
        return false;
    }
    VRL_LOGI("this: %p", static_cast<void*>(this));
    return true;
}

void ScreenCaptureImpl::stopCaptureSession() {
    {
        vrl::LockGuard lock(mutex_);
        if (!running_.load()) return;
        running_.store(false);
        VRL_LOGI("this: %p", static_cast<void*>(this));
    }
    {
        vrl::LockGuard lock(wake_mutex_);
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        stopping_.store(true);
        const int64_t start = NowMs();
        thread_.join();
        stopping_.store(false);
        VRL_LOGI("thread exit duration - this: %p, client type: %d, duration: %lld", static_cast<void*>(this),
                 client_type_, static_cast<long long>(NowMs() - start));
    }
}

void ScreenCaptureImpl::destroyCaptureSession() {
    bool running = false;
    {
        vrl::LockGuard lock(mutex_);
        running = running_.load();
    }
    if (running) stopCaptureSession();
    vrl::LockGuard lock(mutex_);
    if (!capturer_) return;
    ScreenCaptureManager::Release(capturer_, source_);
    capturer_.reset();
    last_output_.reset();
    VRL_LOGI("[StatInfo] - total - this: %p, frame count: %lld, reuse count: %lld, total duration: %lld, grab "
             "duration: %lld, mouse duration: %lld, exclude duration: %lld, merge duration: %lld",
             static_cast<void*>(this), static_cast<long long>(frame_count_), static_cast<long long>(reuse_count_),
             static_cast<long long>(total_duration_), static_cast<long long>(grab_duration_),
             static_cast<long long>(mouse_duration_), static_cast<long long>(exclude_duration_),
             static_cast<long long>(merge_duration_));
    const int64_t n = frame_count_;
    VRL_LOGI("[StatInfo] - average - this: %p, total duration: %lld, grab duration: %lld, mouse duration: %lld, "
             "exclude duration: %lld, merge duration: %lld",
             static_cast<void*>(this), static_cast<long long>(total_duration_ / n),
             static_cast<long long>(grab_duration_ / n), static_cast<long long>(mouse_duration_ / n),
             static_cast<long long>(exclude_duration_ / n), static_cast<long long>(merge_duration_ / n));
}

bool ScreenCaptureImpl::setCaptureVideoSize(OXVideoSize size) {
    if (size.width == 0 && size.height == 0) {
        VRL_LOGE("invalid size - this: %p, size: (%dx%d), client type: %d", static_cast<void*>(this), size.width,
                 size.height, client_type_);
        return false;
    }
    vrl::LockGuard lock(mutex_);
    source_->target_width_ = size.width;
    source_->target_height_ = size.height;
    return true;
}

OXVideoSize ScreenCaptureImpl::getCaptureVideoSize() {
    vrl::LockGuard lock(mutex_);
    return OXVideoSize{source_->origin_width_, source_->origin_height_};
}

bool ScreenCaptureImpl::setCaptureFrameRate(int fps) {
    if (fps <= 0) return false;
    fps = std::min(fps, kMaxFrameRate);
    vrl::LockGuard lock(mutex_);
    VRL_LOGI("this: %p, current fps: %d, new fps: %d, client type: %d", static_cast<void*>(this), frame_rate_, fps,
             client_type_);
    source_->frame_rate_ = fps;
    frame_rate_ = fps;
    return true;
}

int ScreenCaptureImpl::getCaptureFrameRate() {
    vrl::LockGuard lock(mutex_);
    return frame_rate_;
}

bool ScreenCaptureImpl::setCapturePixelFormat(const OXPixelFormat& format) {
    vrl::LockGuard lock(mutex_);
    source_->pixel_format_ = format;
    return true;
}

void ScreenCaptureImpl::setActualNeedCaptureData(bool need) {
    VRL_LOGI("this: %p, isneed: %d, client type: %d", static_cast<void*>(this), need ? 1 : 0, client_type_);
    need_capture_.store(need);
}

void ScreenCaptureImpl::setOutputHWSurface(bool hw_surface) {
    VRL_LOGI("this: %p, hw surface: %d, client type: %d", static_cast<void*>(this), hw_surface ? 1 : 0, client_type_);
    output_hw_surface_.store(hw_surface);
}

bool ScreenCaptureImpl::SetScreenShareMode(ScreenShareMode mode) {
    VRL_LOGI("this: %p, mode: %d", static_cast<void*>(this), mode);
    share_mode_.store(mode);
    return true;
}

bool ScreenCaptureImpl::IsEnableExcludeWindow() const {
    vrl::LockGuard lock(mutex_);
    return excluder_ != nullptr;
}

void ScreenCaptureImpl::SetEnableExcludeWindow(bool enable) {
    VRL_LOGI("this: %p, enable: %d, client type: %d", static_cast<void*>(this), enable ? 1 : 0, client_type_);
    auto excluder = WindowExcluderBase::Create(enable);
    auto monitor = WindowsMonitor::Get();
    std::shared_ptr<WindowExcluderBase> previous;
    {
        vrl::LockGuard lock(mutex_);
        previous = std::move(excluder_);
        excluder_ = excluder;
    }
    if (previous) monitor->RemoveObserver(previous);
    monitor->AddObserver(excluder);
    monitor->Start();
}

bool ScreenCaptureImpl::SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& flags) {
    vrl::LockGuard lock(mutex_);
    if (!excluder_) {
        VRL_LOGE("invalid window exclude - this: %p", static_cast<void*>(this));
        return false;
    }
    return excluder_->SetExcludeWindows(windows, flags);
}

bool ScreenCaptureImpl::AddExcludeWindow(long window, bool flag) {
    vrl::LockGuard lock(mutex_);
    if (!excluder_) {
        VRL_LOGE("invalid window exclude - this: %p", static_cast<void*>(this));
        return false;
    }
    return excluder_->AddExcludeWindow(window, flag);
}

bool ScreenCaptureImpl::RemoveExcludeWindow(long window) {
    vrl::LockGuard lock(mutex_);
    if (!excluder_) {
        VRL_LOGE("invalid window exclude - this: %p", static_cast<void*>(this));
        return false;
    }
    return excluder_->RemoveExcludeWindow(window);
}

bool ScreenCaptureImpl::ClearExcludeWindows() {
    vrl::LockGuard lock(mutex_);
    if (!excluder_) {
        VRL_LOGE("invalid window exclude - this: %p", static_cast<void*>(this));
        return false;
    }
    return excluder_->ClearExcludeWindows();
}

void ScreenCaptureImpl::BeginFullScreenExclude(long window) {
    vrl::LockGuard lock(mutex_);
    if (!excluder_) {
        VRL_LOGE("invalid window exclude - this: %p", static_cast<void*>(this));
        return;
    }
    excluder_->BeginFullScreenExclude(window);
}

void ScreenCaptureImpl::EndFullScreenExclude(long window) {
    vrl::LockGuard lock(mutex_);
    if (!excluder_) {
        VRL_LOGE("invalid window exclude - this: %p", static_cast<void*>(this));
        return;
    }
    excluder_->EndFullScreenExclude(window);
}

bool ScreenCaptureImpl::GetMode(bool& is_window) {
    vrl::LockGuard lock(mutex_);
    is_window = source_->IsWindowMode();
    return true;
}

ScreenSource ScreenCaptureImpl::CurrentSourceCopy() {
    vrl::LockGuard lock(mutex_);
    return ScreenSource(*source_);
}

int64_t ScreenCaptureImpl::frame_count() {
    vrl::LockGuard lock(mutex_);
    return frame_count_;
}

int64_t ScreenCaptureImpl::reuse_count() {
    vrl::LockGuard lock(mutex_);
    return reuse_count_;
}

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

bool ScreenCaptureImpl::SelectWindow(long window) {
    const bool created = isCaptureSessionCreated();
    VRL_LOGI("this: %p, window: %p, client type: %d, created: %d", static_cast<void*>(this),
             reinterpret_cast<void*>(window), client_type_, created ? 1 : 0);
    vrl::LockGuard lock(mutex_);
    if (!created) {
        ScreenSource probe;
        if (!probe.InitializeFromWindow(window)) {
            VRL_LOGE("invalid window - this: %p, created: %d, window: %p", static_cast<void*>(this), 0,
                     reinterpret_cast<void*>(window));
            return false;
        }
        pending_window_id_ = window;
        pending_screen_id_ = kPrimaryScreen;
        return true;
    }
    if (source_->mode_ == ScreenSource::kWindow && source_->window_id_ == window) {
        VRL_LOGW("does not need recreate capturer - this: %p, current source: %s, window: %p",
                 static_cast<void*>(this), source_->to_string().c_str(), reinterpret_cast<void*>(window));
        return true;
    }
    auto copy = std::make_shared<ScreenSource>(*source_);
    if (!copy->InitializeFromWindow(window)) {
        VRL_LOGE("invalid window - this: %p, window: %p", static_cast<void*>(this), reinterpret_cast<void*>(window));
        return false;
    }
    if (!ReCreateCapturer(capture_type_, copy)) return false;
    VRL_LOGI("this: %p, origin source: %s, current source: %s", static_cast<void*>(this), source_->to_string().c_str(),
             copy->to_string().c_str());
    source_ = copy;
    pending_window_id_ = window;
    pending_screen_id_ = kPrimaryScreen;
    last_output_.reset();
    return true;
}

bool ScreenCaptureImpl::SelectScreen(long screen) {
    const bool created = isCaptureSessionCreated();
    VRL_LOGI("this: %p, screen: %p, client type: %d, created: %d", static_cast<void*>(this),
             reinterpret_cast<void*>(screen), client_type_, created ? 1 : 0);
    vrl::LockGuard lock(mutex_);
    if (!created) {
        if (!IsScreenValid(screen)) {
            VRL_LOGE("invalid call - this: %p, created: %d, screen: %p", static_cast<void*>(this), 0,
                     reinterpret_cast<void*>(screen));
            return false;
        }
        pending_screen_id_ = screen;
        pending_window_id_ = kNoWindow;
        return true;
    }
    if (source_->mode_ == ScreenSource::kDesktop && source_->screen_id_ == screen) {
        VRL_LOGW("does not need recreate capturer - this: %p, current source: %s, screen: %p",
                 static_cast<void*>(this), source_->to_string().c_str(), reinterpret_cast<void*>(screen));
        return true;
    }
    auto copy = std::make_shared<ScreenSource>(*source_);
    if (!copy->InitializeFromScreen(screen)) {
        VRL_LOGE("invalid screen id - this: %p, screen: %p", static_cast<void*>(this), reinterpret_cast<void*>(screen));
        return false;
    }
    if (!ReCreateCapturer(capture_type_, copy)) return false;
    VRL_LOGI("this: %p, origin source: %s, current source: %s", static_cast<void*>(this), source_->to_string().c_str(),
             copy->to_string().c_str());
    source_ = copy;
    pending_window_id_ = kNoWindow;
    pending_screen_id_ = screen;
    last_output_.reset();
    return true;
}

bool ScreenCaptureImpl::ReCreateCapturer(int type, std::shared_ptr<ScreenSource>& new_source) {
    VRL_LOGW("this: %p, type: %d, source: %s", static_cast<void*>(this), type, new_source->to_string().c_str());
    if (!capturer_) {
        VRL_LOGE("invalid state - this: %p", static_cast<void*>(this));
        return false;
    }
    auto capturer = ScreenCaptureManager::Get(type, new_source);
    if (!capturer) {
        VRL_LOGE("failed - this: %p, source: %s", static_cast<void*>(this), source_->to_string().c_str());
        return false;
    }
    ScreenCaptureManager::Release(capturer_, source_);
    capturer_ = capturer;
    return true;
}

void ScreenCaptureImpl::refreshVideoSize() {
    vrl::LockGuard lock(mutex_);
    if (!source_->InitializeFromWindow(pending_window_id_))
        VRL_LOGE("invalid window - this: %p, window: %p", static_cast<void*>(this),
                 reinterpret_cast<void*>(pending_window_id_));
    VRL_LOGI("videosize width %d, height %d,target size  width %d, height %d", source_->origin_width_,
             source_->origin_height_, source_->target_width_, source_->target_height_);
    if (source_->origin_width_ != source_->target_width_ || source_->origin_height_ != source_->target_height_) {
        source_->target_width_ = source_->origin_width_;
        source_->target_height_ = source_->origin_height_;
    }
}

bool ScreenCaptureImpl::Grab(std::shared_ptr<OXVideoImageBuffer>& out) {
    if (!isCaptureSessionCreated()) {
        VRL_LOGE("invalid call - this: %p, created: %d", static_cast<void*>(this), 0);
        return false;
    }
    vrl::LockGuard lock(mutex_);
    return GrabInternal(out);
}

bool ScreenCaptureImpl::OutputBufferedFrame(std::shared_ptr<OXVideoImageBuffer>& out, int64_t grabbed_wall_ms) {
    if (!last_output_) {
        VRL_LOGW("invalid buffered frame - this: %p", static_cast<void*>(this));
        return false;
    }
    out = last_output_;
    out->setTs(static_cast<uint64_t>(grabbed_wall_ms));
    ++reuse_count_;
    return true;
}

bool ScreenCaptureImpl::GrabInternal(std::shared_ptr<OXVideoImageBuffer>& out) {
    if (!capturer_) return false;
    const int64_t t0 = NowMs();
    if (cursor_monitor_) cursor_monitor_->Capture();
    const int64_t t1 = NowMs();
    // An image is the screen as it was when the grab asked for it: the time
    // its conversion takes (and a busy machine's delays meanwhile) would
    // otherwise put the picture behind the sound recorded beside it.
    const int64_t grabbed_wall_ms = vrl::KitClock::wallMs();
    std::shared_ptr<DesktopFrame> frame;
    bool updated = false;
    const bool ok = capturer_->Grab(source_, frame, updated);
    if (!ok || !frame) {
        VRL_LOGW("Grab failed - this: %p, capture: %p, ret: %d, frame: %p, type: %d", static_cast<void*>(this),
                 static_cast<void*>(capturer_.get()), ok ? 1 : 0, static_cast<void*>(frame.get()), client_type_);
        return ok ? OutputBufferedFrame(out, grabbed_wall_ms) : false;
    }
    // While windows are excluded a still screen can change what must be
    // shown (an excluded window moved), so the image is made again.
    // The first frame after exclusion ended is made again too, or the
    // painted-out picture would be re-sent until the screen changes.
    const bool excluding = excluder_ && excluder_->IsNeedMergeExtra();
    const bool exclusion_ended = last_excluding_ && !excluding;
    last_excluding_ = excluding;
    if (last_output_ && !updated && !excluding && !exclusion_ended) return OutputBufferedFrame(out, grabbed_wall_ms);
    const int64_t t2 = NowMs();
    DesktopRect rect;
    switch (source_->mode_) {
        case ScreenSource::kDesktop: rect = source_->screen_rect_; break;
        case ScreenSource::kWindow: rect = source_->window_rect_; break;
        case ScreenSource::kRegion: rect = source_->region_rect_; break;
        default: break;
    }
    OXVideoSize capture_size{rect.width(), rect.height()};
    if (capture_size.width != frame->size().width() || capture_size.height != frame->size().height())
        capture_size = OXVideoSize{frame->size().width(), frame->size().height()};
    const OXVideoSize target{source_->target_width_, source_->target_height_};
    // Patches are placed on the display's frame; a region is cut out of it
    // afterwards, so exclusion runs for desktop sources only.
    merge_info_.Clear();
    if (excluding && source_->mode_ == ScreenSource::kDesktop &&
        !excluder_->Grab(source_, cursor_position_, merge_info_)) {
        VRL_LOGW("exclude failed - this: %p, exclude: %p", static_cast<void*>(this),
                 static_cast<void*>(excluder_.get()));
        return OutputBufferedFrame(out, grabbed_wall_ms);
    }
    const int64_t t3 = NowMs();
    // A session whose thread ran and ended holds no processor any more.
    if (!processor_) processor_ = VideoProcessor::Create(false, false);
    processor_->ReInitialize(OX_PIX_FMT_BGRA, source_->pixel_format_, capture_size, target);
    std::shared_ptr<OXVideoImageBuffer> image;
    if (source_->mode_ == ScreenSource::kRegion && source_->region_rect_.width() > 0 &&
        DesktopRect::MakeSize(frame->size()).ContainsRect(
            DesktopRect::MakeXYWH(source_->region_rect_.left() - source_->screen_rect_.left(),
                                  source_->region_rect_.top() - source_->screen_rect_.top(),
                                  source_->region_rect_.width(), source_->region_rect_.height()))) {
        // A region is cut out of its screen's frame.
        auto cut_frame = std::make_shared<BasicDesktopFrame>(source_->region_rect_.size());
        BasicDesktopFrame& cut = *cut_frame;
        cut.CopyPixelsFrom(*frame,
                           DesktopVector(source_->region_rect_.left() - source_->screen_rect_.left(),
                                         source_->region_rect_.top() - source_->screen_rect_.top()),
                           DesktopRect::MakeSize(cut.size()));
        cut.CopyFrameInfoFrom(*frame);
        cut.set_top_left(frame->top_left().add(
            DesktopVector(source_->region_rect_.left() - source_->screen_rect_.left(),
                          source_->region_rect_.top() - source_->screen_rect_.top())));
        processor_->ReInitialize(OX_PIX_FMT_BGRA, source_->pixel_format_,
                                 OXVideoSize{cut.size().width(), cut.size().height()}, target);
        std::shared_ptr<DesktopFrame> region = std::move(cut_frame);
        image = processor_->Merge(region, merge_info_, cursor_, cursor_position_);
    } else {
        image = processor_->Merge(frame, merge_info_, cursor_, cursor_position_);
    }
    const int64_t t4 = NowMs();
    if (!image) {
        VRL_LOGW("Merge failed - this: %p, capture: %p, exclude: %p, processor: %p, type: %d", static_cast<void*>(this),
                 static_cast<void*>(capturer_.get()), static_cast<void*>(excluder_.get()), static_cast<void*>(processor_.get()),
                 client_type_);
        return OutputBufferedFrame(out, grabbed_wall_ms);
    }
    image->setTs(static_cast<uint64_t>(grabbed_wall_ms));
    last_output_ = image;
    out = image;
    ++frame_count_;
    total_duration_ += t4 - t0;
    grab_duration_ += t2 - t1;
    mouse_duration_ += t1 - t0;
    exclude_duration_ += t3 - t2;
    merge_duration_ += t4 - t3;
    return true;
}

void ScreenCaptureImpl::OnMouseCursor(MouseCursor* cursor) {
    if (!cursor || last_cursor_error_ != 0)
        VRL_LOGW("this: %p, last error: %d, cursor: %p", static_cast<void*>(this), last_cursor_error_,
                 static_cast<void*>(cursor));
    last_cursor_error_ = 0;
    cursor_.reset(cursor);
}

void ScreenCaptureImpl::OnMouseCursorPosition(const DesktopVector& position) {
    if (last_cursor_error_ != 0)
        VRL_LOGW("this: %p, last error: %d", static_cast<void*>(this), last_cursor_error_);
    last_cursor_error_ = 0;
    cursor_position_ = position;
}

void ScreenCaptureImpl::OnCaptureMouseCursorError(unsigned int code) {
    if (code != last_cursor_error_)
        VRL_LOGW("this: %p, error code: %d, last error: %d", static_cast<void*>(this), code, last_cursor_error_);
    last_cursor_error_ = code;
}

int ScreenCaptureImpl::CurrentAdjustedFps() {
    int set_fps = 0;
    {
        vrl::LockGuard lock(mutex_);
        set_fps = frame_rate_;
    }
    return AdjustFpsForThisMachine(set_fps, share_mode_.load());
}

int ScreenCaptureImpl::AdjustFpsForThisMachine(int set_fps, ScreenShareMode mode) {
    VRLDeviceInfo& info = VRLDeviceInfo::sharedInst();
    return AdjustFps(set_fps, mode, info.isLowEndDevice(), HardwareH264(), info.machine_cpu_usage());
}

void ScreenCaptureImpl::PacedSleep(int64_t ms) {
    vrl::UniqueLock lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this]() { return !running_.load(); });
}

void ScreenCaptureImpl::CaptureThread() {
    const int64_t thread_start = NowMs();
    int set_fps = 0;
    bool window_source = false;
    {
        vrl::LockGuard lock(mutex_);
        set_fps = frame_rate_;
        window_source = source_->IsWindowMode();
    }
    int64_t previous_interval = set_fps > kMsPerSecond || set_fps <= 0 ? 0 : kMsPerSecond / set_fps;
    int adjusted = CurrentAdjustedFps();
    if (window_source) PacedSleep(kWindowSettleMs);
    VRL_LOGI("this: %p, thread name: %s", static_cast<void*>(this), VRLUtils::thread_name().c_str());
    CreateVideoProcessor(true);
    int64_t last_recompute = thread_start, period_start = thread_start;
    int64_t iterations = 0, total_grab = 0, max_grab = 0, outputs = 0, total_output = 0, max_output = 0;
    int64_t period_images = 0, total_sleep = 0, sleeps = 0;

    while (running_.load()) {
        // The source's sizes change under the lock (a new target size, a new
        // window); they are read under it too.
        std::shared_ptr<ScreenSource> source;
        bool no_target_size = false;
        {
            vrl::LockGuard lock(mutex_);
            source = source_;
            set_fps = frame_rate_;
            no_target_size = source->target_width_ == 0 && source->target_height_ == 0;
        }
        if (no_target_size) {
            VRL_LOGW("wait for set target size - this: %p", static_cast<void*>(this));
            PacedSleep(kWaitTargetSizeMs);
            continue;
        }
        std::shared_ptr<OXVideoImageBuffer> image;
        bool out_of_memory = false;
        bool grabbed = false;
        const int64_t t = NowMs();
        try {
            vrl::LockGuard lock(mutex_);
            grabbed = GrabInternal(image);
        } catch (const std::bad_alloc&) {
            VRL_LOGE("bad alloc, slow down grab - %p", static_cast<void*>(this));
            out_of_memory = true;
        }
        const int64_t grab = std::max<int64_t>(NowMs() - t, 1);
        if (grab > max_grab) {
            std::string described;
            {
                vrl::LockGuard lock(mutex_);
                described = source->to_string();
            }
            VRL_LOGI("this: %p, old: %lld, current: %lld, client type: %d, source: %s", static_cast<void*>(this),
                     static_cast<long long>(max_grab), static_cast<long long>(grab), client_type_,
                     described.c_str());
            max_grab = grab;
        }
        if (!grabbed && !out_of_memory) {
            vrl::LockGuard lock(mutex_);
            VRL_LOGW("grab failed - this: %p, ret: %d, created: %d, error: %d, type: %d", static_cast<void*>(this), 0,
                     capturer_ && capturer_->IsCreated() ? 1 : 0, capturer_ && capturer_->IsError() ? 1 : 0,
                     capturer_ ? capturer_->GetType() : 0);
        }
        if (grabbed && image) {
            if (owner_) {
                const int64_t before = NowMs();
                owner_->onDidOutputSample(image, nullptr);
                const int64_t took = NowMs() - before;
                total_output += took;
                ++outputs;
                max_output = std::max(max_output, took);
            }
            ++period_images;
            const int64_t now = NowMs();
            if (now - period_start >= kStatPeriodMs) {
                VRL_LOGI("[StatInfo] this: %p, client type: %d, frame: %lld, duration: %lld, average fps: %.2f",
                         static_cast<void*>(this), client_type_, static_cast<long long>(period_images),
                         static_cast<long long>(now - period_start),
                         period_images * 1000.0 / static_cast<double>(now - period_start));
                period_images = 0;
                period_start = now;
            }
        }
        const int64_t now = NowMs();
        if (now - last_recompute >= kRecomputeEveryMs) {
            adjusted = CurrentAdjustedFps();
            last_recompute = now;
        }
        if (now - thread_start <= kStartupSpanMs)
            adjusted = std::max(kMinAdjustedFps, std::min(set_fps / kStartupDivisor, adjusted));
        const int64_t real_fps = grab <= kMsPerSecond ? kMsPerSecond / grab : 0;
        const int64_t interval = adjusted > kMsPerSecond ? 0 : kMsPerSecond / adjusted;
        if (interval != previous_interval)
            VRL_LOGW("max sleep changed - this: %p, client type: %d, adjust fps: %d, real fps: %d, set fps: %d, need "
                     "capture: %d, old: %lld, current: %lld",
                     static_cast<void*>(this), client_type_, adjusted, static_cast<int>(real_fps), set_fps,
                     need_capture_.load() ? 1 : 0, static_cast<long long>(previous_interval),
                     static_cast<long long>(interval));
        const int64_t sleep = SleepAfterGrab(grab, adjusted, set_fps, out_of_memory);
        PacedSleep(sleep);
        image.reset();
        ++iterations;
        total_grab += grab;
        total_sleep += sleep;
        ++sleeps;
        previous_interval = interval;
    }
    {
        vrl::LockGuard lock(mutex_);
        processor_.reset();
    }
    const int64_t frames = std::max<int64_t>(iterations, 1);
    const int64_t lifetime = std::max<int64_t>(NowMs() - thread_start, 1);
    VRL_LOGI("[StatInfo] - this: %p, total frame: %lld, total grab: %lld, average grab: %lld, max grab: %lld, output "
             "count: %lld, total output: %lld, average output: %lld, max output: %lld, average fps: %.2f; total sleep "
             "time: %lld, total sleep count: %lld",
             static_cast<void*>(this), static_cast<long long>(frames), static_cast<long long>(total_grab),
             static_cast<long long>(total_grab / frames), static_cast<long long>(max_grab),
             static_cast<long long>(outputs), static_cast<long long>(total_output),
             static_cast<long long>(total_output / frames), static_cast<long long>(max_output),
             frames * 1000.0 / static_cast<double>(lifetime), static_cast<long long>(total_sleep),
             static_cast<long long>(sleeps));
}
