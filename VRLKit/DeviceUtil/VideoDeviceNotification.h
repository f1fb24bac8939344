#pragma once
// A camera-changed receiver fed by the system monitor's video events, and
// the adapter that registers one with the monitor for an owner.

#include <memory>

#include "VRLKit/DeviceUtil/SystemMonitor.h"

class VideoDeviceNotification : public SystemMonitor::DevicesChangedObserver {
public:
    // Video events become onCameraChanged; others are ignored.
    void OnDevicesChange(SystemMonitor::DeviceType type) override;
    ~VideoDeviceNotification() override = default;
    virtual void onCameraChanged() = 0;
};

class VideoDeviceNotificationDelegate : public VideoDeviceNotification {
public:
    explicit VideoDeviceNotificationDelegate(VideoDeviceNotification* owner) : owner_(owner) {}
    void onCameraChanged() override { owner_->onCameraChanged(); }

private:
    VideoDeviceNotification* owner_;
};

class VideoDeviceNotificationManager {
public:
    explicit VideoDeviceNotificationManager(VideoDeviceNotification* owner);
    ~VideoDeviceNotificationManager();
    void registerNotification();
    void stopNotify();

private:
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> delegate_;
};
