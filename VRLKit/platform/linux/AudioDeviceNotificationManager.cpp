#include "VRLKit/platform/linux/AudioDeviceNotificationManager.h"

#include <cwchar>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

AudioDeviceNotificationManager::AudioDeviceNotificationManager(AudioDeviceNotification& receiver,
                                                               std::shared_ptr<PulseAudioPort> port)
    : notification(receiver), port_(port ? std::move(port) : PulseAudioPort::shared()) {
    token_ = port_->subscribe([this](PulseEvent e) { onEvent(e); });
}

AudioDeviceNotificationManager::~AudioDeviceNotificationManager() {
    enabled.store(false);
    // Returns only once no event handler of ours runs.
    port_->unsubscribe(token_);
}

void AudioDeviceNotificationManager::registerNotification() { enabled.store(true); }
void AudioDeviceNotificationManager::stopNotify() { enabled.store(false); }

void AudioDeviceNotificationManager::onDefaultChanged(bool isInput) {
    if (!enabled.load()) return;
    if (isInput) {
        notification.onDefaultInputChange();
    } else {
        notification.onDefaultOutputChange();
    }
}

void AudioDeviceNotificationManager::onDeviceChanged(const wchar_t* kind) {
    if (!enabled.load() || kind == nullptr) return;
    if (std::wcscmp(kind, L"output") == 0) {
        VRL_LOGI("out changed");
        notification.onAudioOutputChanged();
    } else if (std::wcscmp(kind, L"input") == 0) {
        VRL_LOGI("in changed");
        notification.onAudioInputChanged();
    }
}

void AudioDeviceNotificationManager::onEvent(PulseEvent event) {
    switch (event) {
        case PulseEvent::defaultInputChanged: onDefaultChanged(true); break;
        case PulseEvent::defaultOutputChanged: onDefaultChanged(false); break;
        case PulseEvent::inputListChanged: onDeviceChanged(L"input"); break;
        case PulseEvent::outputListChanged: onDeviceChanged(L"output"); break;
    }
}
