#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"

#include <mutex>

namespace {
std::mutex& PlatformMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<DesktopPlatform>& Installed() {
    static std::shared_ptr<DesktopPlatform> p;
    return p;
}
}  // namespace

std::shared_ptr<DesktopPlatform> DesktopPlatform::Get() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    if (!Installed()) Installed() = CreateX11DesktopPlatform();
    return Installed();
}

void DesktopPlatform::Set(std::shared_ptr<DesktopPlatform> platform) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Installed() = std::move(platform);
}
