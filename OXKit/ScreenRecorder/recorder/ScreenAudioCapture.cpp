/*
 * Delivers system audio to one delegate, as PCM stamped with the wall clock at delivery. When the
 * capturer is missing, fails to start or reports itself lost, a feeder thread sends blocks of
 * silence instead, so the delegate keeps receiving data. Both paths read the delegate under mutex_
 * but call it with the lock released. stop() ends the capturer first, then the feeder.
 */
#include "OXKit/ScreenRecorder/recorder/ScreenAudioCapture.h"

#include <chrono>

#include "OXKit/ScreenRecorder/recorder/SystemAudioCapturer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// The error code with which the capturer says it has stopped delivering.
constexpr int kCapturerLost = 0;
const char kSilence[ScreenAudioCapture::kSilenceBytes] = {};
}  // namespace

ScreenAudioCapture::ScreenAudioCapture(std::unique_ptr<ScreenAudioCapturer> capturer) : capture_(std::move(capturer)) {}

ScreenAudioCapture::~ScreenAudioCapture() {
    stop();
    // Destroyed while mutex_ and delegate_ still exist, because the capturer's callbacks hold a
    // plain this and reach both.
    capture_.reset();
}

void ScreenAudioCapture::setDelegate(std::shared_ptr<ScreenAudioCapturDelegate> delegate) {
    vrl::LockGuard lk(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ScreenAudioCapturDelegate> ScreenAudioCapture::delegate() {
    vrl::LockGuard lk(mutex_);
    return delegate_;
}

void ScreenAudioCapture::setCaptureDefault(bool microphone) {
    if (capture_) capture_->setCaptureDefault(microphone);
}

void ScreenAudioCapture::setCaptureDefaultAll() {
    if (capture_) capture_->setCaptureDefaultAll();
}

void ScreenAudioCapture::setOutputFormat(int sample_rate, int channels) {
    if (capture_) capture_->setOutputFormat(sample_rate, channels);
}

void ScreenAudioCapture::start() {
    if (running_) return;
    bool started = false;
    if (capture_) {
        capture_->setDataCallback([this](const char* pcm, int bytes) { onCaptured(pcm, bytes); });
        capture_->setErrorCallback([this](int code) { onError(code); });
        started = capture_->start();
    }
    // Set before the feeder starts, whose loop would otherwise exit at once.
    running_ = true;
    if (!started) {
        VRL_LOGW("this: %p, no system audio: feeding silence", static_cast<void*>(this));
        startFeeder();
    }
}

void ScreenAudioCapture::stop() {
    if (capture_) capture_->stop();
    {
        // Changing the flag under the feeder's wait mutex keeps the wake-up from being missed. The
        // join below must not hold mutex_, which the feeder needs to leave its loop.
        vrl::LockGuard lk(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    vrl::LockGuard lk(feeder_mutex_);
    if (silent_thread_.joinable()) silent_thread_.join();
}

void ScreenAudioCapture::onCaptured(const char* pcm, int bytes) {
    if (std::shared_ptr<ScreenAudioCapturDelegate> d = delegate()) d->onCapturedCallback(pcm, bytes, vrl::KitClock::wallMs());
}

void ScreenAudioCapture::onError(int code) {
    if (code != kCapturerLost) return;
    running_ = true;
    startFeeder();
}

void ScreenAudioCapture::startFeeder() {
    vrl::LockGuard lk(feeder_mutex_);
    // The thread stays joinable until stop() joins it, so a repeated loss adds no second feeder.
    if (silent_thread_.joinable()) return;
    silent_thread_ = VRLThread("ScreenAudioSilence", [this] { silentThread(); });
}

void ScreenAudioCapture::silentThread() {
    auto next = std::chrono::steady_clock::now();
    vrl::UniqueLock lk(mutex_);
    while (running_) {
        std::shared_ptr<ScreenAudioCapturDelegate> d = delegate_;
        lk.unlock();
        if (d) d->onCapturedCallback(kSilence, kSilenceBytes, vrl::KitClock::wallMs());
        // Counted from the previous deadline, not from now: a delivery taking 3 ms shortens the
        // wait by 3 ms, so delays do not add up.
        next += std::chrono::milliseconds(kSilencePeriodMs);
        lk.lock();
        wake_.wait_until(lk, next, [this] { return !running_; });
    }
}

namespace Corbalith {
std::shared_ptr<ScreenAudioCapture> getScreenAudioCpature() {
    return std::make_shared<ScreenAudioCapture>(std::make_unique<SystemAudioCapturer>());
}
}  // namespace Corbalith
