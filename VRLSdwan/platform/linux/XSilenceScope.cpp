/*
 * Keeps, for each thread, a list of the displays whose connection was cut, held in the outermost
 * scope on that thread. Nested scopes leave the thread's pointer alone, so the static calls reach
 * the outermost record at any depth. noteCut() adds a display, and givesUp() then answers true for
 * it until that scope ends.
 */
#include "VRLSdwan/platform/linux/XSilenceScope.h"

#include <X11/Xlib.h>

#include <algorithm>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {
namespace platform {

namespace {

// The outermost scope the thread holds, null outside any.
thread_local XSilenceScope* tScope = nullptr;

}  // namespace

XSilenceScope::XSilenceScope(const char* work) : outer_(tScope), work_(work) {
    if (outer_ == nullptr) tScope = this;
}

XSilenceScope::~XSilenceScope() {
    // An inner scope ends first and must leave the pointer alone, or the outer one would lose its
    // record.
    if (outer_ == nullptr) tScope = nullptr;
}

bool XSilenceScope::givesUp(const std::string& display) {
    XSilenceScope* const scope = tScope;
    if (scope == nullptr) return false;
    const auto found = std::find_if(scope->silent_.begin(), scope->silent_.end(),
                                    [&display](const Silent& s) { return s.display == display; });
    if (found == scope->silent_.end()) return false;
    if (!found->told) {
        found->told = true;
        VRL_LOGW("the X server of display %s did not answer earlier in this %s: the rest of it does not connect to it",
                 display.c_str(), scope->work_);
    }
    return true;
}

std::string XSilenceScope::nameInScope(Display* display) {
    if (tScope == nullptr || display == nullptr) return std::string();
    const char* const name = DisplayString(display);
    return name != nullptr ? name : std::string();
}

void XSilenceScope::noteCut(const std::string& display) {
    XSilenceScope* const scope = tScope;
    if (scope == nullptr || display.empty()) return;
    const bool known = std::any_of(scope->silent_.begin(), scope->silent_.end(),
                                   [&display](const Silent& s) { return s.display == display; });
    // A repeated cut keeps the existing entry with its told flag, so the refusal is not logged
    // twice.
    if (!known) scope->silent_.push_back(Silent{display, false});
}

}  // namespace platform
}  // namespace vrl
