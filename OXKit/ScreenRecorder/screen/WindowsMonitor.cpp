/*
 * Keeps the process-wide monitor behind one global lock and passes events to weakly held observers
 * behind a lock of each instance. Adding, removing and counting first drop expired entries, while
 * ProcessEvent merely skips them and then hands the event to Record with the wall-clock time in
 * milliseconds.
 */
#include "OXKit/ScreenRecorder/screen/WindowsMonitor.h"

#include <iterator>

#include "VRLSdwan/Utils/KitClock.h"

namespace {
vrl::Mutex g_windows_monitor_mutex;
std::shared_ptr<WindowsMonitor>& Instance() {
    static std::shared_ptr<WindowsMonitor> instance;
    return instance;
}
}  // namespace

void WindowsMonitor::PruneLocked() {
    for (auto it = observers_.begin(); it != observers_.end();)
        it = it->second.expired() ? observers_.erase(it) : std::next(it);
}

std::shared_ptr<WindowsMonitor> WindowsMonitor::Get() {
    vrl::LockGuard lock(g_windows_monitor_mutex);
    if (!Instance()) Instance() = CreateX11WindowsMonitor();
    return Instance();
}

void WindowsMonitor::SetForTesting(std::shared_ptr<WindowsMonitor> monitor) {
    vrl::LockGuard lock(g_windows_monitor_mutex);
    Instance() = std::move(monitor);
}

void WindowsMonitor::AddObserver(const std::weak_ptr<Observer>& observer) {
    const auto live = observer.lock();
    if (!live) return;
    vrl::LockGuard lock(mutex_);
    PruneLocked();
    // An address already in the map keeps its entry, so adding an observer twice has no effect.
    observers_.emplace(live.get(), observer);
}

void WindowsMonitor::RemoveObserver(const std::weak_ptr<Observer>& observer) {
    const auto live = observer.lock();
    if (!live) return;
    vrl::LockGuard lock(mutex_);
    PruneLocked();
    observers_.erase(live.get());
}

size_t WindowsMonitor::ObserverCountForTesting() {
    vrl::LockGuard lock(mutex_);
    PruneLocked();
    return observers_.size();
}

void WindowsMonitor::ProcessEvent(int type, long window) {
    vrl::LockGuard lock(mutex_);
    // Locking the weak pointer keeps the observer alive until its OnEvent returns.
    for (const auto& entry : observers_)
        if (auto observer = entry.second.lock()) observer->OnEvent(type, window);
    Record(static_cast<uint32_t>(type), window, static_cast<uint64_t>(vrl::KitClock::wallMs()));
}
