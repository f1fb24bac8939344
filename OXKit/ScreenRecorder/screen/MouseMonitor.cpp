/*
 * Keeps the process-wide monitor behind one mutex. The reference from Instance() is used only
 * under that lock, and callers get their own shared_ptr.
 */
#include "OXKit/ScreenRecorder/screen/MouseMonitor.h"

#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
vrl::Mutex g_mouse_monitor_mutex;
std::shared_ptr<MouseMonitor>& Instance() {
    static std::shared_ptr<MouseMonitor> instance;
    return instance;
}
}  // namespace

std::shared_ptr<MouseMonitor> MouseMonitor::Get() {
    vrl::LockGuard lock(g_mouse_monitor_mutex);
    // A null result is not remembered: the next call tries again.
    if (!Instance()) Instance() = CreateX11MouseMonitor();
    return Instance();
}

void MouseMonitor::SetForTesting(std::shared_ptr<MouseMonitor> monitor) {
    vrl::LockGuard lock(g_mouse_monitor_mutex);
    Instance() = std::move(monitor);
}
