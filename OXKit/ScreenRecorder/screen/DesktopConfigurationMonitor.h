#pragma once
// The process-wide cached desktop configuration. It is refreshed on an
// explicit Flush and whenever the system monitor reports that the displays
// finished reconfiguring, so the screen list follows a mode change even
// while nothing captures. Made on first use and never destroyed.

#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "VRLKit/DeviceUtil/SystemMonitor.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class DesktopConfigurationMonitor {
public:
    static DesktopConfigurationMonitor* Instance();
    // Recomputes the cache.
    static void Flush();

    DesktopConfiguration desktop_configuration();
    void OnDevicesChange(SystemMonitor::DeviceType type);

    DesktopConfigurationMonitor(const DesktopConfigurationMonitor&) = delete;
    DesktopConfigurationMonitor& operator=(const DesktopConfigurationMonitor&) = delete;

private:
    class DeviceObserver;

    DesktopConfigurationMonitor();
    ~DesktopConfigurationMonitor();
    void InitializeMonitor();
    void UninitializeMonitor();
    void FlushInternal();

    vrl::Mutex mutex_;
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> observer_ VRL_GUARDED_BY(mutex_);
    DesktopConfiguration desktop_configuration_ VRL_GUARDED_BY(mutex_);
};
