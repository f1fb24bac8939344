#pragma once
// Keeps the display awake through the session bus's screen saver
// (org.freedesktop.ScreenSaver Inhibit/UnInhibit). One inhibition for the
// process: holding it again is a no-op, releasing gives it back. The bus
// connection stays open while it is held, since the service drops the
// inhibitions of a client that leaves.

#include <cstdint>
#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"

struct DBusConnection;

class ScreenSaverInhibitor {
public:
    static ScreenSaverInhibitor& shared();

    ~ScreenSaverInhibitor();
    // True when the display is kept awake (also when it already was). No
    // session bus, or no screen saver on it: one log line and false.
    bool hold(const std::string& application, const std::string& reason);
    // True when nothing is held afterwards.
    bool release();
    bool held();

private:
    void closeLocked() VRL_REQUIRES(mutex_);

    vrl::Mutex mutex_;
    DBusConnection* connection_ VRL_GUARDED_BY(mutex_) = nullptr;
    uint32_t cookie_ VRL_GUARDED_BY(mutex_) = 0;
    bool held_ VRL_GUARDED_BY(mutex_) = false;
};
