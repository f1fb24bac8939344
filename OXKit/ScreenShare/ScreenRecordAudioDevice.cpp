/*
 * Feeds captured audio to the screen-share engine through a table of plain functions. Opening
 * creates and configures the capturer and start launches it, but the running flag is set by the
 * capturer's started callback. Real and silent buffers both pass through deliverLocked, which adds
 * them to the capture counter; the silence thread compares that counter with the render counter
 * and requests a restart when they drift apart. Data and restart requests leave through onRecord
 * and onRestartNotify, with the user pointer given to start.
 */
#include "OXKit/ScreenShare/ScreenRecordAudioDevice.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "OXKit/ScreenRecorder/platform/linux/MacCaptureAudio.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::atomic<uint64_t> sum_capture_bytes{0};
std::atomic<uint64_t> sum_render_bytes{0};

namespace {

constexpr int kMonoChannels = 1;
constexpr int kBytesPerSample = 2;
constexpr int kMsPerSecond = 1000;
const char kSilence[ScreenRecordAudioDevice::kSilenceBytes] = {};

vrl::Mutex g_factoryMutex;
ScreenRecordAudioDevice::CapturerFactory g_tableFactory VRL_GUARDED_BY(g_factoryMutex);

// Wraps the bytes without copying them, so the result is valid only as long as the memory behind
// data.
OXAudioBufferC bufferOf(const char* data, int bytes) {
    OXAudioBufferC b;
    InitOXAudioBufferC(&b);
    b.channels = kMonoChannels;
    b.bytes = static_cast<uint64_t>(bytes);
    b.data = const_cast<char*>(data);
    b.timestampMs = 0;
    return b;
}

}  // namespace

ScreenRecordAudioDevice::ScreenRecordAudioDevice(CapturerFactory factory) : factory_(std::move(factory)) {
    sum_capture_bytes = 0;
    sum_render_bytes = 0;
    silenceThread_ = VRLThread("RecordAudioSilent", [this] { silenceLoop(); });
}

ScreenRecordAudioDevice::~ScreenRecordAudioDevice() {
    VRL_LOGI("screenrecord device stop\n");
    // The callbacks hold a raw pointer to this device, so the capturer is stopped before anything
    // they use goes away.
    if (capturer_) capturer_->stop();
    running_ = false;
    {
        // With the flag set under the mutex, the silence thread either sees it before waiting or
        // is already waiting when the notify comes.
        vrl::LockGuard lk(quitMutex_);
        quit_ = true;
    }
    quitWake_.notify_all();
    silenceThread_.join();
    capturer_.reset();
}

bool ScreenRecordAudioDevice::openDevice(int rate, bool isMicrophone, const char* deviceId) {
    VRL_LOGI("------screenrecord open device . samplerate %d, device id is %s\n", rate, deviceId ? deviceId : "");
    if (isMicrophone && !inputOpened_) openInputDev(rate);
    return true;
}

void ScreenRecordAudioDevice::openInputDev(int rate) {
    VRL_LOGI("screenrecord open by samplerate %d\n", rate);
    // After an error the existing capturer is kept, and reopening just sets its format and
    // callbacks again.
    if (!capturer_) {
        capturer_ = factory_ ? factory_() : std::make_unique<MacCaptureAudio>();
        if (!capturer_) {
            VRL_LOGE("screenrecord device has no capturer");
            return;
        }
    }
    capturer_->setCaptureDefault(false);
    capturer_->setOutputFormat(rate, kMonoChannels);
    capturer_->setOnCapturedCallback([this](char* data, int bytes) { onCapturedBuffer(data, bytes); });
    capturer_->setOnErrorCallback([this](int code) { onError(code); });
    capturer_->setOnStartedCallback([this] { onStarted(); });
    inputOpened_ = true;
}

void ScreenRecordAudioDevice::start(void* user) {
    VRL_LOGI("screenrecord device start, volume %d\n", volume_.load());
    if (running_) return;
    // Stored before the volume check, because the silence thread idles until it sees a user. A
    // start at volume 0, the initial value, thus still yields silent buffers although capture
    // stays off.
    user_ = user;
    if (volume_ < 1) {
        VRL_LOGI("screenrecord device no need start");
        return;
    }
    if (capturer_) capturer_->start();
}

void ScreenRecordAudioDevice::stop() {
    VRL_LOGI("screenrecord device stop\n");
    if (capturer_) capturer_->stop();
    running_ = false;
}

void ScreenRecordAudioDevice::onCapturedBuffer(char* data, int bytes) {
    // Stamped before the checks, so even an empty callback counts as activity and postpones
    // silence.
    lastCaptureMs_ = vrl::KitClock::steadyMs();
    if (!onRecord || !data || bytes <= 0) return;
    vrl::LockGuard lk(deliveryMutex_);
    // Timing begins once the lock is held, so waiting for a silent delivery is not counted as a
    // slow callback.
    const int64_t begin = vrl::KitClock::steadyMs();
    deliverLocked(data, bytes);
    const int64_t took = vrl::KitClock::steadyMs() - begin;
    if (took > kSlowCallbackMs) {
        VRL_LOGW("onrecord callback too slow, duration %llu, %d bytes", static_cast<unsigned long long>(took), bytes);
    }
}

void ScreenRecordAudioDevice::deliverLocked(const char* data, int bytes) {
    sum_capture_bytes += static_cast<uint64_t>(bytes);
    onRecord(user_.load(), bufferOf(data, bytes));
}

// The silence thread covers the closed input from then on; the capturer is
// not reopened here.
void ScreenRecordAudioDevice::onError(int code) {
    VRL_LOGW("screenrecord capture error %d", code);
    inputOpened_ = false;
}

void ScreenRecordAudioDevice::onStarted() {
    bool expected = false;
    // The result is not needed: running_ ends up true either way, and the restart notice follows
    // in both cases.
    running_.compare_exchange_strong(expected, true);
    notifyRestart();
}

void ScreenRecordAudioDevice::notifyRestart() {
    if (!onRestartNotify) return;
    VRL_LOGI("screenrecord device restarted.\n");
    // Both counters restart together, so the drift just acted on is not measured again on the next
    // pass.
    sum_capture_bytes = 0;
    sum_render_bytes = 0;
    onRestartNotify(user_.load());
}

void ScreenRecordAudioDevice::silenceLoop() {
    VRL_LOGI("screenrecord device silent thread in\n");
    int pass = 0;
    vrl::UniqueLock lk(quitMutex_);
    while (!quit_) {
        quitWake_.wait_for(lk, std::chrono::milliseconds(kSilencePeriodMs));
        if (quit_) break;
        if (!user_.load()) continue;
        const uint64_t captured = sum_capture_bytes.load();
        const uint64_t rendered = sum_render_bytes.load();
        // The signed cast makes a lagging capture negative: 1000 captured and 3000 rendered bytes
        // give -2000.
        const auto diff = static_cast<int32_t>(captured - rendered);
        if (++pass % kCounterLogPasses == 0) {
            VRL_LOGI("screenrecord device capture:%llu, render:%llu, diff:%d\n", static_cast<unsigned long long>(captured),
                     static_cast<unsigned long long>(rendered), diff);
        }
        if (inputOpened_ && running_) {
            // Holds samples per millisecond. At 48000 Hz it is 48, so a diff of 28896 bytes is
            // 14448 samples or 301 ms, just over the limit. Rates below 1000 give 0 and skip the
            // division.
            const int bytesPerMs = sampleRate / kMsPerSecond;
            if (bytesPerMs <= 0) continue;
            const int driftMs = diff / kBytesPerSample / bytesPerMs;
            if (driftMs > kMaxDriftMs || driftMs < -kMaxDriftMs) {
                VRL_LOGW("call restart");
                notifyRestart();
            }
            // An open, running input gets no silence even when quiet; the code below serves a
            // closed or stopped one.
            continue;
        }
        // Silent deliveries leave lastCaptureMs_ alone, so once the quiet limit is passed silence
        // continues on later passes until the capturer calls back.
        if (vrl::KitClock::steadyMs() - lastCaptureMs_.load() <= kQuietBeforeSilenceMs || !onRecord) continue;
        if (!deliveryMutex_.try_lock()) continue;
        deliverLocked(kSilence, kSilenceBytes);
        deliveryMutex_.unlock();
    }
    VRL_LOGI("screenrecord device silent thread out\n");
}

void ScreenRecordAudioDevice::setTableCapturerFactoryForTesting(CapturerFactory factory) {
    vrl::LockGuard lk(g_factoryMutex);
    g_tableFactory = std::move(factory);
}

ScreenRecordAudioDevice::CapturerFactory ScreenRecordAudioDevice::tableCapturerFactory() {
    vrl::LockGuard lk(g_factoryMutex);
    return g_tableFactory;
}

// ---- the back-end table --------------------------------------------------------

namespace {

ScreenRecordAudioDevice* deviceOf(OXAudioDeviceC* record) { return static_cast<ScreenRecordAudioDevice*>(record); }

OXAudioDeviceC* create_impl() {
    // The factory is copied at creation, so installing another one later does not affect this
    // device.
    auto* d = new ScreenRecordAudioDevice(ScreenRecordAudioDevice::tableCapturerFactory());
    VRL_LOGI("screen record audio create_impl\n");
    return d;
}

void dector_impl(OXAudioDeviceC* record) {
    VRL_LOGI("screen record audio dector_impl\n");
    // Blocks until the silence thread has ended, since the destructor joins it.
    delete deviceOf(record);
}

bool create_device(OXAudioDeviceC* record, int32_t rate) {
    VRL_LOGI("screen record audio create_device\n");
    if (!record) return true;
    // The silence thread divides by this rate when it turns the byte difference into milliseconds.
    record->sampleRate = rate;
    return deviceOf(record)->openDevice(rate, true, "");
}

bool create_device_2(OXAudioDeviceC* record, int32_t rate, bool isInput, const char* name) {
    VRL_LOGI("screen record audio create_device2\n");
    if (!record) return true;
    record->sampleRate = rate;
    return deviceOf(record)->openDevice(rate, isInput, name);
}

void start(OXAudioDeviceC* record, void* user) {
    VRL_LOGI("screen record audio start\n");
    if (record) deviceOf(record)->start(user);
}

void stop(OXAudioDeviceC* record) {
    VRL_LOGI("screen record audio stop\n");
    if (record) deviceOf(record)->stop();
}

void restart(OXAudioDeviceC*, void*) { VRL_LOGI("screen record audio restart\n"); }

bool isRunning(OXAudioDeviceC* record) { return record && deviceOf(record)->isRunning(); }

void device_setMicrophoneVolume(OXAudioDeviceC* record, int32_t volume) {
    if (record) deviceOf(record)->setVolume(volume);
}

// These entries do nothing: volume reads as 0, and the id and list calls leave their output
// arguments untouched.
int32_t device_getVolume() { return 0; }
void device_getId(VRLDeviceIdCApi*) {}
void device_getList(VRLDeviceIdCApi**, int32_t*) {}
void device_setId(VRLDeviceIdCApi*) {}
void device_setSpeakerVolume(OXAudioDeviceC*, int32_t) {}
void device_updateDeviceInfo() {}

// Entries are matched by position, so their order must follow the members of OXAudioDeviceCImpl.
const OXAudioDeviceCImpl kScreenRecordTable = {
    create_impl,      dector_impl,  create_device,       create_device_2,
    start,            stop,         restart,             nullptr,
    isRunning,        device_getId, device_getList,      device_setId,
    device_getVolume, device_setMicrophoneVolume, device_getId, device_getList,
    device_getList,   device_setId, device_getVolume,    device_setSpeakerVolume,
    device_updateDeviceInfo,
};

}  // namespace

const OXAudioDeviceCImpl* getScreenRecordAudioDeviceCImpl() { return &kScreenRecordTable; }
