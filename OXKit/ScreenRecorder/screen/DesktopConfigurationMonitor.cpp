#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"

#include <atomic>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
std::atomic<DesktopConfigurationMonitor*> gInstance{nullptr};
// Serialises the making of the instance; gInstance itself is atomic, so a
// made instance is found without it.
vrl::Mutex gInstanceMutex;
}  // namespace

class DesktopConfigurationMonitor::DeviceObserver : public SystemMonitor::DevicesChangedObserver {
public:
    explicit DeviceObserver(DesktopConfigurationMonitor* monitor) : monitor_(monitor) {}
    void OnDevicesChange(SystemMonitor::DeviceType type) override {
        VRL_LOGI("device type: %d", static_cast<int>(type));
        monitor_->OnDevicesChange(type);
    }

private:
    DesktopConfigurationMonitor* monitor_;
};

DesktopConfigurationMonitor* DesktopConfigurationMonitor::Instance() VRL_EXCLUDES(gInstanceMutex) {
    DesktopConfigurationMonitor* instance = gInstance.load(std::memory_order_acquire);
    if (instance) return instance;
    vrl::LockGuard lock(gInstanceMutex);
    instance = gInstance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new DesktopConfigurationMonitor();
        gInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

void DesktopConfigurationMonitor::Flush() { Instance()->FlushInternal(); }

DesktopConfigurationMonitor::DesktopConfigurationMonitor() {
    InitializeMonitor();
    FlushInternal();
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

DesktopConfigurationMonitor::~DesktopConfigurationMonitor() {
    UninitializeMonitor();
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

// The system monitor tells its observers with its own lock held, and a
// notice flushes under ours: its lock is never taken while ours is held.
void DesktopConfigurationMonitor::InitializeMonitor() {
    const std::shared_ptr<SystemMonitor> system = SystemMonitor::getInstance();
    if (!system) return;
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> observer = std::make_shared<DeviceObserver>(this);
    {
        vrl::LockGuard lock(mutex_);
        observer_ = observer;
    }
    system->AddDevicesChangedObserver(observer, SystemMonitor::display);
}

void DesktopConfigurationMonitor::UninitializeMonitor() {
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> observer;
    {
        vrl::LockGuard lock(mutex_);
        observer.swap(observer_);
    }
    const std::shared_ptr<SystemMonitor> system = SystemMonitor::getInstance();
    if (system && observer) system->RemoveDevicesChangedObserver(observer);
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

void DesktopConfigurationMonitor::OnDevicesChange(SystemMonitor::DeviceType type) {
    if (type != SystemMonitor::display) return;
    FlushInternal();
}
