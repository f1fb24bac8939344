#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"

#include <atomic>
#include <mutex>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
std::atomic<SystemMonitorPort*> gSystemMonitor{nullptr};
std::atomic<DesktopConfigurationMonitor*> gInstance{nullptr};
std::mutex gInstanceMutex;
}  // namespace

SystemMonitorPort* SystemMonitorPort::getInstance() { return gSystemMonitor.load(); }
void SystemMonitorPort::setInstance(SystemMonitorPort* monitor) { gSystemMonitor.store(monitor); }

class DesktopConfigurationMonitor::DeviceObserver : public DevicesChangedObserver {
public:
    explicit DeviceObserver(DesktopConfigurationMonitor* monitor) : monitor_(monitor) {}
    void OnDevicesChange(int type) override {
        VRL_LOGI("device type: %d", type);
        monitor_->OnDevicesChange(type);
    }

private:
    DesktopConfigurationMonitor* monitor_;
};

DesktopConfigurationMonitor* DesktopConfigurationMonitor::Instance() {
    DesktopConfigurationMonitor* instance = gInstance.load(std::memory_order_acquire);
    if (instance) return instance;
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    instance = gInstance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new DesktopConfigurationMonitor();
        gInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

void DesktopConfigurationMonitor::Flush() { Instance()->FlushInternal(); }

void DesktopConfigurationMonitor::AttachSystemMonitor() {
    DesktopConfigurationMonitor* monitor = Instance();
    monitor->UninitializeMonitor();
    monitor->InitializeMonitor();
}

DesktopConfigurationMonitor::DesktopConfigurationMonitor() {
    InitializeMonitor();
    FlushInternal();
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

DesktopConfigurationMonitor::~DesktopConfigurationMonitor() {
    UninitializeMonitor();
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

bool DesktopConfigurationMonitor::InitializeMonitor() {
    vrl::LockGuard lock(mutex_);
    SystemMonitorPort* system = SystemMonitorPort::getInstance();
    if (!system) return false;
    observer_ = std::make_shared<DeviceObserver>(this);
    system->AddDevicesChangedObserver(observer_, SystemMonitorPort::kDisplays);
    return true;
}

void DesktopConfigurationMonitor::UninitializeMonitor() {
    vrl::LockGuard lock(mutex_);
    SystemMonitorPort* system = SystemMonitorPort::getInstance();
    if (system && observer_) system->RemoveDevicesChangedObserver(observer_);
    observer_.reset();
}

void DesktopConfigurationMonitor::FlushInternal() {
    // Built outside the lock: asking the window system can take a while and
    // readers only need the finished copy.
    DesktopConfiguration fresh = DesktopConfiguration::GetCurrent();
    vrl::LockGuard lock(mutex_);
    desktop_configuration_ = std::move(fresh);
}

DesktopConfiguration DesktopConfigurationMonitor::desktop_configuration() {
    vrl::LockGuard lock(mutex_);
    return desktop_configuration_;
}

void DesktopConfigurationMonitor::OnDevicesChange(int type) {
    if (type != SystemMonitorPort::kDisplays) return;
    FlushInternal();
}
