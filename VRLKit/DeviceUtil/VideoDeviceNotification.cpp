/*
 * Passes only video device changes on as camera changes, and registers a shared forwarding
 * delegate with the system monitor, doing nothing when there is no monitor instance; the delegate
 * holds its owner by raw pointer, so the owner must outlive the registration.
 */
#include "VRLKit/DeviceUtil/VideoDeviceNotification.h"

void VideoDeviceNotification::OnDevicesChange(SystemMonitor::DeviceType type) {
    if (type == SystemMonitor::video) onCameraChanged();
}

VideoDeviceNotificationManager::VideoDeviceNotificationManager(VideoDeviceNotification* owner)
    : delegate_(std::make_shared<VideoDeviceNotificationDelegate>(owner)) {}

VideoDeviceNotificationManager::~VideoDeviceNotificationManager() {
    // The owner goes with this manager: the monitor must not call it after.
    stopNotify();
}

void VideoDeviceNotificationManager::registerNotification() {
    if (auto m = SystemMonitor::getInstance()) m->AddDevicesChangedObserver(delegate_, SystemMonitor::video);
}

void VideoDeviceNotificationManager::stopNotify() {
    if (auto m = SystemMonitor::getInstance()) m->RemoveDevicesChangedObserver(delegate_);
}
