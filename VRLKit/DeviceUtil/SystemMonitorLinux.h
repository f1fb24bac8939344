#pragma once
// The system monitor fed by this platform's sources: udev hot-plug events
// (cameras as video, sound cards as audio) and display reconfigurations.
// A reconfiguration is told once, after the last display that began one has
// ended; a source without a "begin" makes every event an end.

#include <memory>
#include <set>
#include <vector>

#include "VRLKit/DeviceUtil/SystemMonitor.h"
#include "VRLKit/platform/linux/DeviceEventSource.h"

class SystemMonitorLinux : public SystemMonitor {
public:
    explicit SystemMonitorLinux(std::vector<std::unique_ptr<DeviceEventSource>> sources);
    ~SystemMonitorLinux() override;

    // Stops every source (each joins its thread); once is enough.
    void stopWatching() override;

    // udev and XRandR on $DISPLAY; a missing one is simply not watched.
    static SystemMonitorLinux* withSystemSources();

    void DisplaysReconfigured(uint32_t display, uint32_t flags);
    void onSourceEvent(const DeviceEvent& event);

private:
    static constexpr uint32_t kBeginConfigurationFlag = 1;

    vrl::Mutex sourcesMutex_;
    std::vector<std::unique_ptr<DeviceEventSource>> sources_ VRL_GUARDED_BY(sourcesMutex_);
    vrl::Mutex displayMutex_;
    std::set<uint32_t> pendingDisplays VRL_GUARDED_BY(displayMutex_);
};
