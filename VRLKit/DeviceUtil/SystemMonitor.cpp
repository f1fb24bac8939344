#include "VRLKit/DeviceUtil/SystemMonitor.h"

#include <cstdlib>

#include "VRLKit/DeviceUtil/SystemMonitorLinux.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// The process's monitor. Immortal, so a thread that still tells or registers
// an observer during exit never meets a destroyed object; only its watching
// ends at exit.
struct ProcessMonitor {
    vrl::Mutex mutex;
    std::shared_ptr<SystemMonitor> instance VRL_GUARDED_BY(mutex);
};

ProcessMonitor& processMonitor() {
    static auto* process = new ProcessMonitor;
    return *process;
}

// Joins the sources' threads before the process ends: a source whose server
// went away (the X server of a session that ended) has ended its thread by
// then and is joined here; a live one is woken and joined.
void stopWatchingAtExit() {
    std::shared_ptr<SystemMonitor> monitor;
    {
        vrl::LockGuard lock(processMonitor().mutex);
        monitor = processMonitor().instance;
    }
    if (monitor) monitor->stopWatching();
}

}  // namespace

std::shared_ptr<SystemMonitor> SystemMonitor::getInstance() {
    ProcessMonitor& process = processMonitor();
    vrl::LockGuard lock(process.mutex);
    if (!process.instance) {
        process.instance = std::shared_ptr<SystemMonitor>(SystemMonitorLinux::withSystemSources());
        std::atexit(&stopWatchingAtExit);
    }
    return process.instance;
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
