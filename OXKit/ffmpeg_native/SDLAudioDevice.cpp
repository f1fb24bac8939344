#include "OXKit/ffmpeg_native/SDLAudioDevice.h"

#include <SDL2/SDL.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr SDL_AudioFormat kSampleFormat = AUDIO_S16LSB;
constexpr int kChannels = 1;
constexpr int kBytesPerSample = 2;
constexpr int kMsPerSecond = 1000;
constexpr int kMicPermissionGranted = VRLDeviceManager::kMicPermissionAuthorized;

// Waits and paces.
constexpr long kRestartPollMs = 20;
constexpr long kNoDeviceRetryMs = 500;
constexpr long kBluetoothSettleMs = 3000;
constexpr long kSilencePassMs = 20;
constexpr long kRequestPassMs = 20;
constexpr long kDeliveryIdleMs = 10;
constexpr long kDestroySettleMs = 40;

// Capture callback gaps.
constexpr int64_t kCallbackSlowMs = 50;
constexpr int64_t kCallbackTooSlowMs = 80;
constexpr uint32_t kSlowLogRatio = 5;

// Playback request pacing.
constexpr int64_t kRequestSlowMs = 100;
constexpr int64_t kRequestMaxGapMs = 200;
constexpr uint32_t kRequestSlowLogRatio = 10;
constexpr uint32_t kSdlQueueTooDeep = 51200;
constexpr uint32_t kSdlQueueSlow = 20480;
constexpr uint32_t kSdlQueueSlowLogRatio = 200;

// The selected device, asked for once more after a short wait: right after a
// hot-plug the system's list can still be without it.
template <typename Select>
VRLDeviceId selectedOrRetry(Select select, const char* onceAgainText, const char* stillFailText) {
    VRLDeviceId selected = select();
    if (!selected.empty()) return selected;
    VRL_LOGI("%s", onceAgainText);
    VRLUtils::msleep(kNoDeviceRetryMs);
    selected = select();
    if (selected.empty()) VRL_LOGI("%s", stillFailText);
    return selected;
}

// Silence feeder.
constexpr int kSilenceStatsEvery = 500;
constexpr int64_t kPlayoutSilenceAfterMs = 40;
constexpr int64_t kCaptureSilenceAfterMs = 41;
constexpr int32_t kSilenceBurstDiffBytes = 10241;
constexpr int kSilenceBurst = 5;

constexpr int64_t kUnsetStamp = 0;

// SDL's name of its ALSA back-end.
constexpr const char* kAlsaDriver = "alsa";
// A boolean hint's "true".
constexpr const char* kHintOn = "1";

// The capture and playout threads' priority (0 to 1, 0.5 normal): the
// highest the process may take.
constexpr double kAudioThreadPriority = 1.0;

// Serialises the opening of SDL devices; guards no data, the opening
// function takes it.
vrl::Mutex gSdlOpenMutex;

// Devices the SDL callbacks may touch: set by start, cleared when a direction
// closes. SDL's threads consult it before they call into a device.
struct Registry {
    vrl::Mutex mutex;
    std::map<const SDLAudioDevice*, bool> valid VRL_GUARDED_BY(mutex);
};
Registry& registry() {
    static Registry r;
    return r;
}
void setValid(const SDLAudioDevice* d, bool valid) {
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    r.valid[d] = valid;
}
bool isValid(const SDLAudioDevice* d) {
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    auto it = r.valid.find(d);
    return it != r.valid.end() && it->second;
}
void forget(const SDLAudioDevice* d) {
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    r.valid.erase(d);
}

unsigned long long get_thread_id() { return static_cast<unsigned long long>(syscall(SYS_gettid)); }

bool oneIn(uint32_t n) { return VRLUtils::fastRandom() % n == 0; }

void sdl_mic_callback(void* userdata, Uint8* stream, int len) {
    auto* device = static_cast<SDLAudioDevice*>(userdata);
    if (isValid(device)) device->onCaptured(stream, len);
}

int sdl_event_callback(void* userdata, SDL_Event* event) {
    auto* device = static_cast<SDLAudioDevice*>(userdata);
    if (event->type == SDL_AUDIODEVICEREMOVED && isValid(device)) {
        device->onDeviceRemoved(event->adevice.which, event->adevice.iscapture != 0);
    }
    return 0;
}

// The SDL name of a selected device: the follow-default entry (or an entry
// without a name) opens SDL's default device.
std::string sdlName(const VRLDeviceId& id) { return id.isSystemDefault ? std::string() : id.name; }

}  // namespace

class SDLAudioDevice::device_notify final : public VRLDeviceNotify {
public:
    explicit device_notify(SDLAudioDevice* owner) : owner_(owner) {}
    void onDefaultInputChange() override {
        vrl::LockGuard lk(m_);
        if (owner_) owner_->onDefaultInputChange();
    }
    void onDefaultOutputChange() override {
        vrl::LockGuard lk(m_);
        if (owner_) owner_->onDefaultOutputChange();
    }
    void onCameraChanged() override {}
    void onAudioInputChanged() override {}
    void onAudioOutputChanged() override {}
    // After this returns no notification reaches the owner.
    void detach() {
        vrl::LockGuard lk(m_);
        owner_ = nullptr;
    }

private:
    vrl::Mutex m_;
    SDLAudioDevice* owner_ VRL_GUARDED_BY(m_);
};

int SDLAudioInit() {
    // SDL's events part, when it starts, takes SIGINT and SIGTERM from their
    // default dispositions and turns them into quit events, which the kit
    // never reads: Ctrl-C or a stop would no longer end the application. It
    // starts without those handlers here, unless the application chose
    // through the hint itself or already runs SDL's events (then nothing
    // changes). The hint is set for this start only, so a later start of the
    // application's own is as it would have been.
    const bool leaveSignals =
        SDL_WasInit(SDL_INIT_EVENTS) != 0 || SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS) != nullptr;
    if (!leaveSignals) SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, kHintOn);
    // The events part carries the device-removed notices to the event watch.
    const int result = SDL_Init(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
    if (!leaveSignals) SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    return result;
}

int SDLAudioInitWithoutPulse() {
    if (!SDLAudioDriverChosen().empty()) return SDLAudioInit();
    // Only for this start: a later start after a full quit chooses anew.
    SDL_SetHint(SDL_HINT_AUDIODRIVER, kAlsaDriver);
    const int result = SDLAudioInit();
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    return result;
}

std::string SDLAudioDriverChosen() {
    // SDL's hint reads the environment variable first.
    const char* chosen = SDL_GetHint(SDL_HINT_AUDIODRIVER);
    return chosen != nullptr ? chosen : "";
}

// Pairs with SDLAudioInit: SDL counts its subsystem users, and quitting audio
// behind that count's back would leave a later init believing audio is up.
void SDLAudioUnit() { SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS); }

SDL_AudioDeviceID OX_SDL_OpenAudioDevice(const char* name, int iscapture, const SDL_AudioSpec* desired,
                                         SDL_AudioSpec* obtained, int allowedChanges) VRL_EXCLUDES(gSdlOpenMutex) {
    vrl::LockGuard lk(gSdlOpenMutex);
    return SDL_OpenAudioDevice(name, iscapture, desired, obtained, allowedChanges);
}

SDLAudioDevice::SDLAudioDevice()
    : notify_(std::make_shared<device_notify>(this)),
      silence_(kSilenceBytes, 0),
      requestBuffer_(kRequestBufferBytes, 0),
      deliveryBuffer_(kDeliveryBufferBytes, 0) {
    silentThread_ = VRLThread("AudioDev_silent", [this] { silentThread(); });
}

SDLAudioDevice::~SDLAudioDevice() {
    notify_->detach();
    stopNotify();
    stopCount_.fetch_add(1);
    {
        vrl::LockGuard lk(lifecycleMutex_);
        started_ = false;
        stop();
    }
    closeMic();
    closeSpeaker();
    quit_.store(true);
    if (silentThread_.joinable()) silentThread_.join();
    joinRestartThread();
    forget(this);
    VRL_LOGI("dtor SDLAudioDevice\n");
}

void SDLAudioDevice::destroy(SDLAudioDevice* device) {
    if (!device) return;
    // A restart under way gives up at its next step.
    device->stopCount_.fetch_add(1);
    device->quit();
    if (device->restarting_.load()) {
        VRL_LOGI("later delete sdl audio device.\n");
        while (device->restarting_.load()) VRLUtils::msleep(kRestartPollMs);
    }
    // A restart thread that has not begun yet sees quit and returns.
    device->joinRestartThread();
    VRLUtils::msleep(kDestroySettleMs);
    delete device;
}

void SDLAudioDevice::joinRestartThread() {
    // Joined outside the lock: the restart's stop waits for SDL's event-watch
    // lock, and SDL's event thread may hold that lock while a removal event
    // asks for a restart, which takes this one. Set before, quit keeps any
    // later request from starting another thread.
    VRLThread thread;
    {
        vrl::LockGuard lk(restartThreadMutex_);
        thread = std::move(restartThread_);
    }
    if (thread.joinable()) thread.join();
}

void SDLAudioDevice::quit() {
    quit_.store(true);
    if (silentThread_.joinable()) silentThread_.join();
}

// ---- opening ----------------------------------------------------------------

bool SDLAudioDevice::createBegin(const char* what) {
    if (what) VRL_LOGI("%s", what);
    for (;;) {
        bool expected = false;
        if (restarting_.compare_exchange_strong(expected, true)) break;
        VRLUtils::msleep(kRestartPollMs);
    }
    VRL_LOGI("-------start restart audio device-------\n");
    return true;
}

void SDLAudioDevice::createEnd() {
    restarting_.store(false);
    VRL_LOGI("-------end restart audio device-------\n");
}

bool SDLAudioDevice::createBoth(int rate) {
    createBegin("create audio mic and speaker device begin.\n");
    // A microphone opened before this stays open when the speaker fails: it
    // may be running already (started alone before a call) and still serve.
    const bool micWasOpen = micOpen_.load();
    bool ok = openDirection(rate, true);
    if (ok && !openDirection(rate, false)) {
        if (!micWasOpen) closeMic();
        ok = false;
    }
    if (ok) VRL_LOGI("create audio mic and speaker device success.\n");
    createEnd();
    return ok;
}

bool SDLAudioDevice::createOne(int rate, bool isMicrophone) {
    const char* what = isMicrophone ? "mic" : "speaker";
    VRL_LOGI("create audio 2 %s device begin.\n", what);
    createBegin(nullptr);
    const bool ok = openDirection(rate, isMicrophone);
    VRL_LOGI("create audio 2 %s device %d.\n", what, ok ? 1 : 0);
    createEnd();
    return ok;
}

bool SDLAudioDevice::openDirection(int rate, bool isMicrophone) {
    auto mgr = manager();
    if (!mgr) return false;
    if (isMicrophone ? micOpen_.load() : speakerOpen_.load()) return true;
    mgr->updateDeviceInfoList(isMicrophone);
    return isMicrophone ? createMic(rate, false) : createSpeaker(rate);
}

// Opens one direction paused. The microphone delivers through SDL's
// callback, the speaker is fed through SDL's queue; a device that grants
// another sample format than ours is closed again.
SDL_AudioDeviceID SDLAudioDevice::openPaused(const char* what, const VRLDeviceId& selected, int rate, bool capture,
                                             SDL_AudioSpec& obtained) {
    SDL_AudioSpec desired{};
    desired.freq = rate;
    desired.format = kSampleFormat;
    desired.channels = kChannels;
    desired.samples = kSamplesPerBuffer;
    if (capture) {
        desired.callback = sdl_mic_callback;
        desired.userdata = this;
    }
    const std::string name = sdlName(selected);
    VRL_LOGI("begin open %s device: %s.\n", what, name.c_str());
    const SDL_AudioDeviceID id =
        OX_SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), capture ? 1 : 0, &desired, &obtained, 0);
    if (id == 0) {
        VRL_LOGE("failed to open %s device device %s: %s\n", what, name.empty() ? "default" : name.c_str(),
                 SDL_GetError());
        return 0;
    }
    VRL_LOGI("open %s device returned:%u. ret freq %d, channels %d, samples %d, format %d, padding %d, size %d \n", what,
             id, obtained.freq, obtained.channels, obtained.samples, obtained.format, obtained.padding, obtained.size);
    SDL_PauseAudioDevice(id, 1);
    if (obtained.format != kSampleFormat) {
        SDL_CloseAudioDevice(id);
        return 0;
    }
    VRL_LOGI("sdl2 open dev id %u", id);
    return id;
}

bool SDLAudioDevice::createMic(int rate, bool waitForBluetooth) {
    auto mgr = manager();
    if (!mgr) return false;
    if (rate <= 0) {
        VRL_LOGE("create mic device fail. sample rate %d\n", rate);
        return false;
    }
    const int permission = mgr->hasMicphonePermission(true);
    VRL_LOGI("create mic device check is %d\n", permission);
    if (permission != kMicPermissionGranted) {
        VRL_LOGW("create mic device fail. check permission is %d\n", permission);
        return false;
    }
    if (mgr->getMicrophoneList().size() < 2) {
        VRL_LOGE("system no any mic devices\n");
        return false;
    }
    micRate_.store(rate);
    const VRLDeviceId selected = selectedOrRetry([&mgr] { return mgr->microphoneToOpen(); },
                                                 "create mic device fail. no found device.once again\n",
                                                 "create mic device still fail. no found device.\n");
    if (selected.empty()) return false;
    if (waitForBluetooth && mgr->isBluetoothMicrophone(selected)) {
        VRL_LOGI("select mic is bluetooth for open success sleep 3sec");
        VRLUtils::msleep(kBluetoothSettleMs);
    }
    SDL_AudioSpec obtained{};
    const SDL_AudioDeviceID id = openPaused("mic", selected, rate, true, obtained);
    if (id == 0) return false;
    micGranted_ = obtained;
    micUniqueId_ = selected.id;
    micId_.store(id);
    micOpen_.store(true);
    VRL_LOGI("end open mic device at thread:%llu\n", get_thread_id());
    return true;
}

bool SDLAudioDevice::createSpeaker(int rate) {
    auto mgr = manager();
    if (!mgr) return false;
    if (rate <= 0) {
        VRL_LOGE("create speaker device fail. sample rate %d\n", rate);
        return false;
    }
    if (mgr->getSpeakerList().size() < 2) {
        VRL_LOGE("system no any speaker devices\n");
        return false;
    }
    speakerRate_.store(rate);
    const VRLDeviceId selected = selectedOrRetry([&mgr] { return mgr->speakerToOpen(); },
                                                 "create speaker device fail. no found device. once again\n",
                                                 "create speaker device still fail. no found device.\n");
    if (selected.empty()) return false;
    SDL_AudioSpec obtained{};
    const SDL_AudioDeviceID id = openPaused("spk", selected, rate, false, obtained);
    if (id == 0) return false;
    speakerGranted_ = obtained;
    speakerUniqueId_ = selected.id;
    speakerId_.store(id);
    speakerOpen_.store(true);
    VRL_LOGI("end open spk device at thread:%llu\n", get_thread_id());
    return true;
}

void SDLAudioDevice::closeMic() {
    if (micOpen_.load()) {
        const SDL_AudioDeviceID id = micId_.load();
        VRL_LOGI("sdl2 close dev id %u", id);
        setValid(this, false);
        // Lets a capture callback that waits for room return before SDL
        // joins its thread.
        micStop_.store(true);
        captureQueue_.wake();
        SDL_CloseAudioDevice(id);
        micUniqueId_.clear();
        micId_.store(0);
    }
    micOpen_.store(false);
}

void SDLAudioDevice::closeSpeaker() {
    if (speakerOpen_.load()) {
        const SDL_AudioDeviceID id = speakerId_.load();
        VRL_LOGI("sdl2 close dev id %u", id);
        setValid(this, false);
        SDL_CloseAudioDevice(id);
        speakerUniqueId_.clear();
        speakerId_.store(0);
    }
    speakerOpen_.store(false);
}

// ---- start, stop, restart ------------------------------------------------------

void SDLAudioDevice::registerNotification() {
    if (auto mgr = manager()) mgr->addDelegate(notify_);
}

void SDLAudioDevice::stopNotify() {
    if (auto mgr = manager()) mgr->removeDelegate(notify_);
}

void SDLAudioDevice::startEntry(void* user) {
    // Claimed before the user pointer is published: the silence feeder
    // must not pull the engine's playout that the starting device will.
    if (speakerOpen_.load()) speakerPulling_.store(true);
    user_.store(user);
    vrl::LockGuard lk(lifecycleMutex_);
    started_ = true;
    // No restart runs while the lock is held: the flag means a create is
    // under way, whose devices this start must not meet half-open.
    if (restarting_.load()) {
        VRL_LOGW("device starting now, return");
        return;
    }
    start();
}

bool SDLAudioDevice::start() {
    VRL_LOGI("start audio\n");
    if (speakerOpen_.load()) speakerPulling_.store(true);
    resetPlayoutGate();
    firstCaptureMs_.store(kUnsetStamp);
    firstRequestMs_.store(kUnsetStamp);
    lastCaptureMs_.store(kUnsetStamp);
    lastRequestMs_.store(kUnsetStamp);
    lastSdlCallbackMs_.store(kUnsetStamp);
    capturedBytes_.store(0);
    playedBytes_.store(0);
    {
        vrl::LockGuard lk(driftMutex_);
        drift_.reset();
    }
    fakeSilence_.store(0);
    playSilence_.store(0);
    captureQueue_.clear();
    boundReset_.store(true);
    if (running_.load()) return true;
    registerNotification();
    SDL_AddEventWatch(sdl_event_callback, this);
    if (micOpen_.load()) {
        micStop_.store(false);
        captureThread_.body = [this] { captureCallbackThread(); };
        captureThread_.start(kAudioThreadPriority, "audioDev_miccb");
        setValid(this, true);
        SDL_PauseAudioDevice(micId_.load(), 0);
    }
    if (speakerOpen_.load()) {
        speakerStop_.store(false);
        // From here the request thread pulls playout; the silence feeder
        // must not pull too, or the engine's playout is taken twice.
        speakerPulling_.store(true);
        requestThread_.body = [this] { playbackRequestThread(); };
        requestThread_.start(kAudioThreadPriority, "AudioDev_spkreq");
        deliveryThread_.body = [this] { playbackCallbackThread(); };
        deliveryThread_.start(kAudioThreadPriority, "AudioDev_spkcb");
        setValid(this, true);
        SDL_PauseAudioDevice(speakerId_.load(), 0);
    }
    running_.store(true);
    return true;
}

void SDLAudioDevice::stopEntry() {
    // Counted before the lock is awaited: a restart holding it gives up at
    // its next step instead of running the device again.
    stopCount_.fetch_add(1);
    vrl::LockGuard lk(lifecycleMutex_);
    started_ = false;
    stop();
}

void SDLAudioDevice::stop() {
    stopNotify();
    SDL_DelEventWatch(sdl_event_callback, this);
    micStop_.store(true);
    // A capture callback waiting for room gives up, so pausing (which waits
    // for the callback) cannot hang; the capture thread gives up its wait for
    // a sample. The flag, not a queued marker, stops it: the playback side
    // may clear the queue at any time when it resynchronises.
    captureQueue_.wake();
    if (micOpen_.load()) SDL_PauseAudioDevice(micId_.load(), 1);
    // Joined even when a body has ended on its own: the thread is held
    // until then.
    captureThread_.join();
    speakerStop_.store(true);
    if (speakerOpen_.load()) SDL_PauseAudioDevice(speakerId_.load(), 1);
    requestThread_.join();
    deliveryThread_.join();
    speakerPulling_.store(false);
    running_.store(false);
    VRL_LOGI("stop audio\n");
}

void SDLAudioDevice::restartEntry() { askRestart(stopCount_.load()); }

void SDLAudioDevice::askRestart(uint64_t stopsSeen) {
    {
        vrl::LockGuard lk(askMutex_);
        restartAsked_ = true;
        askedStops_ = stopsSeen;
        if (askRunner_) {
            VRL_LOGI("restart asked while another runs: it follows once that one ends\n");
            return;
        }
        askRunner_ = true;
    }
    // Each pass takes every ask made so far; an ask made during a pass (a
    // selection its open may have read too early) gets one more pass.
    for (;;) {
        uint64_t stops = 0;
        {
            vrl::LockGuard lk(askMutex_);
            if (!restartAsked_ || quit_.load()) {
                restartAsked_ = false;
                askRunner_ = false;
                return;
            }
            restartAsked_ = false;
            stops = askedStops_;
        }
        restart(stops);
    }
}

bool SDLAudioDevice::restart(uint64_t stopsSeen) {
    bool notify = false;
    {
        vrl::LockGuard lk(lifecycleMutex_);
        if (restartCancelled(stopsSeen)) {
            VRL_LOGI("restart audio device given up: the device was stopped\n");
            return false;
        }
        // A create under way holds the flag; the reopen follows it, since
        // the create may have opened the devices selected before this ask.
        bool waited = false;
        for (bool expected = false; !restarting_.compare_exchange_strong(expected, true); expected = false) {
            if (!waited) VRL_LOGI("restart waits for the create under way\n");
            waited = true;
            if (restartCancelled(stopsSeen)) {
                VRL_LOGI("restart audio device given up: the device was stopped\n");
                return false;
            }
            VRLUtils::msleep(kRestartPollMs);
        }
        VRL_LOGI("-------start restart audio device-------\n");
        stop();
        closeMic();
        closeSpeaker();
        // Reopened even when a stop came meanwhile: a stopped device keeps its
        // directions open, paused, for its next start. Only its end skips them.
        if (!quit_.load()) createMic(micRate_.load(), true);
        if (!quit_.load()) createSpeaker(speakerRate_.load());
        // A device that was never started, or was stopped meanwhile, is not
        // run again.
        if (restartCancelled(stopsSeen)) {
            VRL_LOGI("restart audio device given up: the device was stopped\n");
        } else if (started_) {
            start();
            notify = true;
        }
        createEnd();
    }
    // Outside the lock: the engine takes its own lock for the notice, and a
    // thread holding that lock may be stopping this device.
    void* user = user_.load();
    if (notify && !restartCancelled(stopsSeen) && onRestartNotify && user) onRestartNotify(user);
    if (notify) VRL_LOGI("restart audio device success.\n");
    return notify;
}

void SDLAudioDevice::requestRestart(const char* what, uint64_t stopsSeen) {
    vrl::LockGuard lk(restartThreadMutex_);
    // A restart thread still at work owns the decision already; this thread
    // (possibly SDL's event thread) must not wait for it.
    if (restartThread_.joinable() && !restartThread_.finished()) {
        VRL_LOGI("%s restart already under way\n", what);
        return;
    }
    if (quit_.load()) return;
    restartThread_ = VRLThread("AudioDev_restart", [this, stopsSeen] { askRestart(stopsSeen); });
}

// ---- capture path ------------------------------------------------------------

void SDLAudioDevice::resetPlayoutGate() {
    // Capture waits for playout so that the echo canceller sees the two
    // aligned. With no speaker open nothing plays out and there is nothing to
    // align with: the gate would hold the microphone back for good.
    playoutStarted_.store(!speakerOpen_.load());
}

void SDLAudioDevice::onCaptured(const uint8_t* bytes, int length) {
    if (!running_.load() || quit_.load() || !playoutStarted_.load() || length < 0) return;
    if (captureQueue_.full()) VRL_LOGW("capture ringbuffer full.");
    record_sample sample{shared_const_buffer(bytes, static_cast<size_t>(length)), vrl::KitClock::wallMs()};
    if (micStop_.load()) return;
    const int64_t last = lastSdlCallbackMs_.load();
    const int64_t gap = sample.stampMs - last;
    if (last != kUnsetStamp && gap < 0) {
        VRL_LOGE("SDL callback interval time<0ms, druation:%d", static_cast<int>(gap));
        return;
    }
    if (last != kUnsetStamp && gap > kCallbackTooSlowMs) {
        VRL_LOGE("SDL callback interval time>80ms: %lld. %lld,%lld", static_cast<long long>(gap),
                 static_cast<long long>(last), static_cast<long long>(sample.stampMs));
    } else if (last != kUnsetStamp && gap > kCallbackSlowMs && oneIn(kSlowLogRatio)) {
        VRL_LOGW("(1/5) SDL callback interval time>50ms: %lld. %lld,%lld", static_cast<long long>(gap),
                 static_cast<long long>(last), static_cast<long long>(sample.stampMs));
    }
    lastSdlCallbackMs_.store(sample.stampMs);
    captureQueue_.put(std::move(sample), &micStop_);
}

void SDLAudioDevice::deliverSample(const record_sample& sample) {
    lastCaptureWaitMs_.store(vrl::KitClock::wallMs() - sample.stampMs);
    void* user = user_.load();
    if (onRecord && user) {
        OXAudioBufferC buffer;
        InitOXAudioBufferC(&buffer);
        buffer.channels = kChannels;
        buffer.bytes = sample.data.size();
        buffer.data = const_cast<char*>(sample.data.data());
        buffer.timestampMs = sample.stampMs;
        const int64_t begin = vrl::KitClock::steadyMs();
        onRecord(user, buffer);
        const int64_t took = vrl::KitClock::steadyMs() - begin;
        if (took > kCallbackTooSlowMs) {
            VRL_LOGW("onrecord callback too slow, duration %llu, %zu bytes", static_cast<unsigned long long>(took),
                     sample.data.size());
        } else if (took > kCallbackSlowMs && oneIn(kSlowLogRatio)) {
            VRL_LOGW("(1/5) onrecord callback slow, duration %llu, %zu bytes", static_cast<unsigned long long>(took),
                     sample.data.size());
        }
    }
    capturedBytes_.fetch_add(sample.data.size());
    const int64_t now = vrl::KitClock::wallMs();
    if (firstCaptureMs_.load() == kUnsetStamp) firstCaptureMs_.store(now);
    if (now < lastCaptureMs_.load()) VRL_LOGE("capture stamp before last not happen.");
    lastCaptureMs_.store(now);
    bool due = false;
    {
        vrl::LockGuard lk(driftMutex_);
        due = drift_.onDelivery(capturedBytes_.load(), playedBytes_.load(), now);
    }
    if (due) resync();
}

size_t SDLAudioDevice::playbackRingBytesForTesting() {
    vrl::LockGuard lk(ringMutex_);
    return static_cast<size_t>(playbackRing_.availableDataSize());
}

void SDLAudioDevice::captureCallbackThread() {
    VRL_LOGI("audio device capture callback thread in\n");
    while (!quit_.load()) {
        record_sample sample;
        if (!captureQueue_.take(sample, &micStop_)) break;
        if (sample.data.size() == 0) continue;
        deliverSample(sample);
    }
    record_sample last;
    if (captureQueue_.full() && captureQueue_.try_take(last) && last.data.size() > 0) deliverSample(last);
    VRL_LOGI("audio device capture callback thread out\n");
}

// ---- playback path --------------------------------------------------------------

void SDLAudioDevice::requestPlayback(size_t bytes, int64_t now) {
    bytes = std::min(bytes, kRequestBufferBytes);
    void* user = user_.load();
    if (user && onRequestPlayback) {
        OXAudioBufferC buffer;
        InitOXAudioBufferC(&buffer);
        buffer.channels = kChannels;
        buffer.bytes = bytes;
        buffer.data = requestBuffer_.data();
        buffer.timestampMs = now;
        const uint64_t got = std::min<uint64_t>(onRequestPlayback(user, buffer), bytes);
        {
            vrl::LockGuard lk(ringMutex_);
            if (playbackRing_.availableDataSize() >= playbackRing_.capacity() - 1)
                VRL_LOGW("playback ringbuffer full.");
            playbackRing_.putFrame(reinterpret_cast<const char*>(requestBuffer_.data()), static_cast<int>(got));
        }
        if (playedBytes_.load() == 0) playoutStarted_.store(true);
        playedBytes_.fetch_add(got);
    }
    if (firstRequestMs_.load() == kUnsetStamp) firstRequestMs_.store(now);
    lastRequestMs_.store(now);
}

void SDLAudioDevice::playbackRequestThread() {
    VRL_LOGI("audio device playback request thread in\n");
    while (!speakerStop_.load() && !quit_.load()) {
        const int64_t now = vrl::KitClock::wallMs();
        const int64_t last = lastRequestMs_.load();
        const int64_t gap = now - last;
        if (last == kUnsetStamp || gap == 0) {
            requestPlayback(kSilenceBytes, now);
        } else if (gap > 0 && gap <= kRequestMaxGapMs) {
            if (gap > kRequestSlowMs && oneIn(kRequestSlowLogRatio))
                VRL_LOGW("playback request buffer more slow %ums", static_cast<unsigned>(gap));
            const uint32_t queued = SDL_GetQueuedAudioSize(speakerId_.load());
            if (queued < kSdlQueueTooDeep + 1) {
                const size_t bytes =
                    static_cast<size_t>(gap) * static_cast<size_t>(speakerRate_.load() / kMsPerSecond) * kBytesPerSample;
                requestPlayback(bytes, now);
            } else {
                VRL_LOGE("sdl playback had too delay %ubytes", queued);
                resync();
            }
        } else if (gap > kRequestMaxGapMs) {
            VRL_LOGE("playback request buffer too long %ums", static_cast<unsigned>(gap));
            resync();
        } else {
            VRL_LOGE("playback stamp before last not happen.");
            if (gap >= -kRequestMaxGapMs) {
                VRLUtils::msleep(static_cast<long>(-gap));
                continue;
            }
            VRL_LOGI("playback stamp before too long so restart.");
            resync();
        }
        VRLUtils::msleep(kRequestPassMs);
    }
    VRL_LOGI("audio device playback request thread out\n");
}

void SDLAudioDevice::playbackCallbackThread() {
    VRL_LOGI("audio device playback callback thread in\n");
    while (!speakerStop_.load() && !quit_.load()) {
        int n = 0;
        {
            vrl::LockGuard lk(ringMutex_);
            const int have = playbackRing_.availableDataSize();
            if (have >= static_cast<int>(kSilenceBytes)) {
                n = std::min(have, static_cast<int>(kDeliveryBufferBytes)) & ~1;
                playbackRing_.getFrame(reinterpret_cast<char*>(deliveryBuffer_.data()), n);
            }
        }
        if (n == 0) {
            VRLUtils::msleep(kDeliveryIdleMs);
            continue;
        }
        const SDL_AudioDeviceID id = speakerId_.load();
        const uint32_t queued = SDL_GetQueuedAudioSize(id);
        lastSdlQueued_.store(queued);
        if (queued > kSdlQueueTooDeep) {
            VRL_LOGW("sdl playback too slow, internal buffer %u bytes", queued);
        } else if (queued > kSdlQueueSlow && oneIn(kSdlQueueSlowLogRatio)) {
            VRL_LOGW("sdl playback slow, internal buffer %u bytes", queued);
        }
        if (boundReset_.exchange(false)) queueBound_.reset(speakerRate_.load());
        const size_t skip = queueBound_.onPiece(queued, static_cast<size_t>(n), vrl::KitClock::wallMs());
        if (skip > 0) {
            skippedPlayoutBytes_.fetch_add(skip);
            VRL_LOGW("sdl playback queue stood at %u bytes, left out %zu of %d new", queued, skip, n);
        }
        if (static_cast<size_t>(n) > skip)
            SDL_QueueAudio(id, deliveryBuffer_.data() + skip, static_cast<Uint32>(static_cast<size_t>(n) - skip));
    }
    VRL_LOGI("audio device playback callback thread out\n");
}

void SDLAudioDevice::resync() {
    void* user = user_.load();
    if (!onRestartNotify || quit_.load()) return;
    // The engine hears of this as of a restart; the line tells the two apart.
    VRL_LOGI("resync audio device: queues dropped, restart notice to the engine\n");
    if (speakerOpen_.load()) SDL_ClearQueuedAudio(speakerId_.load());
    boundReset_.store(true);
    captureQueue_.clear();
    {
        vrl::LockGuard lk(ringMutex_);
        playbackRing_.clean();
    }
    if (user) onRestartNotify(user);
    resetPlayoutGate();
    firstCaptureMs_.store(kUnsetStamp);
    firstRequestMs_.store(kUnsetStamp);
    lastRequestMs_.store(kUnsetStamp);
    lastSdlCallbackMs_.store(kUnsetStamp);
    capturedBytes_.store(0);
    playedBytes_.store(0);
    {
        vrl::LockGuard lk(driftMutex_);
        drift_.reset();
    }
    fakeSilence_.store(0);
    playSilence_.store(0);
}

// ---- silence feeder -------------------------------------------------------------

void SDLAudioDevice::silentThread() {
    int pass = 0;
    bool sendingCaptureSilence = false;
    while (!quit_.load()) {
        VRLUtils::msleep(kSilencePassMs);
        if (quit_.load()) break;
        const auto captured = capturedBytes_.load();
        const auto played = playedBytes_.load();
        const auto diff = static_cast<int32_t>(static_cast<int64_t>(captured) - static_cast<int64_t>(played));
        if (++pass % kSilenceStatsEvery == 0) {
            size_t ringBytes = 0;
            {
                vrl::LockGuard lk(ringMutex_);
                ringBytes = static_cast<size_t>(playbackRing_.availableDataSize());
            }
            VRL_LOGI("sdl device capture:%llu, render:%llu, diff:%d, fake %u, play %u, queue %zu:%zu\n",
                     static_cast<unsigned long long>(captured), static_cast<unsigned long long>(played), diff,
                     fakeSilence_.load(), playSilence_.load(), captureQueue_.size(), ringBytes);
        }
        void* user = user_.load();
        if (!user) continue;
        const int64_t now = vrl::KitClock::wallMs();
        const bool restarting = restarting_.load();
        const bool running = running_.load();
        const int64_t lastRequest = lastRequestMs_.load();
        const int64_t lastCapture = lastCaptureMs_.load();
        const bool playoutDue = !(speakerOpen_.load() && (running || speakerPulling_.load())) && !restarting &&
                                (lastRequest == kUnsetStamp || now - lastRequest > kPlayoutSilenceAfterMs);
        const bool micLive = micOpen_.load() && running;
        const bool captureDue = !micLive && !restarting &&
                                (lastCapture == kUnsetStamp || now - lastCapture >= kCaptureSilenceAfterMs);
        if (captureDue && !sendingCaptureSilence) {
            sendingCaptureSilence = true;
            VRL_LOGI("Starting to send silent audio. isInputCreated:%d,isRunning:%p,isRestarting:%d,"
                     "onRequestPlayback:%p,last_input_time_diff:%lld",
                     micOpen_.load() ? 1 : 0, reinterpret_cast<void*>(running ? 1 : 0), restarting ? 1 : 0,
                     reinterpret_cast<void*>(onRequestPlayback), static_cast<long long>(now - lastCapture));
        } else if (sendingCaptureSilence && (micLive || restarting)) {
            sendingCaptureSilence = false;
            VRL_LOGI("Stop sending silent audio. isInputCreated:%d,isRunning:%p,isRestarting:%d,"
                     "onRequestPlayback:%p,last_input_time_diff:%lld",
                     micOpen_.load() ? 1 : 0, reinterpret_cast<void*>(running ? 1 : 0), restarting ? 1 : 0,
                     reinterpret_cast<void*>(onRequestPlayback), static_cast<long long>(now - lastCapture));
        }
        int burst = 1;
        if (diff <= -kSilenceBurstDiffBytes) {
            fakeSilence_.fetch_add(1);
            burst = kSilenceBurst;
        } else if (diff >= kSilenceBurstDiffBytes) {
            playSilence_.fetch_add(1);
            burst = kSilenceBurst;
        }
        for (int i = 0; i < burst; ++i) {
            if (playoutDue && onRequestPlayback) {
                OXAudioBufferC buffer;
                InitOXAudioBufferC(&buffer);
                buffer.channels = kChannels;
                buffer.bytes = kSilenceBytes;
                buffer.data = silence_.data();
                buffer.timestampMs = now;
                onRequestPlayback(user, buffer);
                // The playout is discarded: the buffer stays silence.
                std::fill(silence_.begin(), silence_.end(), 0);
            }
            if (captureDue && onRecord) {
                OXAudioBufferC buffer;
                InitOXAudioBufferC(&buffer);
                buffer.channels = kChannels;
                buffer.bytes = kSilenceBytes;
                buffer.data = silence_.data();
                buffer.timestampMs = now;
                onRecord(user, buffer);
            }
        }
    }
}

// ---- device changes -----------------------------------------------------------------

void SDLAudioDevice::onDeviceRemoved(SDL_AudioDeviceID id, bool isCapture) {
    const char* what = isCapture ? "mic" : "speaker";
    VRL_LOGI("%s(id:%u) disconnect event\n", what, id);
    const SDL_AudioDeviceID mine = isCapture ? micId_.load() : speakerId_.load();
    if (id == 0 || id != mine) return;
    auto mgr = manager();
    if (!mgr) return;
    const bool followsDefault = isCapture ? mgr->microphoneUseSystemSetting() : mgr->speakerUseSystemSetting();
    if (followsDefault) return;
    const int64_t now = vrl::KitClock::wallMs();
    if (now - lastRestartDecisionMs_.load() <= kRestartSpacingMs) return;
    VRL_LOGI("prepare %s restart on disconnect\n", what);
    const uint64_t stopsSeen = stopCount_.load();
    bool wasRunning = true;
    if (running_.compare_exchange_strong(wasRunning, false)) requestRestart(what, stopsSeen);
    lastRestartDecisionMs_.store(now);
}

void SDLAudioDevice::onDefaultInputChange() {
    const int64_t now = vrl::KitClock::wallMs();
    VRL_LOGI("mic default device changed %llu\n", static_cast<unsigned long long>(now));
    if (now - lastRestartDecisionMs_.load() <= kRestartSpacingMs) return;
    VRL_LOGI("prepare mic restart\n");
    auto mgr = manager();
    const uint64_t stopsSeen = stopCount_.load();
    bool wasRunning = true;
    if (mgr && mgr->microphoneUseSystemSetting() && running_.compare_exchange_strong(wasRunning, false))
        requestRestart("mic", stopsSeen);
    lastRestartDecisionMs_.store(now);
}

void SDLAudioDevice::onDefaultOutputChange() {
    const int64_t now = vrl::KitClock::wallMs();
    VRL_LOGI("speaker default device changed %llu\n", static_cast<unsigned long long>(now));
    if (now - lastRestartDecisionMs_.load() <= kRestartSpacingMs) return;
    VRL_LOGI("prepare speaker restart\n");
    auto mgr = manager();
    const uint64_t stopsSeen = stopCount_.load();
    bool wasRunning = true;
    if (mgr && mgr->speakerUseSystemSetting() && running_.compare_exchange_strong(wasRunning, false))
        requestRestart("speaker", stopsSeen);
    lastRestartDecisionMs_.store(now);
}
