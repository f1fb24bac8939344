/*
 * Puts a C++ audio device in front of a table of C functions: the table creates a device record,
 * and operations are forwarded through the table kept in that record. In the other direction,
 * static callbacks stored in the record turn back-end calls into calls on the delegate. A Create
 * call has to come first, since it writes those callbacks and the device manager into the record.
 * Without a record, operations do nothing or return zero, false or empty values.
 */
#include "VRLKit/Audio/Device/OXAudioDevice.h"

#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

OXAudioBuffer toObject(const OXAudioBufferC& c) {
    OXAudioBuffer b;
    b.channels = c.channels;
    b.data = c.data;
    b.bytes = c.bytes;
    b.timestampMs = c.timestampMs;
    b.delayMs = c.delayMs;
    return b;
}

}  // namespace

static void _onAudioRecordingDataC(void* user, OXAudioBufferC buffer) {
    auto* self = static_cast<OXAudioDevice*>(user);
    // One reading per callback: the device test swaps the delegate while the
    // device runs.
    const auto delegate = self == nullptr ? nullptr : std::atomic_load(&self->delegate);
    // The local shared pointer keeps this delegate alive through the call, even if the member is
    // replaced meanwhile.
    if (!delegate) return;
    OXAudioBuffer b = toObject(buffer);
    delegate->onNewAudioRecordingData(b);
}

static uint64_t _onRequestAudioPlaybackDataC(void* user, OXAudioBufferC buffer) {
    auto* self = static_cast<OXAudioDevice*>(user);
    const auto delegate = self == nullptr ? nullptr : std::atomic_load(&self->delegate);
    // With no delegate the back-end is told that 0 was supplied; otherwise the delegate's own
    // result is returned.
    if (!delegate) return 0;
    OXAudioBuffer b;
    b.channels = buffer.channels;
    b.data = buffer.data;
    b.bytes = buffer.bytes;
    return delegate->onRequestAudioPlaybackData(b, nullptr);
}

static void _onRestartNotifyC(void* user) {
    auto* self = static_cast<OXAudioDevice*>(user);
    const auto delegate = self == nullptr ? nullptr : std::atomic_load(&self->delegate);
    if (!delegate) return;
    delegate->onAudioDeviceRestart();
}

OXAudioDevice::OXAudioDevice() {
    initSelf(getInstalledOXAudioDeviceCImpl());
    VRL_LOGI("ctor oxdevice %p", static_cast<void*>(this));
}

OXAudioDevice::OXAudioDevice(void* table) {
    initSelf(static_cast<const OXAudioDeviceCImpl*>(table));
    VRL_LOGI("ctor oxdevice2 %p", static_cast<void*>(this));
}

OXAudioDevice::~OXAudioDevice() {
    VRL_LOGI("dtor oxdevice %p", static_cast<void*>(this));
    // The record is destroyed while the delegate is still set, so a callback that arrives during
    // destroyStruct still finds it.
    destroySelf();
    delegate.reset();
}

std::shared_ptr<OXAudioDevice> OXAudioDevice::init() {
    // A null createStruct marks a table not yet filled in. The default is set up before the
    // constructor runs, because the constructor reads the table at once.
    if (getInstalledOXAudioDeviceCImpl()->createStruct == nullptr) initDefAudioCImpl();
    return std::make_shared<OXAudioDevice>();
}

std::shared_ptr<OXAudioDevice> OXAudioDevice::init(void* table) {
    if (table == nullptr) return init();
    return std::make_shared<OXAudioDevice>(table);
}

void OXAudioDevice::initSelf(const OXAudioDeviceCImpl* table) {
    if (table == nullptr || table->createStruct == nullptr) {
        // Built before any table was installed: every operation is then a no-op.
        VRL_LOGW("oxdevice %p has no audio back-end table", static_cast<void*>(this));
        return;
    }
    device = table->createStruct();
    if (device == nullptr) return;
    // The record keeps the table that made it, so later calls, destroyStruct included, go through
    // that same table.
    device->impl = table;
    device->onRecord = nullptr;
    device->onRequestPlayback = nullptr;
    device->onRestartNotify = nullptr;
}

void OXAudioDevice::destroySelf() {
    if (device == nullptr) return;
    device->impl->destroyStruct(device);
    device = nullptr;
}

// Callers hold ADEV_sync_mutex and have already checked that device is not null.
void OXAudioDevice::writeCallbacks(const std::shared_ptr<VRLDeviceManager>& manager) {
    // A back-end may already be calling these from its threads (a second
    // Create on a running device): store only what changes.
    if (device->onRecord != _onAudioRecordingDataC) device->onRecord = _onAudioRecordingDataC;
    if (device->onRequestPlayback != _onRequestAudioPlaybackDataC)
        device->onRequestPlayback = _onRequestAudioPlaybackDataC;
    if (device->onRestartNotify != _onRestartNotifyC) device->onRestartNotify = _onRestartNotifyC;
    // Held weakly: the caller must keep the manager alive, and once it is gone the device getters
    // return empty values.
    device->deviceManager = manager;
}

bool OXAudioDevice::Create(int rate, std::shared_ptr<VRLDeviceManager> manager) {
    if (!manager || device == nullptr) return false;
    // Every opening of the process is serialised, the record's writes included,
    // so two threads creating through one facade never write it at once.
    NLock lock(ADEV_sync_mutex);
    // Written before the back-end's Create, so the callbacks are in place should it start calling
    // during the opening.
    writeCallbacks(manager);
    // A repeat call refreshes the manager but opens nothing, and succeeds only for the rate in
    // use: after opening at 48000, asking for 48000 gives true and 16000 gives false.
    if (created.load()) return rate == sampleRate;
    if (!device->impl->Create(device, rate)) return false;
    sampleRate = rate;
    created.exchange(true);
    return true;
}

// Opens by direction and device name through Create_2. It neither reads nor sets created, so a
// repeat call reaches the back-end again.
bool OXAudioDevice::Create(bool isInput, std::string deviceName, int rate, std::shared_ptr<VRLDeviceManager> manager) {
    if (!manager || device == nullptr) return false;
    {
        NLock lock(ADEV_sync_mutex);
        writeCallbacks(manager);
    }
    if (!device->impl->Create_2(device, rate, isInput, deviceName.c_str())) return false;
    sampleRate = rate;
    return true;
}

void OXAudioDevice::Start() {
    if (device != nullptr) device->impl->Start(device, this);
}

void OXAudioDevice::Stop() {
    if (device != nullptr) device->impl->Stop(device);
}

bool OXAudioDevice::isRunning() const { return device != nullptr && device->impl->isRunning(device); }

int32_t OXAudioDevice::getPlaybackDataMode() const { return device != nullptr ? device->playbackDataMode : 0; }

// Takes the mutex that guards the writes of the weak reference, and returns an owning pointer so
// the manager cannot vanish while the caller uses it.
std::shared_ptr<VRLDeviceManager> OXAudioDevice::manager() const {
    if (device == nullptr) return nullptr;
    NLock lock(ADEV_sync_mutex);
    return device->deviceManager.lock();
}

VRLDeviceId OXAudioDevice::getMicrophone() const {
    auto m = manager();
    return m ? m->getSelectedMicrophone() : VRLDeviceId{};
}

std::vector<VRLDeviceId> OXAudioDevice::getMicrophoneList() const {
    auto m = manager();
    return m ? m->getMicrophoneList() : std::vector<VRLDeviceId>{};
}

VRLDeviceId OXAudioDevice::getSpeaker() const {
    auto m = manager();
    return m ? m->getSelectedSpeaker() : VRLDeviceId{};
}

std::vector<VRLDeviceId> OXAudioDevice::getSpeakerList() const {
    auto m = manager();
    return m ? m->getSpeakerList() : std::vector<VRLDeviceId>{};
}

void OXAudioDevice::setMicrophone(const VRLDeviceId& microphone) {
    auto m = manager();
    if (!m) return;
    // Selected before the restart, so that a back-end asking the manager while it reopens sees the
    // new choice.
    m->selectMicrophoneDevice(microphone);
    VRL_LOGI("prepare restarting audiodevice by set microphone");
    // ReStart is optional in the table; without it only the selection changes. A non-null manager
    // implies a non-null device, so no further check is needed.
    if (device->impl->ReStart != nullptr) device->impl->ReStart(device, this);
}

void OXAudioDevice::setSpeaker(const VRLDeviceId& speaker) {
    auto m = manager();
    if (!m) return;
    // Same order as for the microphone: choose first, then restart if the table can.
    m->selectSpeakerDevice(speaker);
    VRL_LOGI("prepare restarting audiodevice by set speaker");
    if (device->impl->ReStart != nullptr) device->impl->ReStart(device, this);
}

int32_t OXAudioDevice::getMicrophoneVolume() const {
    // The volume getters are not given the record, so they cannot tell one facade from another on
    // the same table.
    return device != nullptr ? device->impl->getMicrophoneVolume() : 0;
}

int32_t OXAudioDevice::getSpeakerVolume() const { return device != nullptr ? device->impl->getSpeakerVolume() : 0; }

void OXAudioDevice::setMicrophoneVolume(int volume) {
    if (device != nullptr) device->impl->setMicrophoneVolume(device, volume);
}

void OXAudioDevice::setSpeakerVolume(int volume) {
    if (device != nullptr) device->impl->setSpeakerVolume(device, volume);
}

void OXAudioDevice::updateDeviceInfo() {
    if (device != nullptr) device->impl->updateDeviceInfo();
}

uint64_t OXAudioDevice::sendAudioPlaybackDataToDevice(OXAudioBuffer& buffer) {
    // Pushing playback data is optional for a back-end; 0 is returned when the table has no such
    // function.
    if (device == nullptr || device->impl->pushPlaybackData == nullptr) return 0;
    OXAudioBufferC c;
    // Initialised first because delayMs is not assigned below and keeps the value set here; the
    // caller's timestamp is not forwarded either.
    InitOXAudioBufferC(&c);
    c.timestampMs = 0;
    c.channels = buffer.channels;
    c.bytes = buffer.bytes;
    c.data = buffer.data;
    return device->impl->pushPlaybackData(device, c);
}
