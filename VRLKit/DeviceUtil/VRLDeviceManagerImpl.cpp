/*
 * Joins the lists and selections kept in deviceProperty, the running engines reached through a
 * weak reference to the call manager, and the observers that want to hear of device changes. A
 * selection is recorded in deviceProperty first and then handed to the engine or its device, if
 * there is one. Operations that need an engine lock callManager and stop there when it is gone, so
 * setCallManager has to come before them. In test mode the mute and level calls go to
 * deviceTesting instead of the engine, and deviceMutex keeps that choice stable during a call.
 */
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"

#include "VRLKit/DeviceUtil/PermissionCheck.h"
#include "VRLKit/platform/linux/AudioDeviceFunctions.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {
// Marks cachedMicVolume as having no valid reading. It equals the field's initial value in the
// header, and getCachedSelectedMicVolume hands it out as it is, without starting a read.
constexpr float kUnreadVolume = -1.0f;

const char* yesNo(bool b) { return b ? "true" : "false"; }
// Returns a temporary string, so a c_str() taken from it is valid only to the end of the full
// expression that uses it; don't keep the pointer.
std::string safe(const std::string& s) { return VRLLogText::escape(s); }
}  // namespace

// The automatic level checker's port, answered by the manager that owns it.
class VRLDeviceManagerImpl::MicVolume final : public VRLMicVolumePort {
public:
    // A plain reference is enough because the owner holds this object. A shared_ptr back to the
    // owner would form a cycle and neither would be freed. The owner is still under construction
    // here, so it is only stored and not used.
    explicit MicVolume(VRLDeviceManagerImpl& owner) : owner_(owner) {}
    float getCachedSelectedMicVolume() override { return owner_.getCachedSelectedMicVolume(); }
    // Passing false gives the same view of the selection that microphoneToOpen gives the device
    // layer, not the one the application gets.
    std::string getSelectedMicrophone() override { return owner_.getSelectedMicrophone(false).id; }
    float getMicrophoneVolume(const std::string& microphone) override {
        // Only the id is filled in; the other fields keep their defaults, so the code behind this
        // call has just the id to find the device by.
        VRLDeviceId d;
        d.id = microphone;
        return owner_.getMicrophoneVolume(d);
    }
    void setMicrophoneVolume(const std::string& microphone, float volume) override {
        VRLDeviceId d;
        d.id = microphone;
        // Going through the manager, not straight to deviceProperty, also resets the cached volume
        // and tells the engine that the gain changed.
        owner_.setMicrophoneVolume(d, volume);
    }

private:
    VRLDeviceManagerImpl& owner_;
};

std::shared_ptr<VRLDeviceManagerImpl> VRLDeviceManagerImpl::create(const std::string& dataDir) {
    // The constructor is protected, so std::make_shared can't reach it. Shared ownership is
    // required, since micVolumePort relies on shared_from_this.
    return std::shared_ptr<VRLDeviceManagerImpl>(new VRLDeviceManagerImpl(dataDir));
}

VRLDeviceManagerImpl::VRLDeviceManagerImpl(const std::string& dataDir)
    : deviceProperty(dataDir), micVolume_(std::make_unique<MicVolume>(*this)) {
    VRL_LOGI("%p", static_cast<void*>(this));
    // Registering in the body means the members are already built if a monitor calls at once. The
    // casts pick the base class each monitor deals with, as this class inherits from several.
    AudioEventMonitor::getInstance()->registerNotify(static_cast<AudioDeviceNotification*>(this));
    VideoEventMonitor::getInstance()->registerNotify(static_cast<VideoDeviceNotification*>(this));
}

VRLDeviceManagerImpl::~VRLDeviceManagerImpl() {
    VRL_LOGI("%p", static_cast<void*>(this));
    // Each monitor holds its lock while it tells: once these return, no
    // relay into this object runs.
    AudioEventMonitor::getInstance()->unregistNotify(static_cast<AudioDeviceNotification*>(this));
    VideoEventMonitor::getInstance()->unregistNotify(static_cast<VideoDeviceNotification*>(this));
}

// Kept as a weak reference, so this object doesn't extend the call manager's life. Each operation
// locks it and holds the result until it returns.
void VRLDeviceManagerImpl::setCallManager(std::shared_ptr<VRLDeviceCallManager> cm) { callManager = cm; }

std::shared_ptr<VRLMicVolumePort> VRLDeviceManagerImpl::micVolumePort() {
    // The aliasing constructor returns a pointer to micVolume_ that shares the manager's own
    // reference count. Holding the port therefore keeps the whole manager alive, and with it the
    // reference inside MicVolume. If no shared_ptr owns the manager, shared_from_this throws
    // std::bad_weak_ptr.
    return std::shared_ptr<VRLMicVolumePort>(shared_from_this(), micVolume_.get());
}

// ---- observers and relays ----------------------------------------------------

void VRLDeviceManagerImpl::addDelegate(std::shared_ptr<VRLDeviceNotify> observer) {
    VRL_LOGI("%p add device observer:%p", static_cast<void*>(this), static_cast<void*>(observer.get()));
    vrl::RecursiveLockGuard lock(observerMutex);
    // The set is ordered by owner, so adding the same observer twice leaves one entry. Only a weak
    // reference is stored, so the caller must keep the observer alive. A null observer becomes an
    // expired entry that the next relay removes.
    observers.insert(observer);
}

void VRLDeviceManagerImpl::removeDelegate(std::shared_ptr<VRLDeviceNotify> observer) {
    VRL_LOGI("%p remove device observer:%p", static_cast<void*>(this), static_cast<void*>(observer.get()));
    vrl::RecursiveLockGuard lock(observerMutex);
    observers.erase(observer);
}

void VRLDeviceManagerImpl::relay(const char* name, Relay call) {
    VRL_LOGI("begin %p (%s)", static_cast<void*>(this), name);
    decltype(observers) copy;
    {
        // The set is copied under the lock and the observers are called without it, so an observer
        // may add or remove delegates from its callback without disturbing the loop. The price is
        // that an observer removed after the copy can still get this one call if it is alive.
        vrl::RecursiveLockGuard lock(observerMutex);
        copy = observers;
    }
    bool expired = false;
    for (const auto& weak : copy) {
        // The locked pointer keeps the observer alive for the length of its call, even if its last
        // other owner lets go meanwhile.
        if (auto o = weak.lock()) {
            ((*o).*call)();
        } else {
            expired = true;
        }
    }
    if (expired) {
        // Cleaning goes over the current set and not the copy, because callbacks or other threads
        // may have changed it since. The iterator is taken from erase, as the erased one is no
        // longer valid.
        vrl::RecursiveLockGuard lock(observerMutex);
        for (auto it = observers.begin(); it != observers.end();) {
            it = it->expired() ? observers.erase(it) : std::next(it);
        }
    }
    VRL_LOGI("end %p (%s)", static_cast<void*>(this), name);
}

void VRLDeviceManagerImpl::onDefaultInputChange() {
    relay("onDefaultInputChange", &VRLDeviceNotify::onDefaultInputChange);
}
void VRLDeviceManagerImpl::onDefaultOutputChange() {
    relay("onDefaultOutputChange", &VRLDeviceNotify::onDefaultOutputChange);
}
void VRLDeviceManagerImpl::onAudioInputChanged() {
    // The input devices have changed, so an earlier volume reading may no longer fit the selected
    // microphone.
    cachedMicVolume.store(kUnreadVolume);
    // The list is refreshed before the relay, so an observer that asks for microphones inside its
    // callback is answered after the refresh. Outputs and cameras follow the same order.
    deviceProperty.microphones()->updateDeviceInfoList(true);
    relay("onAudioInputChanged", &VRLDeviceNotify::onAudioInputChanged);
}
void VRLDeviceManagerImpl::onAudioOutputChanged() {
    deviceProperty.speakers()->updateDeviceInfoList(true);
    relay("onAudioOutputChanged", &VRLDeviceNotify::onAudioOutputChanged);
}
void VRLDeviceManagerImpl::onCameraChanged() {
    deviceProperty.cameras()->updateDeviceInfoList(true);
    relay("onCameraChanged", &VRLDeviceNotify::onCameraChanged);
}

void VRLDeviceManagerImpl::virtualCameraChanged() { VideoEventMonitor::getInstance()->virtualCameraChanged(); }

// ---- lists ---------------------------------------------------------------------

void VRLDeviceManagerImpl::cleanDeviceInfo() {
    VRL_LOGI("begin_clean_device_info.\n");
    deviceProperty.cameras()->cleanDeviceInfoList();
    deviceProperty.microphones()->cleanDeviceInfoList();
    deviceProperty.speakers()->cleanDeviceInfoList();
    VRL_LOGI("end_clear_device_info.\n");
}

void VRLDeviceManagerImpl::updateDeviceInfo() {
    VRL_LOGI("begin_update_device_info.\n");
    deviceProperty.cameras()->updateDeviceInfoList(false);
    deviceProperty.microphones()->updateDeviceInfoList(false);
    deviceProperty.speakers()->updateDeviceInfoList(false);
    VRL_LOGI("end_update_device_info.\n");
}

void VRLDeviceManagerImpl::updateDeviceInfoList(bool isInput) {
    if (isInput) {
        deviceProperty.microphones()->updateDeviceInfoList(false);
    } else {
        deviceProperty.speakers()->updateDeviceInfoList(false);
    }
}

bool VRLDeviceManagerImpl::isBluetoothMicrophone(const VRLDeviceId& microphone) {
    // Matches by id alone. An id that is not in the list gives false, the same answer as a listed
    // device that isn't Bluetooth.
    for (const auto& e : deviceProperty.microphones()->getDeviceInfoList()) {
        if (e->device.id == microphone.id) return e->isBluetooth;
    }
    return false;
}

int VRLDeviceManagerImpl::hasMicphonePermission(bool request) {
    return PermissionCheck::hasMicphonePermission(request);
}

// ---- cameras -------------------------------------------------------------------

bool VRLDeviceManagerImpl::selectCamera(const VRLDeviceId& camera) {
    VRL_LOGI("begin_select_camera, %s. %p", safe(camera.id).c_str(), static_cast<void*>(this));
    // The choice is recorded before the call manager is checked, so it is kept even when this
    // returns false. selectSpeaker and selectMicrophone differ: without a call manager they record
    // nothing.
    deviceProperty.selectCamera(camera);
    const auto cm = callManager.lock();
    if (!cm) return false;
    bool res = false;
    if (const auto video = cm->deviceVideoEngine()) {
        // The order matters: the camera id is set only once the preview has started, and a failed
        // StartPreview leaves the engine's camera id untouched.
        res = video->StartPreview() && video->setCameraId(camera);
    } else {
        VRL_LOGW("select_camera::no_engine. %p", static_cast<void*>(this));
    }
    VRL_LOGI("end_select_camera::res:%s, name:%s, id:%s. %p", yesNo(res), safe(camera.name).c_str(),
             safe(camera.id).c_str(), static_cast<void*>(this));
    return res;
}

bool VRLDeviceManagerImpl::selectDefaultCamera() {
    VRL_LOGI("begin_select_default_camera. %p", static_cast<void*>(this));
    // Checked here because selectCamera would record the camera before noticing that the call
    // manager is gone. This way the old selection stays as it was.
    if (!callManager.lock()) return false;
    bool res = false;
    // When there is no free camera the pointer is null, nothing is selected and the result stays
    // false.
    if (const auto free = deviceProperty.getFreeCamera()) {
        VRLDeviceId d;
        d.deviceName = free->device.deviceName;
        d.name = free->device.name;
        d.id = free->device.id;
        res = selectCamera(d);
    }
    VRL_LOGI("end_select_default_camera::%s. %p", yesNo(res), static_cast<void*>(this));
    return res;
}

std::vector<VRLDeviceId> VRLDeviceManagerImpl::getCameraList() {
    VRL_LOGI("begin_get_camera_list. %p", static_cast<void*>(this));
    auto list = deviceProperty.getCameraList();
    VRL_LOGI("end_get_camera_list::%d. %p", static_cast<int>(list.size()), static_cast<void*>(this));
    return list;
}

VRLDeviceId VRLDeviceManagerImpl::getSelectedCamera() {
    VRL_LOGI("begin_get_select_camera. %p", static_cast<void*>(this));
    auto d = deviceProperty.getSelectedCamera();
    VRL_LOGI("end_get_select_camera::name:%s, id:%s. %p", safe(d.name).c_str(), safe(d.id).c_str(),
             static_cast<void*>(this));
    return d;
}

bool VRLDeviceManagerImpl::setCameraOn() {
    VRL_LOGI("begin_set_camera_on. %p", static_cast<void*>(this));
    const auto cm = callManager.lock();
    if (!cm) return false;
    const auto video = cm->deviceVideoEngine();
    if (!video) {
        VRL_LOGW("set_camera_on::no_engine. %p", static_cast<void*>(this));
        VRL_LOGI("end_set_camera_on. %p", static_cast<void*>(this));
        return false;  // like selectCamera and getCameraOn without an engine
    }
    // The preview has to be running before the camera is switched on; if it can't start,
    // setCameraOn is not called on the engine.
    if (!video->StartPreview()) {
        VRL_LOGW("set_camera_on::StartPreview::fail. %p", static_cast<void*>(this));
        return false;
    }
    return video->setCameraOn(true);
}

void VRLDeviceManagerImpl::setCameraOff() {
    VRL_LOGI("begin_set_camera_off. %p", static_cast<void*>(this));
    const auto cm = callManager.lock();
    if (!cm) return;
    if (const auto video = cm->deviceVideoEngine()) {
        video->setCameraOn(false);
    } else {
        VRL_LOGW("set_camera_on::no_engine. %p", static_cast<void*>(this));
    }
    VRL_LOGI("end_set_camera_off. %p", static_cast<void*>(this));
}

bool VRLDeviceManagerImpl::getCameraOn() {
    VRL_LOGI("begin_get_camera_on. %p", static_cast<void*>(this));
    const auto cm = callManager.lock();
    if (!cm) return false;
    const auto video = cm->deviceVideoEngine();
    // A missing engine reads as off, so the caller can't tell it from a camera that was switched
    // off.
    const bool on = video && video->isCameraOn();
    VRL_LOGI("end_get_camera_on::%s. %p", yesNo(on), static_cast<void*>(this));
    return on;
}

void VRLDeviceManagerImpl::onCameraStateChanged(std::shared_ptr<NativeCameraInfo> camera, bool open) {
    if (camera) VRL_LOGI("change %s %s", safe(camera->device.name).c_str(), open ? "open" : "close");
    deviceProperty.onCameraStateChanged(camera, open);
}

// ---- speaker and microphone selection --------------------------------------------

bool VRLDeviceManagerImpl::selectSpeaker(const VRLDeviceId& speaker) {
    // An empty id is refused before anything is recorded, so it can't overwrite an existing
    // choice.
    if (speaker.id.empty()) return false;
    VRL_LOGI("begin_select_speaker.\n");
    const auto cm = callManager.lock();
    if (!cm) return false;
    deviceProperty.selectSpeaker(speaker);
    const auto engine = cm->deviceAudioEngine();
    const auto device = engine ? engine->getAudioDevice() : nullptr;
    if (device) {
        std::weak_ptr<OXAudioDevice> weak = device;
        // The switch runs later on the main queue. The speaker is captured by value because the
        // caller's reference may be gone by then, and the device weakly so that a waiting task
        // doesn't keep it alive; if the device is gone, the task does nothing.
        VRLDispatch::sharedInst().runAsyncOnMainQueue([weak, speaker] {
            if (auto d = weak.lock()) d->setSpeaker(speaker);
        });
    } else {
        VRL_LOGW("select_speaker::no_engine_or_device.\n");
    }
    VRL_LOGI("end_select_speaker: true.\n");
    // True means that the choice was recorded, not that the device has switched. It is also
    // returned when there is no engine or device.
    return true;
}

bool VRLDeviceManagerImpl::selectMicrophone(const VRLDeviceId& microphone) {
    if (microphone.id.empty()) return false;
    VRL_LOGI("begin_select_mic.\n");
    const auto cm = callManager.lock();
    if (!cm) return false;
    // The cached reading belongs to the microphone selected until now, so it is dropped along with
    // that selection.
    cachedMicVolume.store(kUnreadVolume);
    deviceProperty.selectMicrophone(microphone);
    const auto engine = cm->deviceAudioEngine();
    const auto device = engine ? engine->getAudioDevice() : nullptr;
    if (device) {
        std::weak_ptr<OXAudioDevice> weak = device;
        VRLDispatch::sharedInst().runAsyncOnMainQueue([weak, microphone] {
            if (auto d = weak.lock()) d->setMicrophone(microphone);
        });
    } else {
        VRL_LOGW("select_mic::no_engine_or_device.\n");
    }
    VRL_LOGI("end_select_mic: true.\n");
    return true;
}

bool VRLDeviceManagerImpl::selectDefaultSpeaker() {
    VRL_LOGI("begin_select_default_speaker.\n");
    const auto cm = callManager.lock();
    if (!cm) return false;
    deviceProperty.selectDefaultSpeaker();
    const auto engine = cm->deviceAudioEngine();
    if (const auto device = engine ? engine->getAudioDevice() : nullptr) {
        // Unlike selectSpeaker, this switches the device within the call, on the caller's thread.
        // The speaker is read back from deviceProperty, so selectDefaultSpeaker must have run
        // first.
        device->setSpeaker(deviceProperty.getSelectedSpeaker(true));
    } else {
        VRL_LOGW("select_default_speaker::no_engine_or_device.\n");
    }
    VRL_LOGI("end_select_default_speaker: true.\n");
    return true;
}

bool VRLDeviceManagerImpl::selectDefaultMicrophone() {
    VRL_LOGI("begin_select_default_mic.\n");
    const auto cm = callManager.lock();
    if (!cm) return false;
    // A default can also be a different microphone, so the old reading is dropped here as in
    // selectMicrophone.
    cachedMicVolume.store(kUnreadVolume);
    deviceProperty.selectDefaultMicrophone();
    const auto engine = cm->deviceAudioEngine();
    if (const auto device = engine ? engine->getAudioDevice() : nullptr) {
        device->setMicrophone(deviceProperty.getSelectedMicrophone(true));
    } else {
        VRL_LOGW("select_default_mic::no_engine_or_device.\n");
    }
    VRL_LOGI("end_select_default_mic: true.\n");
    return true;
}

std::vector<VRLDeviceId> VRLDeviceManagerImpl::getSpeakerList() {
    VRL_LOGI("begin_get_speaker_list.\n");
    auto list = deviceProperty.getSpeakerList();
    VRL_LOGI("end_get_speaker_list: %u.\n", static_cast<unsigned>(list.size()));
    return list;
}

std::vector<VRLDeviceId> VRLDeviceManagerImpl::getMicrophoneList() {
    VRL_LOGI("begin_get_mic_list.\n");
    auto list = deviceProperty.getMicrophoneList();
    VRL_LOGI("end_get_mic_list: %u.\n", static_cast<unsigned>(list.size()));
    return list;
}

VRLDeviceId VRLDeviceManagerImpl::getSelectedSpeaker() {
    VRL_LOGI("begin_get_selected_speaker.\n");
    // True asks for the application's view of the selection; speakerToOpen passes false for the
    // device layer.
    auto d = deviceProperty.getSelectedSpeaker(true);
    VRL_LOGI("end_get_selected_speaker::name:%s, id:%s\n", safe(d.name).c_str(), safe(d.id).c_str());
    return d;
}

VRLDeviceId VRLDeviceManagerImpl::getSelectedMicrophone() {
    VRL_LOGI("begin_get_selected_mic.\n");
    auto d = deviceProperty.getSelectedMicrophone(true);
    VRL_LOGI("end_get_selected_mic::name:%s, id:%s\n", safe(d.name).c_str(), safe(d.id).c_str());
    return d;
}

// ---- on, off and volume -----------------------------------------------------------

bool VRLDeviceManagerImpl::turnOn(bool isMicrophone, std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) {
    // Log text for the exits that fail once the call manager is there. The two directions share
    // this method and differ in the log texts, the flag given to Create and the mute that is
    // lifted.
    const char* plainEnd = isMicrophone ? "end_set_mic_on.\n" : "end_set_speaker_on.\n";
    const auto cm = callManager.lock();
    if (!cm) return false;
    // Held to the end of the method. setDeviceTestMode takes the same lock, so testMode can't
    // change between the checks below.
    vrl::LockGuard lock(deviceMutex);
    const auto engine = cm->deviceAudioEngine();
    if (!engine) {
        VRL_LOGW(isMicrophone ? "set_mic_on::no_audio_engine.\n" : "set_speaker_on::no_audio_engine.\n");
        VRL_LOGI("%s", plainEnd);
        return false;
    }
    // True means the session was already open. On the first call it is false, so Create runs for
    // the requested direction; on a later call it is true and Create is skipped.
    const bool prepared = engine->PrepareAudioSession();
    const auto device = engine->getAudioDevice();
    if (!prepared) {
        // After a fresh preparation a missing device is a failure. When the session was already
        // prepared, a missing device is tolerated and only Start is skipped.
        if (!device ||
            !device->Create(isMicrophone, std::string(), engine->getAudioSampleRate(), engine->deviceManager())) {
            VRL_LOGI("%s", plainEnd);
            return false;
        }
    }
    if (isMicrophone) {
        // In test mode the level meter and the mute belong to deviceTesting, and this call leaves
        // the engine's own meter and mute state alone. Outside it, the engine gets both.
        if (testMode.load()) {
            deviceTesting.setCaptureCallback(level);
            deviceTesting.setMute(false);
        } else {
            engine->setLevelDelegate(level);
            engine->setMute(false);
        }
    } else if (testMode.load()) {
        deviceTesting.setSpeakerMute(false);
    } else {
        engine->setSpeakerMute(false);
    }
    // Started last, so the mute is already lifted and, for a microphone, the level meter is in
    // place when the device begins to run.
    if (device) device->Start();
    VRL_LOGI(isMicrophone ? "end_set_mic_on successed.\n" : "end_set_speaker_on successed.\n");
    return true;
}

bool VRLDeviceManagerImpl::setSpeakerOn() {
    VRL_LOGI("begin_set_speaker_on.\n");
    return turnOn(false, nullptr);
}

bool VRLDeviceManagerImpl::setMicrophoneOn(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) {
    VRL_LOGI("begin_set_mic_on.\n");
    return turnOn(true, std::move(level));
}

void VRLDeviceManagerImpl::setSpeakerOff() {
    VRL_LOGI("begin_set_speaker_off.\n");
    const auto cm = callManager.lock();
    if (!cm) return;
    vrl::LockGuard lock(deviceMutex);
    // Off means muted: the device is not stopped here, so its stream is left as it is.
    // setMicrophoneOff works the same way.
    if (testMode.load()) {
        deviceTesting.setSpeakerMute(true);
    } else if (const auto engine = cm->deviceAudioEngine()) {
        engine->setSpeakerMute(true);
    } else {
        VRL_LOGW("set_speaker_off::no_audio_engine.\n");
    }
    VRL_LOGI("end_set_speaker_off.\n");
}

void VRLDeviceManagerImpl::setMicrophoneOff() {
    VRL_LOGI("begin_set_mic_off.\n");
    const auto cm = callManager.lock();
    if (!cm) return;
    vrl::LockGuard lock(deviceMutex);
    if (testMode.load()) {
        deviceTesting.setMute(true);
    } else if (const auto engine = cm->deviceAudioEngine()) {
        engine->setMute(true);
    } else {
        VRL_LOGW("set_mic_off::no_audio_engine.\n");
    }
    VRL_LOGI("end_set_mic_off.\n");
}

bool VRLDeviceManagerImpl::getSpeakerOn() {
    VRL_LOGI("begin_get_speaker_on.\n");
    const auto cm = callManager.lock();
    if (!cm) return false;
    vrl::LockGuard lock(deviceMutex);
    // Stays false when there is no engine. Otherwise on is simply the opposite of muted, asked of
    // whichever side holds the mute in the current mode; whether the device is running is not
    // checked.
    bool on = false;
    if (testMode.load()) {
        on = !deviceTesting.getisSpeakerMuted();
    } else if (const auto engine = cm->deviceAudioEngine()) {
        on = !engine->getisSpeakerMuted();
    } else {
        VRL_LOGW("get_speaker_on::no_audio_engine.\n");
    }
    VRL_LOGI("end_get_speaker_on.\n");
    return on;
}

bool VRLDeviceManagerImpl::getMicrophoneOn() {
    VRL_LOGI("begin_get_mic_on.\n");
    const auto cm = callManager.lock();
    if (!cm) return false;
    vrl::LockGuard lock(deviceMutex);
    bool on = false;
    // Asks the same side that turnOn and setMicrophoneOff would change, so the answer matches the
    // last switch made in this mode.
    if (testMode.load()) {
        on = !deviceTesting.getisMuted();
    } else if (const auto engine = cm->deviceAudioEngine()) {
        on = !engine->getisMuted();
    } else {
        VRL_LOGW("get_mic_on::no_audio_engine.\n");
    }
    VRL_LOGI("end_get_mic_on.\n");
    return on;
}

float VRLDeviceManagerImpl::getSpeakerVolume(const VRLDeviceId& speaker) {
    VRL_LOGI("begin_get_speaker_volume. %s\n", safe(speaker.id).c_str());
    const float v = deviceProperty.getSpeakerVolume(speaker);
    VRL_LOGI("end_get_speaker_volume. %f\n", static_cast<double>(v));
    return v;
}

void VRLDeviceManagerImpl::setSpeakerVolume(const VRLDeviceId& speaker, float volume) {
    VRL_LOGI("begin_set_speaker_volume. %s %f\n", safe(speaker.id).c_str(), static_cast<double>(volume));
    // The volume is set even without a call manager; only the notice to the engine is skipped
    // then.
    deviceProperty.setSpeakerVolume(speaker, volume);
    const auto cm = callManager.lock();
    if (!cm) return;
    if (const auto engine = cm->deviceAudioEngine()) engine->captureGainLevelChanged();
    VRL_LOGI("end_set_speaker_volume.\n");
}

float VRLDeviceManagerImpl::getMicrophoneVolume(const VRLDeviceId& microphone) {
    VRL_LOGI("begin_get_mic_volume. %s\n", safe(microphone.id).c_str());
    const float v = deviceProperty.getMicrophoneVolume(microphone);
    // Each read refreshes the cache, so getCachedSelectedMicVolume can answer later without going
    // to deviceProperty.
    cachedMicVolume.store(v);
    VRL_LOGI("end_get_mic_volume. %f\n", static_cast<double>(v));
    return v;
}

void VRLDeviceManagerImpl::setMicrophoneVolume(const VRLDeviceId& microphone, float volume) {
    VRL_LOGI("begin_set_mic_volume. %s %f\n", safe(microphone.id).c_str(), static_cast<double>(volume));
    deviceProperty.setMicrophoneVolume(microphone, volume);
    // The cache is reset rather than set to the requested value, since the device may settle on
    // another. After a call with 0.8 it holds -1 until getMicrophoneVolume reads the volume again.
    cachedMicVolume.store(kUnreadVolume);
    const auto cm = callManager.lock();
    if (!cm) return;
    if (const auto engine = cm->deviceAudioEngine()) engine->captureGainLevelChanged();
    VRL_LOGI("end_set_mic_volume.\n");
}

// The lookup yields a device, and kNoAudioDevice stands for not found, so anything else counts as
// present.
bool VRLDeviceManagerImpl::checkAudioPlugin() { return audiounit_check_plugin() != kNoAudioDevice; }

int VRLDeviceManagerImpl::cleanAudioPlugin() { return audiounit_clean_internal_devices() ? 1 : 0; }

// ---- device tests -------------------------------------------------------------------

void VRLDeviceManagerImpl::setDeviceTestMode(bool on) {
    const auto cm = callManager.lock();
    if (!cm) return;
    vrl::LockGuard lock(deviceMutex);
    VRL_LOGI("device now testing mode : %d", on ? 1 : 0);
    // Changed under deviceMutex, so a running on or off call finishes in the mode it began with.
    testMode.store(on);
    if (on) {
        cleanAudioPlugin();
        deviceTesting.setCallManager(cm);
        // Routing needs both engines, because it also makes the video engine follow the audio one.
        // With either missing, test mode is still on but the routing is left out.
        if (cm->deviceAudioEngine() && cm->deviceVideoEngine()) cm->routeEnginesToCallManager();
        return;
    }
    const auto engine = cm->deviceAudioEngine();
    // The engine becomes the device's audio graph again before deviceTesting quits, so the device
    // is no longer attached to the test side while that shuts down. Quitting happens even when
    // there is no engine or device.
    if (const auto device = engine ? engine->getAudioDevice() : nullptr) device->setDelegate(engine->asGraphDelegate());
    deviceTesting.quit();
}

bool VRLDeviceManagerImpl::testSpeakerStart(const std::string& pcmPath,
                                            std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                                            std::shared_ptr<VRLTestSpeakerDelegate> finished) {
    VRL_LOGI("begin_test_speaker_start.\n");
    if (!callManager.lock()) return false;
    // Playback tests are refused outside test mode, before the file or the callbacks are touched.
    if (!testMode.load()) {
        VRL_LOGI("end_test_speaker_start.\n");
        return false;
    }
    // The file and both callbacks must be in place before playback starts, so playback comes last.
    deviceTesting.setPlaybackFile(pcmPath);
    deviceTesting.setPlaybackCallback(std::move(level), std::move(finished));
    deviceTesting.playback();
    VRL_LOGI("end_test_speaker_start successed.\n");
    return true;
}

void VRLDeviceManagerImpl::testSpeakerFinish() {
    VRL_LOGI("begin_test_speaker_finish.\n");
    if (!callManager.lock()) return;
    // Outside test mode there is nothing to stop: leaving it has already called
    // deviceTesting.quit.
    if (testMode.load()) deviceTesting.stopPlayback();
    VRL_LOGI("end_test_speaker_finish.\n");
}

bool VRLDeviceManagerImpl::testMicrophoneStart(const std::string& pcmPath) {
    VRL_LOGI("begin_test_microphone_start.\n");
    if (!callManager.lock()) return false;
    if (!testMode.load()) {
        VRL_LOGI("end_test_microphone.\n");
        return false;
    }
    // The target file is set before recording starts. Unlike the speaker test, no level callback
    // is given here; in test mode it comes through setMicrophoneOn.
    deviceTesting.setRecordFile(pcmPath);
    deviceTesting.record();
    VRL_LOGI("end_test_microphone_start successed.\n");
    return true;
}

void VRLDeviceManagerImpl::testMicrophoneFinish() {
    VRL_LOGI("begin_test_microphone_finish.\n");
    if (!callManager.lock()) return;
    // Ends only the recording. Test mode stays on until setDeviceTestMode(false), so another test
    // can follow.
    if (testMode.load()) deviceTesting.stopRecord();
    VRL_LOGI("end_test_microphone_finish.\n");
}
