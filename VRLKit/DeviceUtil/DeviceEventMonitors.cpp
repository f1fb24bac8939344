/*
 * Relays device changes from one notification manager to a list of receivers, once for audio and
 * once for video. Each constructor makes its manager before registering it, and each destructor
 * ends the manager while the list and lock still exist. The lists hold plain pointers, so a
 * receiver must unregister before it is destroyed. Events and list edits share a lock: when
 * unregistering returns on another thread, no callback started by the monitor is still running in
 * that receiver.
 */
#include "VRLKit/DeviceUtil/DeviceEventMonitors.h"

#include <algorithm>

AudioEventMonitor::AudioEventMonitor(std::shared_ptr<PulseAudioPort> port)
    : manager_(std::make_unique<AudioDeviceNotificationManager>(*this, std::move(port))) {
    manager_->registerNotification();
}

AudioEventMonitor::~AudioEventMonitor() {
    // Waits for a change being told, before the list goes.
    manager_.reset();
}

AudioEventMonitor* AudioEventMonitor::getInstance() {
    // Allocated once and not deleted, so no destructor runs at process exit while events may still
    // arrive.
    static AudioEventMonitor* instance = new AudioEventMonitor();
    return instance;
}

void AudioEventMonitor::registerNotify(AudioDeviceNotification* n) {
    vrl::RecursiveLockGuard lock(mutex_);
    // Duplicates are kept: a receiver added twice is told twice and must be removed twice.
    notifications.push_back(n);
}

void AudioEventMonitor::unregistNotify(AudioDeviceNotification* n) {
    vrl::RecursiveLockGuard lock(mutex_);
    auto it = std::find(notifications.begin(), notifications.end(), n);
    if (it != notifications.end()) notifications.erase(it);
}

template <typename Fn>
void AudioEventMonitor::fanOut(Fn fn) {
    vrl::RecursiveLockGuard lock(mutex_);
    // The loop walks the live vector. The lock is recursive, so it would not stop a callback from
    // editing the list and invalidating the iterator.
    for (auto* n : notifications) fn(*n);
}

void AudioEventMonitor::onDefaultInputChange() {
    fanOut([](AudioDeviceNotification& n) { n.onDefaultInputChange(); });
}
void AudioEventMonitor::onDefaultOutputChange() {
    fanOut([](AudioDeviceNotification& n) { n.onDefaultOutputChange(); });
}
void AudioEventMonitor::onAudioInputChanged() {
    fanOut([](AudioDeviceNotification& n) { n.onAudioInputChanged(); });
}
void AudioEventMonitor::onAudioOutputChanged() {
    fanOut([](AudioDeviceNotification& n) { n.onAudioOutputChanged(); });
}

VideoEventMonitor::VideoEventMonitor() : manager_(std::make_unique<VideoDeviceNotificationManager>(this)) {
    manager_->registerNotification();
}

VideoEventMonitor::~VideoEventMonitor() { manager_.reset(); }

VideoEventMonitor* VideoEventMonitor::getInstance() {
    static VideoEventMonitor* instance = new VideoEventMonitor();
    return instance;
}

void VideoEventMonitor::registerNotify(VideoDeviceNotification* n) {
    vrl::RecursiveLockGuard lock(mutex_);
    notifications.push_back(n);
}

void VideoEventMonitor::unregistNotify(VideoDeviceNotification* n) {
    vrl::RecursiveLockGuard lock(mutex_);
    auto it = std::find(notifications.begin(), notifications.end(), n);
    if (it != notifications.end()) notifications.erase(it);
}

void VideoEventMonitor::onCameraChanged() {
    vrl::RecursiveLockGuard lock(mutex_);
    for (auto* n : notifications) n->onCameraChanged();
}

void VideoEventMonitor::virtualCameraChanged() { onCameraChanged(); }
