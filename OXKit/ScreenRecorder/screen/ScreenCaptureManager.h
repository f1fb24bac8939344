#pragma once
// The process-wide registry that lets sessions share platform capturers: one
// for the display asked for last, one per captured window. A capturer lives
// while the registry or any session holds it. A kept capturer whose display
// server went away, or that captures another display than the one the
// process names now, is not handed out again: a new one replaces it.

#include <map>
#include <memory>

#include "OXKit/ScreenRecorder/screen/ScreenCaptureBase.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ScreenCaptureManager {
public:
    // Empty on failure.
    static std::shared_ptr<ScreenCaptureBase> Get(ScreenCaptureType type, std::shared_ptr<ScreenSource>& source);
    // Gives back what Get returned; always leaves `capturer` empty.
    static void Release(std::shared_ptr<ScreenCaptureBase>& capturer, std::shared_ptr<ScreenSource>& source);
    static ScreenCaptureType GetScreenCaptureType(ScreenCaptureType type, std::shared_ptr<ScreenSource>& source);

    // Registry contents, for tests.
    static bool HoldsWindowForTesting(long window);
    static std::shared_ptr<ScreenCaptureBase> ScreenCapturerForTesting();
    // Drops every registry entry (sessions keep what they hold).
    static void ResetForTesting();

private:
    static vrl::Mutex mutex_;
    static std::shared_ptr<ScreenCaptureBase> screen_capturer_ VRL_GUARDED_BY(mutex_);
    static long screen_source_id_ VRL_GUARDED_BY(mutex_);
    static std::map<long, std::shared_ptr<ScreenCaptureBase>> windows_capturer_ VRL_GUARDED_BY(mutex_);
};
