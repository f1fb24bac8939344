#pragma once
// The two process-wide fan-outs of device changes: the audio monitor listens
// once to the sound server, the video monitor once to the system monitor,
// and each repeats every event to the notifications registered with it (the
// device managers), in registration order, holding its lock (a notification
// must not register or unregister from its callback).

#include <memory>
#include <vector>

#include "VRLKit/DeviceUtil/VideoDeviceNotification.h"
#include "VRLKit/platform/linux/AudioDeviceNotificationManager.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class AudioEventMonitor : public AudioDeviceNotification {
public:
    // A null port means the shared one.
    explicit AudioEventMonitor(std::shared_ptr<PulseAudioPort> port = nullptr);
    ~AudioEventMonitor() override;
    static AudioEventMonitor* getInstance();

    void registerNotify(AudioDeviceNotification* notification);
    void unregistNotify(AudioDeviceNotification* notification);

    void onDefaultInputChange() override;
    void onDefaultOutputChange() override;
    void onAudioInputChanged() override;
    void onAudioOutputChanged() override;

private:
    template <typename Fn>
    void fanOut(Fn fn);

    vrl::RecursiveMutex mutex_;
    std::vector<AudioDeviceNotification*> notifications VRL_GUARDED_BY(mutex_);
    // Last: it starts calling this object as soon as it is made.
    std::unique_ptr<AudioDeviceNotificationManager> manager_;
};

class VideoEventMonitor : public VideoDeviceNotification {
public:
    VideoEventMonitor();
    ~VideoEventMonitor() override;
    static VideoEventMonitor* getInstance();

    void registerNotify(VideoDeviceNotification* notification);
    void unregistNotify(VideoDeviceNotification* notification);
    void onCameraChanged() override;
    // A camera change no hot-plug announced (the capture opened a camera).
    void virtualCameraChanged();

private:
    vrl::RecursiveMutex mutex_;
    std::vector<VideoDeviceNotification*> notifications VRL_GUARDED_BY(mutex_);
    std::unique_ptr<VideoDeviceNotificationManager> manager_;
};
