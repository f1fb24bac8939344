/*
 * Holds the one process-wide platform behind a mutex and creates the X11 one when Get finds none
 * installed.
 */
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"

#include "VRLSdwan/Utils/VRLMutex.h"

namespace {
struct InstalledPlatform {
    vrl::Mutex mutex;
    std::shared_ptr<DesktopPlatform> platform VRL_GUARDED_BY(mutex);
};
InstalledPlatform& Installed() {
    static InstalledPlatform installed;
    return installed;
}
}  // namespace

std::shared_ptr<DesktopPlatform> DesktopPlatform::Get() {
    InstalledPlatform& installed = Installed();
    vrl::LockGuard lock(installed.mutex);
    if (!installed.platform) installed.platform = CreateX11DesktopPlatform();
    return installed.platform;
}

// Callers that already hold the old platform keep it alive through their shared pointer; only
// later Get calls see the change.
void DesktopPlatform::Set(std::shared_ptr<DesktopPlatform> platform) {
    InstalledPlatform& installed = Installed();
    vrl::LockGuard lock(installed.mutex);
    installed.platform = std::move(platform);
}
