/*
 * Both factories hand the request to the current DesktopPlatform and return null when there is
 * none, so the caller must check before calling Start.
 */
#include "OXKit/ScreenRecorder/screen/DesktopCapturer.h"

#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"

std::unique_ptr<DesktopCapturer> DesktopCapturer::CreateScreenCapturer(const DesktopCaptureOptions&) {
    auto platform = DesktopPlatform::Get();
    return platform ? platform->CreateScreenCapturer() : nullptr;
}

std::unique_ptr<DesktopCapturer> DesktopCapturer::CreateWindowCapturer(const DesktopCaptureOptions&) {
    auto platform = DesktopPlatform::Get();
    return platform ? platform->CreateWindowCapturer() : nullptr;
}
