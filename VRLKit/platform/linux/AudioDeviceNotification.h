#pragma once
// Receiver of audio device changes. Calls come on the sound-server event
// thread; a receiver must accept them from any thread.

class AudioDeviceNotification {
public:
    // The system default input device changed.
    virtual void onDefaultInputChange() = 0;
    // The system default output device changed.
    virtual void onDefaultOutputChange() = 0;
    // The set of input (output) devices changed.
    virtual void onAudioInputChanged() = 0;
    virtual void onAudioOutputChanged() = 0;
    virtual ~AudioDeviceNotification() = default;
};
