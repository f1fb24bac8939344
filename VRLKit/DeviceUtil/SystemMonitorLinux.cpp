/*
 * Starts a set of device event sources and turns what they report into ProcessDevicesChanged calls
 * on the base monitor. Audio and video events go straight through, while display events first pass
 * a set of displays still being reconfigured. The sources start in the constructor and are stopped
 * by stopWatching, which the destructor also calls.
 */
#include "VRLKit/DeviceUtil/SystemMonitorLinux.h"

#include "VRLKit/platform/linux/UdevDeviceSource.h"
#include "VRLKit/platform/linux/XRandrDisplaySource.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

SystemMonitorLinux::SystemMonitorLinux(std::vector<std::unique_ptr<DeviceEventSource>> sources) {
    vrl::LockGuard lock(sourcesMutex_);
    sources_ = std::move(sources);
    // The callback holds a plain this pointer, so the sources must be stopped before this object's
    // members go away.
    for (auto& s : sources_) s->start([this](const DeviceEvent& e) { onSourceEvent(e); });
}

// No callback runs once every source has stopped.
SystemMonitorLinux::~SystemMonitorLinux() { stopWatching(); }

// A callback never takes this lock, so a source's stop waits for it safely.
void SystemMonitorLinux::stopWatching() {
    vrl::LockGuard lock(sourcesMutex_);
    for (auto& s : sources_) s->stop();
}

SystemMonitorLinux* SystemMonitorLinux::withSystemSources() {
    std::vector<std::unique_ptr<DeviceEventSource>> sources;
    sources.push_back(std::make_unique<UdevDeviceSource>());
    sources.push_back(std::make_unique<XRandrDisplaySource>());
    return new SystemMonitorLinux(std::move(sources));
}

void SystemMonitorLinux::onSourceEvent(const DeviceEvent& event) {
    switch (event.kind) {
        case DeviceEventKind::audio:
            VRL_LOGI("onDeviceChanged - audio");
            ProcessDevicesChanged(audio);
            break;
        case DeviceEventKind::video:
            VRL_LOGI("onDeviceChanged - video");
            ProcessDevicesChanged(video);
            break;
        case DeviceEventKind::display: DisplaysReconfigured(event.display, event.flags); break;
    }
}

void SystemMonitorLinux::DisplaysReconfigured(uint32_t display, uint32_t flags) {
    vrl::LockGuard lock(displayMutex_);
    VRL_LOGI("DisplaysReconfigured - this: %p, display: %d, flags: %x", static_cast<void*>(this),
             static_cast<int>(display), flags);
    if (flags & kBeginConfigurationFlag) {
        pendingDisplays.insert(display);
        return;
    }
    // With begin 1, begin 2, end 1 the set still holds 2 and nothing is told; end 2 empties it and
    // tells once. Erasing a display that never began is harmless.
    pendingDisplays.erase(display);
    if (pendingDisplays.empty()) ProcessDevicesChanged(SystemMonitor::display);
}
