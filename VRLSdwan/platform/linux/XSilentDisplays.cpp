#include "VRLSdwan/platform/linux/XSilentDisplays.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"

namespace vrl {
namespace platform {

const std::chrono::milliseconds XSilentDisplays::kGiveUpSpan = kSetupAnswerBound;

namespace {

// A thread as the record knows it: a number no other thread of the process
// ever had, where a thread id is handed to the next thread once its owner
// ended. Plain data, so it is still there while the thread's other
// thread-local objects are destroyed and its exit hooks run.
thread_local uint64_t tThreadKey = 0;

uint64_t threadKey() {
    static std::atomic<uint64_t> next{1};
    if (tThreadKey == 0) tThreadKey = next.fetch_add(1, std::memory_order_relaxed);
    return tThreadKey;
}

struct Silent {
    uint64_t thread;
    std::string display;
    vrl::KitClock::time_point cutAt;
    bool told = false;
};

// One record for every thread. A close can come at any point of a thread's
// life, its end and the process's exit among them (a connection held by a
// static or closed by an exit hook), so the record is never destroyed; an
// entry goes once its span has passed, whether its thread still runs or not,
// and the record holds only the cuts of the last span.
struct Record {
    vrl::Mutex mutex;
    std::vector<Silent> entries VRL_GUARDED_BY(mutex);

    // Forgets what is older than the span.
    void forgetOld(vrl::KitClock::time_point now) VRL_REQUIRES(mutex) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [now](const Silent& s) { return now - s.cutAt >= XSilentDisplays::kGiveUpSpan; }),
                      entries.end());
    }

    Silent* find(uint64_t thread, const std::string& display) VRL_REQUIRES(mutex) {
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const Silent& s) { return s.thread == thread && s.display == display; });
        return found != entries.end() ? &*found : nullptr;
    }
};

Record& record() {
    static auto* kept = new Record();
    return *kept;
}

}  // namespace

bool XSilentDisplays::givesUp(const std::string& display) {
    const uint64_t thread = threadKey();
    bool tell = false;
    {
        Record& r = record();
        vrl::LockGuard lock(r.mutex);
        if (r.entries.empty()) return false;
        r.forgetOld(vrl::KitClock::now());
        Silent* const found = r.find(thread, display);
        if (found == nullptr) return false;
        tell = !found->told;
        found->told = true;
    }
    if (tell) {
        VRL_LOGW(
            "the X server of display %s did not answer this thread's connection a moment ago: the thread "
            "does not connect to it again for %lld ms",
            display.c_str(), static_cast<long long>(kGiveUpSpan.count()));
    }
    return true;
}

void XSilentDisplays::noteCut(const std::string& display) {
    if (display.empty()) return;
    const uint64_t thread = threadKey();
    const vrl::KitClock::time_point now = vrl::KitClock::now();
    Record& r = record();
    vrl::LockGuard lock(r.mutex);
    r.forgetOld(now);
    if (Silent* const found = r.find(thread, display)) {
        *found = Silent{thread, display, now, false};
    } else {
        r.entries.push_back(Silent{thread, display, now, false});
    }
}

std::string XSilentDisplays::nameOf(Display* display) {
    if (display == nullptr) return std::string();
    const char* const name = DisplayString(display);
    return name != nullptr ? name : std::string();
}

}  // namespace platform
}  // namespace vrl
