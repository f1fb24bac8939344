#pragma once
// The process-wide cached desktop configuration. It is refreshed on an
// explicit Flush and whenever the device monitor reports that the displays
// finished reconfiguring (type 3). Made on first use and never destroyed.

#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "OXKit/ScreenRecorder/screen/SystemMonitorPort.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class DesktopConfigurationMonitor {
public:
    static DesktopConfigurationMonitor* Instance();
    // Recomputes the cache.
    static void Flush();
    // Registers with the system monitor installed now, replacing an earlier
    // registration: for a monitor that appears after the first use.
    static void AttachSystemMonitor();

    DesktopConfiguration desktop_configuration();
    void OnDevicesChange(int type);

    DesktopConfigurationMonitor(const DesktopConfigurationMonitor&) = delete;
    DesktopConfigurationMonitor& operator=(const DesktopConfigurationMonitor&) = delete;

private:
    class DeviceObserver;

    DesktopConfigurationMonitor();
    ~DesktopConfigurationMonitor();
    bool InitializeMonitor();
    void UninitializeMonitor();
    void FlushInternal();

    vrl::Mutex mutex_;
    std::shared_ptr<DeviceObserver> observer_ VRL_GUARDED_BY(mutex_);
    DesktopConfiguration desktop_configuration_ VRL_GUARDED_BY(mutex_);
};
