#include "VRLKit/DeviceUtil/SystemMonitor.h"

#include <mutex>

#include "VRLKit/DeviceUtil/SystemMonitorLinux.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<SystemMonitor> SystemMonitor::getInstance() {
    // Never destroyed: its sources watch the X server and udev on threads of
    // their own, and at exit the X server may already be gone (closing a
    // dead connection can block in Xlib or end the process). The process's
    // end reclaims both connections.
    static auto* m = new std::mutex;
    static auto* instance = new std::shared_ptr<SystemMonitor>;
    std::lock_guard<std::mutex> lock(*m);
    if (!*instance) *instance = std::shared_ptr<SystemMonitor>(SystemMonitorLinux::withSystemSources());
    return *instance;
}

SystemMonitorLinux* SystemMonitor::Create() { return SystemMonitorLinux::withSystemSources(); }

void SystemMonitor::AddDevicesChangedObserver(std::shared_ptr<DevicesChangedObserver>& observer, ObserverType type) {
    VRL_LOGI("this: %p, observer: %p, observer type: %d", static_cast<void*>(this), static_cast<void*>(observer.get()),
             type);
    vrl::LockGuard lock(mutex_);
    observers.insert(observer);
}

void SystemMonitor::RemoveDevicesChangedObserver(std::shared_ptr<DevicesChangedObserver>& observer) {
    VRL_LOGI("this: %p, observer: %p", static_cast<void*>(this), static_cast<void*>(observer.get()));
    vrl::LockGuard lock(mutex_);
    observers.erase(observer);
}

void SystemMonitor::ProcessDevicesChanged(DeviceType type) { NotifyDevicesChanged(type); }

void SystemMonitor::NotifyDevicesChanged(DeviceType type) {
    vrl::LockGuard lock(mutex_);
    for (const auto& weak : observers) {
        const auto observer = weak.lock();
        if (!observer) continue;
        VRL_LOGI("this: %p, device type: %d, observer: %p", static_cast<void*>(this), type,
                 static_cast<void*>(observer.get()));
        const int64_t begin = vrl::KitClock::steadyMs();
        observer->OnDevicesChange(type);
        VRL_LOGI("this: %p, device type: %d, observer: %p", static_cast<void*>(this), type,
                 static_cast<void*>(observer.get()));
        const long long took = static_cast<long long>(vrl::KitClock::steadyMs() - begin);
        VRL_LOG(took < kSlowObserverMs ? VRL_LOG_INFO : VRL_LOG_ERROR,
                "this: %p, device type: %d, observer: %p, process time: %lld", static_cast<void*>(this), type,
                static_cast<void*>(observer.get()), took);
    }
}
