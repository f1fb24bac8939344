/*
 * Passes device-change callbacks on to the owning audio device for as long as it exists. The
 * manager may hold this object longer than the owner lives, so the owner calls clearOwner before
 * it goes.
 */
#include "VRLExternal/webrtc/OXADMDevice.h"

// fn runs with m_ held, so clearOwner waits for a callback in progress and none reaches the owner
// afterwards.
template <class Fn>
void ADMDeviceNotify::withOwner(Fn fn) {
    std::lock_guard<std::mutex> l(m_);
    if (owner_ != nullptr) fn(*owner_);
}

void ADMDeviceNotify::onDefaultInputChange() {
    withOwner([](OXADMDevice& o) { o.onDefaultInputChange(); });
}
void ADMDeviceNotify::onDefaultOutputChange() {
    withOwner([](OXADMDevice& o) { o.onDefaultOutputChange(); });
}
void ADMDeviceNotify::onAudioInputChanged() {
    withOwner([](OXADMDevice& o) { o.onAudioInputChanged(); });
}
void ADMDeviceNotify::onAudioOutputChanged() {
    withOwner([](OXADMDevice& o) { o.onAudioOutputChanged(); });
}

void ADMDeviceNotify::clearOwner() {
    std::lock_guard<std::mutex> l(m_);
    owner_ = nullptr;
}

void ADMDeviceNotify::registerNotification(const std::shared_ptr<VRLDeviceManager>& manager) {
    if (manager) manager->addDelegate(shared_from_this());
}

void ADMDeviceNotify::stopNotify(const std::shared_ptr<VRLDeviceManager>& manager) {
    if (manager) manager->removeDelegate(shared_from_this());
}
