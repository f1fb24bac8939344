#pragma once
// The device monitor's notices as capture needs them: observers registered
// for a device type hear OnDevicesChange(type) (1 audio devices, 2 cameras,
// 3 displays finished reconfiguring). Device management installs the real
// monitor; until then there is none and the configuration changes only on
// an explicit Flush.

#include <memory>

class DevicesChangedObserver {
public:
    virtual ~DevicesChangedObserver() = default;
    virtual void OnDevicesChange(int type) = 0;
};

class SystemMonitorPort {
public:
    static constexpr int kDisplays = 3;

    virtual ~SystemMonitorPort() = default;
    virtual void AddDevicesChangedObserver(std::shared_ptr<DevicesChangedObserver> observer, int type) = 0;
    virtual void RemoveDevicesChangedObserver(const std::shared_ptr<DevicesChangedObserver>& observer) = 0;

    // The installed monitor, or null.
    static SystemMonitorPort* getInstance();
    // Installs the process-wide monitor (it must outlive its use).
    static void setInstance(SystemMonitorPort* monitor);
};
