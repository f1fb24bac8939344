#include "VRLSdwan/Utils/VRLGuardedRun.h"

#include <exception>

#include "VRLSdwan/Utils/SigpipeCallScope.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {

namespace {

void deliver(const GuardReport& report, const char* text) noexcept {
    if (!report) return;
    try {
        report(text);
    } catch (...) {
        // The report is the last resort; nothing is left to tell.
    }
}

}  // namespace

bool runGuarded(const std::function<void()>& fn, const GuardReport& report) noexcept {
    if (!fn) return true;
    // What runs next may be the application's: it must not meet a SIGPIPE
    // an earlier write of this kit thread left pending, and the kit's code
    // after it must not meet the signal unblocked.
    const SigpipeCallScope sigpipe;
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        deliver(report, e.what());
    } catch (...) {
        deliver(report, nullptr);
    }
    return false;
}

bool runGuarded(const char* what, const std::function<void()>& fn) noexcept {
    const char* label = what ? what : "thread function";
    return runGuarded(fn, [label](const char* text) { 
        VRL_LOGE("%s ended with an exception: %s", label, text ? text : "non-standard exception");
    });
}

}  // namespace vrl
