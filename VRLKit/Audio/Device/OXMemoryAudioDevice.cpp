/*
 * Simulates microphone and speaker in memory, driven by a shared script. A worker thread paced by
 * KitClock feeds the script's samples to the record callback, asks the playout callback for audio,
 * and stores what it gets in the script's results. Directions are opened before frames can flow,
 * start launches the worker, and stop ends and joins it. The script's mutex guards its settings
 * and results, and waiters are woken through its condition after the counters change. Where both
 * locks are held, the script's is taken before the device's.
 */
#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr int kMsPerSecond = 1000;
// While the clock is manual the worker looks at it this often (real time).
constexpr auto kManualPollSlice = std::chrono::milliseconds(1);

vrl::Mutex g_nextScriptMutex;
std::shared_ptr<OXMemoryAudioScript> g_nextScript VRL_GUARDED_BY(g_nextScriptMutex);
std::atomic<int32_t> g_micVolume{0};
std::atomic<int32_t> g_speakerVolume{0};

// Valid only for records made by this table's create slot, since the cast is unchecked.
OXMemoryAudioDevice* self(OXAudioDeviceC* record) { return static_cast<OXMemoryAudioDevice*>(record); }

}  // namespace

OXMemoryAudioDevice::OXMemoryAudioDevice(std::shared_ptr<OXMemoryAudioScript> script)
    : script_(std::move(script)) {}

OXMemoryAudioDevice::~OXMemoryAudioDevice() { stop(); }

void OXMemoryAudioDevice::setNextScriptForTesting(std::shared_ptr<OXMemoryAudioScript> script) {
    vrl::LockGuard l(g_nextScriptMutex);
    g_nextScript = std::move(script);
}

void OXMemoryAudioDevice::setVolumesForTesting(int32_t microphone, int32_t speaker) {
    g_micVolume = microphone;
    g_speakerVolume = speaker;
}

// Directions add up and the last rate wins: opening the microphone at 16000 and then the speaker
// at 48000 leaves both open at 48000. A refused call changes nothing. A running worker picks up
// the new values at its next frame.
bool OXMemoryAudioDevice::open(int sampleRate, bool microphone, bool speaker) {
    vrl::LockGuard s(script_->mutex);
    if (script_->failCreate || sampleRate <= 0) return false;
    vrl::LockGuard l(mutex_);
    rate_ = sampleRate;
    micOpen_ = micOpen_ || microphone;
    speakerOpen_ = speakerOpen_ || speaker;
    script_->results.createdRate = sampleRate;
    return true;
}

void OXMemoryAudioDevice::start(void* user) {
    vrl::LockGuard l(mutex_);
    if (running_) return;
    user_ = user;
    running_ = true;
    // Each start gets its own number, and a worker runs only while that number is current.
    const uint64_t generation = ++generation_;
    // The first frame is due one period after Start, whenever the thread runs.
    const auto first = vrl::KitClock::now() + std::chrono::milliseconds(OXMemoryAudioScript::kFrameMs);
    int64_t unset = 0;
    // Succeeds only while the value is still 0, so later restarts keep the wall time of the first
    // start.
    script_->startWallMs.compare_exchange_strong(unset, vrl::KitClock::wallMs());
    worker_ = VRLThread("MemoryAudioDev", [this, generation, first] { run(generation, first); });
}

// Raising the generation tells the worker to leave its loop. A call on a stopped device returns
// early and is not counted in results.stops.
void OXMemoryAudioDevice::stop() {
    VRLThread worker;
    {
        vrl::LockGuard l(mutex_);
        if (!running_) return;
        ++generation_;
        running_ = false;
        worker = std::move(worker_);
    }
    wake_.notify_all();
    // Joined with mutex_ released, because the worker must take that mutex again to see the new
    // generation and finish. The join also waits out a callback in progress.
    if (worker.joinable()) worker.join();
    {
        vrl::LockGuard l(script_->mutex);
        ++script_->results.stops;
    }
    script_->changed.notify_all();
}

// restartMutex_ keeps two restarts from interleaving their stop and start. It is released before
// the notification, which runs on the calling thread with no lock held. A stopped device is simply
// started.
void OXMemoryAudioDevice::restart(void* user) {
    {
        vrl::LockGuard r(restartMutex_);
        stop();
        start(user);
    }
    {
        vrl::LockGuard s(script_->mutex);
        ++script_->results.restarts;
    }
    script_->changed.notify_all();
    if (onRestartNotify != nullptr) onRestartNotify(user);
}

bool OXMemoryAudioDevice::running() const {
    vrl::LockGuard l(mutex_);
    return running_;
}

void OXMemoryAudioDevice::run(uint64_t generation, vrl::KitClock::time_point next) {
    const auto period = std::chrono::milliseconds(OXMemoryAudioScript::kFrameMs);
    vrl::UniqueLock l(mutex_);
    const int workers = ++workers_;
    // The script's lock is never taken under the device's (open takes them
    // the other way round).
    l.unlock();
    {
        vrl::LockGuard s(script_->mutex);
        script_->results.mostWorkersAtOnce = std::max(script_->results.mostWorkersAtOnce, workers);
    }
    l.lock();
    // The generation is checked again after every wait and every frame, so an early wake-up does
    // no harm.
    while (generation_ == generation) {
        const auto now = vrl::KitClock::now();
        if (now < next) {
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
            // Moving a manual clock does not shorten a real-time wait, so the worker sleeps in
            // short slices and looks at the clock again.
            if (vrl::KitClock::isManual()) wait = std::min<std::chrono::nanoseconds>(wait, kManualPollSlice);
            wake_.wait_for(l, wait);
            continue;
        }
        // Advances from the due time, not from now, so lateness does not accumulate. A worker that
        // wakes three periods after start delivers three frames back to back and then waits for
        // the fourth.
        next += period;
        void* user = user_;
        const bool mic = micOpen_;
        const bool speaker = speakerOpen_;
        const int rate = rate_;
        // The callbacks run on copies with mutex_ released, so they can call back into running()
        // or open() without deadlock.
        l.unlock();
        const int64_t wallMs = vrl::KitClock::wallMs();
        if (mic) deliverCapture(user, rate, wallMs);
        if (speaker) requestPlayout(user, rate, wallMs);
        l.lock();
    }
    --workers_;
}

void OXMemoryAudioDevice::deliverCapture(void* user, int rate, int64_t nowWallMs) {
    OXAudioBufferC buffer;
    {
        vrl::LockGuard s(script_->mutex);
        // Multiplies before dividing: at 44100, dividing first would leave 44 samples per
        // millisecond instead of 44.1. Channels come last, so the count holds whole sample groups.
        const size_t samples =
            static_cast<size_t>(rate) * OXMemoryAudioScript::kFrameMs / kMsPerSecond * script_->captureChannels;
        frame_.assign(samples, 0);
        const auto& src = script_->capture;
        for (size_t i = 0; i < samples; ++i) {
            // The position carries over between frames. With looping, a 5-sample source fills an
            // 8-sample frame with samples 0 to 4 and 0 to 2, and the next frame starts at 3.
            // Without looping, or with an empty source, the rest stays zero and silent frames keep
            // coming.
            if (capturePos_ >= src.size()) {
                if (!script_->loopCapture || src.empty()) break;
                capturePos_ = 0;
            }
            frame_[i] = src[capturePos_++];
        }
        InitOXAudioBufferC(&buffer);
        buffer.channels = script_->captureChannels;
        buffer.delayMs = script_->captureDelayMs;
    }
    buffer.bytes = frame_.size() * sizeof(int16_t);
    buffer.data = frame_.data();
    buffer.timestampMs = nowWallMs;
    if (onRecord != nullptr) onRecord(user, buffer);
    {
        vrl::LockGuard s(script_->mutex);
        ++script_->results.captureFrames;
    }
    script_->changed.notify_all();
}

void OXMemoryAudioDevice::requestPlayout(void* user, int rate, int64_t nowWallMs) {
    OXAudioBufferC buffer;
    InitOXAudioBufferC(&buffer);
    std::vector<int16_t> out;
    {
        vrl::LockGuard s(script_->mutex);
        out.assign(static_cast<size_t>(rate) * OXMemoryAudioScript::kFrameMs / kMsPerSecond *
                       script_->playoutChannels,
                   0);
        buffer.channels = script_->playoutChannels;
    }
    buffer.bytes = out.size() * sizeof(int16_t);
    buffer.data = out.data();
    buffer.timestampMs = nowWallMs;
    uint64_t filled = onRequestPlayback != nullptr ? onRequestPlayback(user, buffer) : 0;
    // Caps the answer at the buffer size, so for 960 bytes an answer of 2000 counts as 960. An
    // answer of 400 adds 400, yet all 480 samples go into played, the unfilled ones as the zeros
    // set above.
    filled = std::min<uint64_t>(filled, buffer.bytes);
    {
        vrl::LockGuard s(script_->mutex);
        script_->results.played.insert(script_->results.played.end(), out.begin(), out.end());
        ++script_->results.playoutRequests;
        script_->results.playoutBytesFilled += filled;
    }
    script_->changed.notify_all();
}

// ---- table slots ---------------------------------------------------------

static OXAudioDeviceC* create_OXAudioDeviceC_struct_memory() {
    std::shared_ptr<OXMemoryAudioScript> script;
    {
        vrl::LockGuard l(g_nextScriptMutex);
        // Moving the script out makes it serve one device only; the next device gets a default
        // script unless another is set.
        script = std::move(g_nextScript);
    }
    if (!script) script = std::make_shared<OXMemoryAudioScript>();
    return new OXMemoryAudioDevice(std::move(script));
}
// Deletes through the derived type, as the base record has no virtual destructor. The destructor
// stops the worker first.
static void destroy_OXAudioDeviceC_struct_memory(OXAudioDeviceC* record) { delete self(record); }
static bool OXAudioDeviceC_Create_memory(OXAudioDeviceC* record, int32_t sampleRate) {
    auto* d = self(record);
    bool mic = false;
    bool speaker = false;
    {
        vrl::LockGuard s(d->script()->mutex);
        mic = d->script()->openMicrophone;
        speaker = d->script()->openSpeaker;
    }
    // As every back-end: true only when both directions are open.
    return d->open(sampleRate, mic, speaker) && mic && speaker;
}
static bool OXAudioDeviceC_Create_2_memory(OXAudioDeviceC* record, int32_t sampleRate, bool isInput,
                                           const char*) {
    auto* d = self(record);
    bool allowed = false;
    {
        vrl::LockGuard s(d->script()->mutex);
        allowed = isInput ? d->script()->openMicrophone : d->script()->openSpeaker;
    }
    // A direction the script refuses stays closed, as a missing device would.
    return allowed && d->open(sampleRate, isInput, !isInput);
}
static void OXAudioDeviceC_Start_memory(OXAudioDeviceC* record, void* user) { self(record)->start(user); }
static void OXAudioDeviceC_Stop_memory(OXAudioDeviceC* record) { self(record)->stop(); }
static void OXAudioDeviceC_ReStart_memory(OXAudioDeviceC* record, void* user) { self(record)->restart(user); }
static bool OXAudioDeviceC_isRunning_memory(OXAudioDeviceC* record) { return self(record)->running(); }
static void OXAudioDeviceC_deviceId_memory(VRLDeviceIdCApi*) {}
static void OXAudioDeviceC_deviceList_memory(VRLDeviceIdCApi**, int32_t*) {}
// Volumes are shared by all devices of this back-end, because the getter slots receive no record.
static int32_t OXAudioDeviceC_getMicrophoneVolume_memory() { return g_micVolume; }
static void OXAudioDeviceC_setMicrophoneVolume_memory(OXAudioDeviceC*, int32_t v) { g_micVolume = v; }
static int32_t OXAudioDeviceC_getSpeakerVolume_memory() { return g_speakerVolume; }
static void OXAudioDeviceC_setSpeakerVolume_memory(OXAudioDeviceC*, int32_t v) { g_speakerVolume = v; }
static void OXAudioDeviceC_updateDeviceInfo_memory() {}

// Entries are positional and must follow the slot order of OXAudioDeviceCImpl. The null entry is
// the optional push slot; the device-id and list stubs each serve several slots and write nothing.
OXAudioDeviceCImpl* getMemoryOXAudioDeviceCImplForTesting() {
    static OXAudioDeviceCImpl table = {
        create_OXAudioDeviceC_struct_memory,
        destroy_OXAudioDeviceC_struct_memory,
        OXAudioDeviceC_Create_memory,
        OXAudioDeviceC_Create_2_memory,
        OXAudioDeviceC_Start_memory,
        OXAudioDeviceC_Stop_memory,
        OXAudioDeviceC_ReStart_memory,
        nullptr,
        OXAudioDeviceC_isRunning_memory,
        OXAudioDeviceC_deviceId_memory,
        OXAudioDeviceC_deviceList_memory,
        OXAudioDeviceC_deviceId_memory,
        OXAudioDeviceC_getMicrophoneVolume_memory,
        OXAudioDeviceC_setMicrophoneVolume_memory,
        OXAudioDeviceC_deviceId_memory,
        OXAudioDeviceC_deviceList_memory,
        OXAudioDeviceC_deviceList_memory,
        OXAudioDeviceC_deviceId_memory,
        OXAudioDeviceC_getSpeakerVolume_memory,
        OXAudioDeviceC_setSpeakerVolume_memory,
        OXAudioDeviceC_updateDeviceInfo_memory,
    };
    return &table;
}
