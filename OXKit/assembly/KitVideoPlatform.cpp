#include "OXKit/assembly/KitVideoPlatform.h"

#include "OXKit/assembly/DisplaySleepHold.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLKit/platform/linux/PowerManager.h"

VRLVideoEnginePlatform KitVideoPlatform::hooksFor(const std::shared_ptr<VRLVideoEngine>& engine) {
    VRLVideoEnginePlatform hooks;
    // The engine owns its share: the share goes, and is released, with it.
    const auto display = std::make_shared<DisplaySleepHold>();
    hooks.keepScreenOn = [display](bool on) { on ? display->hold() : display->release(); };
    hooks.highPerformance = [](bool on) { Corbalith::power_manager_setting_high_performance(on); };
    hooks.allowScreenSaver = [](bool allow) { Corbalith::change_screen_saver(allow); };
    // Weak: the check lives in the engine it asks about.
    hooks.hasFreeCamera = [weak = std::weak_ptr<VRLVideoEngine>(engine)] {
        const auto e = weak.lock();
        const auto devices = e ? std::dynamic_pointer_cast<VRLDeviceManagerImpl>(e->m_deviceManager.lock()) : nullptr;
        return devices != nullptr && devices->getFreeCamera() != nullptr;
    };
    return hooks;
}
