/*
 * Opens, runs and restarts the recording and playout sides of one audio module, following the
 * devices selected in the device manager. Module calls are made inside onQueue. Device changes
 * arrive through notify, pass a debounce and lead to restart() on its own thread. The restarting
 * flag keeps openings, slots and restarts apart, and quit cuts the waits short and bars new
 * restart threads. The ids recorded on opening are later compared with the selection to tell
 * whether a device really changed.
 */
#include "VRLExternal/webrtc/OXADMDevice.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr int64_t kBusyWaitMs = 10;
constexpr uint16_t kGuidSize = 128;
// Module index of the system-default entry.
constexpr int16_t kDefaultDeviceIndex = 0;

// True about once in n calls; it thins out the log line of a polling loop.
bool oneIn(uint32_t n) { return VRLUtils::fastRandom() % n == 0; }

// The busy mark of opening and restarting: logged, cleared on every way out.
class BusyMark {
public:
    // `claimed`: the caller has already set the flag (atomically, to win it).
    explicit BusyMark(std::atomic<bool>& flag, bool claimed = false) : flag_(flag) {
        VRL_LOGI("-------start restart audio device-------\n");
        // restart() has already won the flag by compare-and-swap and passes claimed = true; the
        // opening methods let the mark set it here.
        if (!claimed) flag_ = true;
    }
    ~BusyMark() {
        flag_ = false;
        VRL_LOGI("-------end restart audio device-------\n");
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

// ---- construction and destruction ------------------------------------------------------

VRLDispatch& OXADMDevice::dispatch() {
    // Never destroyed: a back-end may be deleted during static destruction.
    static VRLDispatch* queue = new VRLDispatch();
    return *queue;
}

int64_t OXADMDevice::now() { return vrl::KitClock::wallMs(); }

OXADMDevice::OXADMDevice() {
    initADM();
    // The feeder's schedule starts now, however late its thread runs.
    const int64_t firstTick = vrl::KitClock::steadyMs() + kSilencePeriodMs;
    silenceThread_ = VRLThread("AudioDev_silent", [this, firstTick] { silenceLoop(firstTick); });
    notify = std::make_shared<ADMDeviceNotify>(this);
}

OXADMDevice::~OXADMDevice() {
    // Callbacks are cut off first: after clearOwner none can reach this object, so stopping and
    // releasing the module cannot be disturbed by a device change.
    notify->stopNotify(manager());
    notify->clearOwner();
    stop();
    terminateADM();
}

void OXADMDevice::initADM() {
    dispatch().init(1);  // a later call has no effect
    onQueue([this] {
        module = Corbalith::OXAudioDeviceModule::Create();
        // Without a module the object stays usable but inert, because the later tasks check module
        // for null. A failed Init is only logged and the callback is registered all the same.
        if (!module) return;
        const int32_t ret = module->Init();
        if (ret < 0) VRL_LOGW("audio device module init failed, ret = %d", ret);
        module->RegisterAudioCallback(this);
    });
}

void OXADMDevice::terminateADM() {
    onQueue([this] {
        if (module && module->Initialized()) module->Terminate();
        // Released on the queue like every other use, so a task that runs later finds null and not
        // a dying module.
        module.reset();
    });
}

// Callers capture locals by reference and read results right after the call, so it must not return
// before fn has run.
void OXADMDevice::onQueue(const std::function<void()>& fn) { dispatch().runOnMainQueue(fn); }

std::shared_ptr<VRLDeviceManager> OXADMDevice::manager() const { return deviceManager.lock(); }

void OXADMDevice::quitAndWait() {
    {
        // Setting quit under the mutex keeps a waiter in sleepUntilKit from testing it and then
        // missing the notification.
        std::lock_guard<std::mutex> l(quitMutex_);
        quit = true;
    }
    quitCv_.notify_all();
    if (silenceThread_.joinable()) silenceThread_.join();
    // No new restart thread starts once quit is set; the one at work ends
    // its waits early and is joined here.
    VRLThread restart;
    {
        std::lock_guard<std::mutex> l(quitMutex_);
        // The thread is moved out so that the join happens without quitMutex_, which the restart
        // itself needs whenever it sleeps.
        restart = std::move(restartThread_);
    }
    if (restart.joinable()) restart.join(kRestartJoinWait);
    bool logged = false;
    // The flag is also set by an opening or a restart running on some other thread, which the join
    // above does not cover.
    while (restarting) {
        if (!logged) {
            VRL_LOGI("later delete ox audio device.\n");
            logged = true;
        }
        VRLUtils::msleep(kBusyWaitMs);
    }
}

bool OXADMDevice::sleepKitMs(int64_t ms) { return sleepUntilKit(vrl::KitClock::steadyMs() + ms); }

// Returns true once the time has come and false as soon as quit is set, even if the time has
// passed too. The loop recomputes what is left after each wake-up, so an early one does no harm.
bool OXADMDevice::sleepUntilKit(int64_t until) {
    std::unique_lock<std::mutex> l(quitMutex_);
    while (!quit) {
        const int64_t left = until - vrl::KitClock::steadyMs();
        if (left <= 0) return true;
        // Manual kit time moves in jumps: look at it every real millisecond.
        const int64_t slice = vrl::KitClock::isManual() ? 1 : left;
        quitCv_.wait_for(l, std::chrono::milliseconds(slice));
    }
    return false;
}

void OXADMDevice::spawnRestart() {
    // No new restart once destruction has begun.
    std::lock_guard<std::mutex> l(quitMutex_);
    if (quit) return;
    if (restartThread_.joinable()) {
        // A restart still at work serves this request too: restart() itself
        // refuses a second one while the first runs.
        if (!restartThread_.finished()) return;
        // A finished thread is still joinable and has to be joined before its object takes the
        // next one.
        restartThread_.join();
    }
    restartThread_ = VRLThread("AudioDevRestart", [this] { restart(); });
}

// ---- opening ------------------------------------------------------------------------

bool OXADMDevice::createDevice(int rate) {
    VRL_LOGI("create audio mic and speaker device begin.\n");
    while (restarting) VRLUtils::msleep(kBusyWaitMs);
    BusyMark busy(restarting);
    if (!openDirection(rate, true)) return false;
    if (!openDirection(rate, false)) {
        // Without a speaker the opening counts as failed as a whole. Clearing the mark makes the
        // next call open the microphone again instead of skipping it.
        inputCreated = false;
        return false;
    }
    VRL_LOGI("create audio mic and speaker device success.\n");
    return true;
}

bool OXADMDevice::createDevice2(int rate, bool isInput) {
    VRL_LOGI("create audio 2 %s device begin.\n", isInput ? "mic" : "speaker");
    while (restarting) VRLUtils::msleep(kBusyWaitMs);
    BusyMark busy(restarting);
    const bool ok = openDirection(rate, isInput);
    VRL_LOGI("create audio 2 %s device %d.\n", isInput ? "mic" : "speaker", ok ? 1 : 0);
    return ok;
}

bool OXADMDevice::openDirection(int rate, bool isInput) {
    // A direction that is already open is left alone, and the given rate is not applied to it.
    if (isInput ? inputCreated.load() : outputCreated.load()) return true;
    auto m = manager();
    if (!m) return false;
    m->updateDeviceInfoList(isInput);
    return isInput ? createMic(rate, false) : createSpeaker(rate);
}

// Finds the module's index for a selected device, or -1 when there is no id, no module, no device
// or no match. createMic casts the result to uint16_t, so -1 reaches the module as 65535 and that
// call's return value decides.
int16_t OXADMDevice::getRecordDeviceIndex(const VRLDeviceId& id) {
    if (id.id.empty() || !module) return -1;
    const int16_t count = module->RecordingDevices();
    if (count <= 0) return -1;
    if (id.isSystemDefault) return kDefaultDeviceIndex;
    char name[kGuidSize], guid[kGuidSize];
    // The module lists no unique ids, so a device is also found by its name;
    // the default entry's name ("default (...)") never matches one.
    for (uint16_t index = 0; index < static_cast<uint16_t>(count); ++index) {
        if (module->RecordingDeviceName(index, name, guid) != 0) continue;
        if (id.id == guid || (guid[0] == '\0' && id.deviceName == name)) return static_cast<int16_t>(index);
    }
    return -1;
}

int16_t OXADMDevice::getPlayoutDeviceIndex(const VRLDeviceId& id) {
    if (id.id.empty() || !module) return -1;
    const int16_t count = module->PlayoutDevices();
    if (count <= 0) return -1;
    if (id.isSystemDefault) return kDefaultDeviceIndex;
    char name[kGuidSize], guid[kGuidSize];
    for (uint16_t index = 0; index < static_cast<uint16_t>(count); ++index) {
        if (module->PlayoutDeviceName(index, name, guid) != 0) continue;
        if (id.id == guid || (guid[0] == '\0' && id.deviceName == name)) return static_cast<int16_t>(index);
    }
    return -1;
}

bool OXADMDevice::createMic(int rate, bool waitForBluetooth) {
    auto m = manager();
    // A missing manager passes this check, but the task below then fails with -1, so the
    // microphone is not opened either way.
    const int permission = m ? m->hasMicphonePermission(true) : VRLDeviceManager::kMicPermissionAuthorized;
    VRL_LOGI("create mic device check is %d\n", permission);
    if (permission != VRLDeviceManager::kMicPermissionAuthorized) {
        VRL_LOGW("create mic device fail. check permission is %d\n", permission);
        inputCreated = false;
        return false;
    }
    int32_t result = 0;
    onQueue([&] {
        auto mgr = manager();
        if (!mgr || !module) {
            result = -1;
            return;
        }
        if (mgr->getMicrophoneList().empty()) {
            result = -1;
            VRL_LOGE("system no any mic devices");
            return;
        }
        VRLDeviceId selected = mgr->getSelectedMicrophone();
        // The selection can be empty for a moment while devices change, so it gets one second
        // chance. The wait occupies the queue, and quit ends it early.
        if (selected.empty()) {
            VRL_LOGW("create mic device fail. no found device.once again\n");
            sleepKitMs(kReselectWaitMs);
            selected = mgr->getSelectedMicrophone();
            if (selected.empty()) {
                result = -1;
                VRL_LOGW("create mic device still fail. no found device.\n");
                return;
            }
        }
        // Only restart() asks for this wait; a first opening goes straight on.
        if (waitForBluetooth && mgr->isBluetoothMicrophone(selected)) {
            VRL_LOGW("select mic is bluetooth for open success sleep 3sec");
            sleepKitMs(kBluetoothWaitMs);
        }
        const int16_t index = getRecordDeviceIndex(selected);
        result = module->SetRecordingDevice(static_cast<uint16_t>(index));
        if (result < 0) {
            VRL_LOGE("audio device SetRecordingDevice failed, ret %d, device index %d, device name %s", result, index,
                     selected.deviceName.c_str());
            return;
        }
        {
            // Recorded as soon as the module accepts the device, for isInputChanged to compare
            // with. The lock is needed because that comparison runs on other threads.
            std::lock_guard<std::mutex> l(idsMutex_);
            openedMicId = selected.id;
        }
        result = module->SetRecordingSampleRate(static_cast<uint32_t>(rate));
        // Kept even when the module refuses the rate, because a restart opens the microphone again
        // with this value.
        micSampleRate = rate;
        if (result < 0) {
            VRL_LOGI("audio device SetRecordingSampleRate failed, ret %d, sampleRate %d", result, rate);
            // The module runs at its own fixed rate; asking for that rate needs no change.
            if (rate == kSampleRate) result = 0;
        }
        if (result == 0) VRL_LOGI("open mic device: %s, index: %d\n", selected.deviceName.c_str(), index);
    });
    inputCreated = result == 0;
    return inputCreated;
}

// Follows the same steps as createMic, without the permission check and the Bluetooth wait.
bool OXADMDevice::createSpeaker(int rate) {
    int32_t result = 0;
    onQueue([&] {
        auto mgr = manager();
        if (!mgr || !module) {
            result = -1;
            return;
        }
        if (mgr->getSpeakerList().empty()) {
            result = -1;
            VRL_LOGE("system no any speaker devices");
            return;
        }
        VRLDeviceId selected = mgr->getSelectedSpeaker();
        if (selected.empty()) {
            VRL_LOGW("create speaker device fail. no found device. once again\n");
            sleepKitMs(kReselectWaitMs);
            selected = mgr->getSelectedSpeaker();
            if (selected.empty()) {
                result = -1;
                VRL_LOGW("create speaker device still fail. no found device.\n");
                return;
            }
        }
        const int16_t index = getPlayoutDeviceIndex(selected);
        result = module->SetPlayoutDevice(static_cast<uint16_t>(index));
        if (result < 0) {
            VRL_LOGE("audio device SetPlayoutDevice failed, ret %d, device index %d ", result, index);
            return;
        }
        {
            std::lock_guard<std::mutex> l(idsMutex_);
            openedSpeakerId = selected.id;
        }
        result = module->SetPlayoutSampleRate(static_cast<uint32_t>(rate));
        speakerSampleRate = rate;
        if (result < 0) {
            VRL_LOGI("audio device SetPlayoutSampleRate failed, ret %d, deviceid, sampleRate %d", result, rate);
            if (rate == kSampleRate) result = 0;
        }
        if (result == 0) VRL_LOGI("open speaker device: %s, index: %d\n", selected.deviceName.c_str(), index);
    });
    outputCreated = result == 0;
    return outputCreated;
}

// ---- running ---------------------------------------------------------------------------

void OXADMDevice::startSlot(void* userPointer) {
    // Stored even when the start is refused, since the restart under way reads it when it calls
    // onRestartNotify.
    user = userPointer;
    if (restarting) {
        VRL_LOGW("device starting now, return");
        return;
    }
    start();
}

void OXADMDevice::stopSlot() {
    // A stop during a restart is dropped and not queued; the caller has to ask again.
    if (restarting) {
        VRL_LOGW("device starting now, return");
        return;
    }
    stop();
}

void OXADMDevice::restartSlot() {
    if (restarting) {
        VRL_LOGW("device starting now, return");
        return;
    }
    // Runs on the caller's thread and blocks until done, unlike spawnRestart, which device changes
    // use.
    restart();
}

void OXADMDevice::clear() {
    lastOutputNotifyTime = now();
    lastInputNotifyTime = now();
    slowCallbackCount = 0;
}

bool OXADMDevice::start() {
    if (running) return true;
    clear();
    VRL_LOGI("start audio");
    notify->registerNotification(manager());
    // The directions are independent: a failure is logged and the other one is still tried. One
    // that already runs is skipped.
    onQueue([this] {
        if (!module) return;
        if (!module->Recording()) {
            int32_t ret = module->InitRecording();
            if (ret < 0) {
                VRL_LOGE("audio device InitRecording failed, ret %d", ret);
            } else if ((ret = module->StartRecording()) < 0) {
                VRL_LOGE("audio device StartRecording failed, ret %d", ret);
            } else {
                inputCreated = true;
            }
        }
        if (!module->Playing()) {
            int32_t ret = module->InitPlayout();
            if (ret < 0) {
                VRL_LOGE("audio device InitPlayout failed, ret %d", ret);
            } else if ((ret = module->StartPlayout()) < 0) {
                VRL_LOGE("audio device StartPlayout failed, ret %d", ret);
            } else {
                outputCreated = true;
            }
        }
    });
    // Marks that audio was asked to run, whatever the module calls returned. The device-change
    // handlers restart only while it is set.
    running = true;
    return true;
}

void OXADMDevice::stop() {
    // Unregistered before the module stops, so device changes no longer lead to restarts; start()
    // registers again.
    notify->stopNotify(manager());
    onQueue([this] {
        if (!module) return;
        if (module->Playing()) {
            const int32_t ret = module->StopPlayout();
            if (ret < 0) VRL_LOGW("audio device StopPlayout failed, ret %d", ret);
        }
        if (module->Recording()) {
            const int32_t ret = module->StopRecording();
            if (ret < 0) VRL_LOGW("audio device StopRecording failed, ret %d", ret);
        }
    });
    running = false;
    VRL_LOGI("stop audio");
}

bool OXADMDevice::restart() {
    bool expected = false;
    // The exchange lets exactly one caller through. A second request returns false at once and
    // does not wait.
    if (!restarting.compare_exchange_strong(expected, true)) return false;
    BusyMark busy(restarting, true);

    // With both devices unchanged the module is restarted in place, which keeps the opened
    // devices. If that fails, control falls through to the full stop and reopening below.
    if (!isOutputChanged() && !isInputChanged()) {
        VRL_LOGI("no audio device changes");
        int32_t result = 0;
        onQueue([&] {
            if (!module) {
                result = -1;
                return;
            }
            result = module->RestartRecordingInternally();
            if (result < 0) {
                VRL_LOGW("restart webrtc record failed, ret: %d", result);
                return;
            }
            result = module->RestartPlayoutInternally();
            if (result < 0) VRL_LOGW("restart webrtc playout failed, ret: %d", result);
        });
        if (result == 0) {
            bool busyModule = true;
            while (busyModule) {
                // The module restarts in the background, so it is polled. Each look is a short
                // queue task, leaving the queue free for other work in between.
                onQueue([&] { busyModule = module && (module->IsRestartRecording() || module->IsRestartPlayout()); });
                if (!busyModule) break;
                if (oneIn(10)) VRL_LOGI("(1/10)audio device moudle restarting sleep 10ms");
                VRLUtils::msleep(kBusyWaitMs);
            }
            void* u = user;
            // The callback runs while restarting is still set. Slots called from it are refused,
            // and it must not call createDevice or createDevice2, which would wait for this very
            // flag.
            if (onRestartNotify != nullptr && !quit) onRestartNotify(u);
            clear();
            VRL_LOGI("restart webrtc audio device success");
            return true;
        }
    }

    // start() returns at once while running is set, so the stop has to come first. Clearing the
    // marks records that neither direction is open until it is set up again.
    stop();
    inputCreated = false;
    outputCreated = false;
    if (quit) return false;
    // The results are not checked here: start() still tries both directions and sets the marks of
    // those that come up.
    createMic(micSampleRate, true);
    createSpeaker(speakerSampleRate);
    // Destruction may have begun during the waits of the reopening; audio must not be started
    // again then.
    if (quit) return outputCreated;
    start();
    void* u = user;
    if (onRestartNotify != nullptr && !quit) onRestartNotify(u);
    VRL_LOGI("restart audio device success.\n");
    return true;
}

bool OXADMDevice::isOutputChanged() {
    auto m = manager();
    VRLDeviceId selected = m ? m->getSelectedSpeaker() : VRLDeviceId{};
    if (selected.empty()) {
        sleepKitMs(kReselectWaitMs);
        selected = m ? m->getSelectedSpeaker() : VRLDeviceId{};
    }
    // No selection even after a second look counts as a change, which sends restart() down the
    // full path. A missing manager ends here as well.
    if (selected.empty()) return true;
    std::lock_guard<std::mutex> l(idsMutex_);
    return selected.id != openedSpeakerId;
}

bool OXADMDevice::isInputChanged() {
    auto m = manager();
    VRLDeviceId selected = m ? m->getSelectedMicrophone() : VRLDeviceId{};
    if (selected.empty()) {
        sleepKitMs(kReselectWaitMs);
        selected = m ? m->getSelectedMicrophone() : VRLDeviceId{};
    }
    // Same rule as for the speaker: an empty selection counts as changed.
    if (selected.empty()) return true;
    std::lock_guard<std::mutex> l(idsMutex_);
    return selected.id != openedMicId;
}

// ---- device changes ------------------------------------------------------------------

namespace {
template <class Act>
void onChange(std::atomic<int64_t>& lastChange, bool actOn, bool running, const char* prepare, Act act) {
    const int64_t t = vrl::KitClock::wallMs();
    // All four handlers share one timestamp, so a burst of microphone and speaker events leads to
    // one restart, which checks both directions anyway.
    if (t - lastChange < OXADMDevice::kDeviceChangeDebounceMs) return;
    if (actOn) {
        if (running) {
            VRL_LOGI("%s", prepare);
            act();
        }
        // Only a relevant event opens a new window; an ignored one must not hide a real change
        // that follows it. When audio is not running the time is still taken, but nothing
        // restarts.
        lastChange = t;
    }
}
}  // namespace

void OXADMDevice::onDefaultInputChange() {
    VRL_LOGI("mic default device changed %llu\n", static_cast<unsigned long long>(now()));
    if (now() - lastDeviceChangeTime < kDeviceChangeDebounceMs) return;
    auto m = manager();
    // Matters only while the microphone follows the system setting; a device picked by hand stays
    // in use when the default moves.
    onChange(lastDeviceChangeTime, m && m->microphoneUseSystemSetting(), running, "prepare mic restart\n",
             [this] { spawnRestart(); });
}

void OXADMDevice::onDefaultOutputChange() {
    VRL_LOGI("speaker default device changed %llu\n", static_cast<unsigned long long>(now()));
    if (now() - lastDeviceChangeTime < kDeviceChangeDebounceMs) return;
    auto m = manager();
    onChange(lastDeviceChangeTime, m && m->speakerUseSystemSetting(), running, "prepare speaker restart\n",
             [this] { spawnRestart(); });
}

void OXADMDevice::onAudioInputChanged() {
    VRL_LOGI("mic device changed %llu\n", static_cast<unsigned long long>(now()));
    // Tested here although onChange tests it again: isInputChanged() is evaluated before onChange
    // is entered and may sleep for kReselectWaitMs, which a repeated event should not cost.
    if (now() - lastDeviceChangeTime < kDeviceChangeDebounceMs) return;
    onChange(lastDeviceChangeTime, isInputChanged(), running, "prepare mic restart\n", [this] { spawnRestart(); });
}

void OXADMDevice::onAudioOutputChanged() {
    VRL_LOGI("speaker device changed %llu\n", static_cast<unsigned long long>(now()));
    if (now() - lastDeviceChangeTime < kDeviceChangeDebounceMs) return;
    // This runs under the notifier's mutex, so the work goes to a separate thread. A restart made
    // here would call back into the notifier's owner while its callback is still open.
    onChange(lastDeviceChangeTime, isOutputChanged(), running, "prepare speaker restart\n",
             [this] { spawnRestart(); });
}
