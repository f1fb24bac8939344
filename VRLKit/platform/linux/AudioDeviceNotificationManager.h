#pragma once
// Turns the sound server's change events into calls on one receiver while
// enabled. It listens from construction; registerNotification starts and
// stopNotify stops the forwarding. Destruction waits for a call that is
// under way, so the receiver may be destroyed right after the manager.

#include <atomic>
#include <memory>

#include "VRLKit/platform/linux/AudioDeviceNotification.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"

class AudioDeviceNotificationManager {
public:
    // `receiver` must outlive the manager. A null port means the shared one.
    explicit AudioDeviceNotificationManager(AudioDeviceNotification& receiver,
                                            std::shared_ptr<PulseAudioPort> port = nullptr);
    ~AudioDeviceNotificationManager();
    AudioDeviceNotificationManager(const AudioDeviceNotificationManager&) = delete;
    AudioDeviceNotificationManager& operator=(const AudioDeviceNotificationManager&) = delete;

    void registerNotification();
    void stopNotify();

    // While enabled: the receiver's default-change call of that direction.
    void onDefaultChanged(bool isInput);
    // While enabled: L"input" or L"output" reach the list-change calls;
    // any other text does nothing.
    void onDeviceChanged(const wchar_t* kind);

private:
    void onEvent(PulseEvent event);

    AudioDeviceNotification& notification;
    std::shared_ptr<PulseAudioPort> port_;
    std::atomic<bool> enabled{false};
    int token_ = 0;
};
