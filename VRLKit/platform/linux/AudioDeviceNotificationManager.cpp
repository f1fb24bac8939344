#include "VRLKit/platform/linux/AudioDeviceNotificationManager.h"

#include <cwchar>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

AudioDeviceNotificationManager::AudioDeviceNotificationManager(AudioDeviceNotification& receiver,
                                                               std::shared_ptr<PulseAudioPort> port)
    : notification(receiver), port_(port ? std::move(port) : PulseAudioPort::shared()) {
    // What the default source uses now, before any event can compare with it.
    defaultSourcePortMoved();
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

bool AudioDeviceNotificationManager::readDefaultSource(SourcePort& out) {
    std::vector<PulseDeviceInfo> sources;
    if (!port_->defaultDeviceName(true, out.source) || !port_->listDevices(true, sources)) return false;
    for (const auto& d : sources) {
        if (d.name == out.source) {
            out.port = d.activePort;
            return true;
        }
    }
    return false;
}

bool AudioDeviceNotificationManager::defaultSourcePortMoved() {
    SourcePort now;
    if (!readDefaultSource(now)) return false;
    vrl::LockGuard lock(watchMutex_);
    const bool moved = watchedKnown_ && now.source == watched_.source && now.port != watched_.port;
    watched_ = std::move(now);
    watchedKnown_ = true;
    return moved;
}

void AudioDeviceNotificationManager::onEvent(PulseEvent event) {
    // The watched port is kept up to date while forwarding is off as well,
    // so that turning it on does not report a move that is long past.
    switch (event) {
        case PulseEvent::defaultInputChanged:
            defaultSourcePortMoved();  // another source: its port is the new reference
            onDefaultChanged(true);
            break;
        case PulseEvent::defaultOutputChanged: onDefaultChanged(false); break;
        case PulseEvent::inputListChanged: onDeviceChanged(L"input"); break;
        case PulseEvent::outputListChanged: onDeviceChanged(L"output"); break;
        case PulseEvent::inputChanged:
            if (defaultSourcePortMoved()) onDefaultChanged(true);
            break;
    }
}
