#include "VRLSdwan/platform/linux/XSilentDisplays.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"

namespace vrl {
namespace platform {

const std::chrono::milliseconds XSilentDisplays::kGiveUpSpan = kSetupAnswerBound;

namespace {

struct Silent {
    std::string display;
    vrl::KitClock::time_point cutAt;
    bool told = false;
};

// Touched only by its own thread: a thread's connections are set up and
// cut on it.
thread_local std::vector<Silent> tSilent;

// Forgets what is older than the span.
void forgetOld() {
    const vrl::KitClock::time_point now = vrl::KitClock::now();
    tSilent.erase(std::remove_if(tSilent.begin(), tSilent.end(),
                                 [now](const Silent& s) { return now - s.cutAt >= XSilentDisplays::kGiveUpSpan; }),
                  tSilent.end());
}

}  // namespace

bool XSilentDisplays::givesUp(const std::string& display) {
    if (tSilent.empty()) return false;
    forgetOld();
    const auto found =
        std::find_if(tSilent.begin(), tSilent.end(), [&display](const Silent& s) { return s.display == display; });
    if (found == tSilent.end()) return false;
    if (!found->told) {
        found->told = true;
        VRL_LOGW("the X server of display %s did not answer this thread's connection a moment ago: the thread "
                 "does not connect to it again for %lld ms",
                 display.c_str(), static_cast<long long>(kGiveUpSpan.count()));
    }
    return true;
}

void XSilentDisplays::noteCut(const std::string& display) {
    if (display.empty()) return;
    forgetOld();
    const auto found =
        std::find_if(tSilent.begin(), tSilent.end(), [&display](const Silent& s) { return s.display == display; });
    if (found != tSilent.end()) {
        *found = Silent{display, vrl::KitClock::now(), false};
    } else {
        tSilent.push_back(Silent{display, vrl::KitClock::now(), false});
    }
}

std::string XSilentDisplays::nameOf(Display* display) {
    if (display == nullptr) return std::string();
    const char* const name = DisplayString(display);
    return name != nullptr ? name : std::string();
}

}  // namespace platform
}  // namespace vrl
