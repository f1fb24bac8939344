#pragma once
// Scriptable stand-ins for the two process-wide input monitors: tests set
// the recorded event directly and count starts and stops. Installed for the
// scope of a test, the platform's come back afterwards.

#include <memory>

#include "OXKit/ScreenRecorder/screen/MouseMonitor.h"
#include "OXKit/ScreenRecorder/screen/WindowsMonitor.h"

namespace vrltest {

template <typename Base>
class ScriptedMonitor : public Base {
public:
    bool Start() override {
        ++starts;
        this->started_.store(true);
        return true;
    }
    void Stop() override {
        ++stops;
        this->started_.store(false);
    }
    void Inject(uint32_t type, long window, uint64_t timestamp) { this->Record(type, window, timestamp); }
    int starts = 0;
    int stops = 0;
};

using ScriptedMouseMonitor = ScriptedMonitor<MouseMonitor>;
using ScriptedWindowsMonitor = ScriptedMonitor<WindowsMonitor>;

class ScopedScriptedMonitors {
public:
    ScopedScriptedMonitors()
        : mouse(std::make_shared<ScriptedMouseMonitor>()), windows(std::make_shared<ScriptedWindowsMonitor>()) {
        MouseMonitor::SetForTesting(mouse);
        WindowsMonitor::SetForTesting(windows);
    }
    ~ScopedScriptedMonitors() {
        MouseMonitor::SetForTesting(nullptr);
        WindowsMonitor::SetForTesting(nullptr);
    }
    std::shared_ptr<ScriptedMouseMonitor> mouse;
    std::shared_ptr<ScriptedWindowsMonitor> windows;
};

}  // namespace vrltest
