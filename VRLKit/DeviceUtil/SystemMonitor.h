#pragma once
// The process-wide registry of observers of hardware changes: cameras and
// sound cards plugged or unplugged, displays reconfigured. Observers are held
// weakly and every one hears every event, in the registry's order, on the
// thread that reports the change, with the registry's lock held (an observer
// must not add or remove observers from its callback).

#include <cstdint>
#include <memory>
#include <set>

#include "VRLSdwan/Utils/VRLMutex.h"

class SystemMonitorLinux;

class SystemMonitor : public std::enable_shared_from_this<SystemMonitor> {
public:
    enum DeviceType { audio = 1, video = 2, display = 3 };
    using ObserverType = int;

    class DevicesChangedObserver {
    public:
        virtual void OnDevicesChange(DeviceType type) = 0;
        virtual ~DevicesChangedObserver() = default;
    };

    virtual ~SystemMonitor() = default;
    // Ends the watching of the hardware: the sources' threads are joined and
    // nothing more is told by them (observers can still be told by hand).
    // The process's monitor does it at exit.
    virtual void stopWatching() {}

    // The process's monitor over udev and XRandR, made on first use. The
    // object lives as long as the process; its watching ends at exit.
    static std::shared_ptr<SystemMonitor> getInstance();
    static SystemMonitorLinux* Create();

    void AddDevicesChangedObserver(std::shared_ptr<DevicesChangedObserver>& observer, ObserverType type);
    void RemoveDevicesChangedObserver(std::shared_ptr<DevicesChangedObserver>& observer);
    void ProcessDevicesChanged(DeviceType type);
    void NotifyDevicesChanged(DeviceType type);

private:
    static constexpr int64_t kSlowObserverMs = 300;

    vrl::Mutex mutex_;
    // Ordered by owner, which stays put when an observer dies (ordering by
    // the locked address would move an entry's key while it sits in the set).
    std::set<std::weak_ptr<DevicesChangedObserver>, std::owner_less<std::weak_ptr<DevicesChangedObserver>>> observers
        VRL_GUARDED_BY(mutex_);
};
