#pragma once
// Turns the sound server's change events into calls on one receiver while
// enabled. It listens from construction; registerNotification starts and
// stopNotify stops the forwarding. Destruction waits for a call that is
// under way, so the receiver may be destroyed right after the manager.
// The server tells a source's port switch (internal microphone to line
// input) only as a change of that source, so the manager keeps the default
// source's active port and reports a move of it as a default-input change.

#include <atomic>
#include <memory>
#include <string>

#include "VRLKit/platform/linux/AudioDeviceNotification.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Utils/VRLMutex.h"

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
    struct SourcePort {
        std::string source, port;
    };

    void onEvent(PulseEvent event);
    // Reads the default source and its port again and keeps them; true when
    // it is the source seen last and its port moved. An unanswered read
    // keeps what was seen.
    bool defaultSourcePortMoved() VRL_EXCLUDES(watchMutex_);
    bool readDefaultSource(SourcePort& out);

    AudioDeviceNotification& notification;
    std::shared_ptr<PulseAudioPort> port_;
    vrl::Mutex watchMutex_;
    SourcePort watched_ VRL_GUARDED_BY(watchMutex_);
    bool watchedKnown_ VRL_GUARDED_BY(watchMutex_) = false;
    std::atomic<bool> enabled{false};
    int token_ = 0;
};
