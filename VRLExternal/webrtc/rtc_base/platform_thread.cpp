/*
 * Starts named threads that first set their own scheduling and then run the caller's body. The
 * scheduler override and the logged-once flag are shared by the whole process, so a test's
 * override reaches threads started anywhere in it.
 */
#include "VRLExternal/webrtc/rtc_base/platform_thread.h"

#include <atomic>
#include <cstring>

#include "VRLExternal/webrtc/rtc_base/logging.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {
std::atomic<PlatformThread::SetSchedFn> g_setSched{nullptr};
std::atomic<bool> g_fallbackLogged{false};
}  // namespace

PlatformThread& PlatformThread::operator=(PlatformThread&& other) noexcept {
    if (this != &other) {
        // The thread held so far is joined before its handle is overwritten, so the assignment can
        // block until that body ends.
        Finalize();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

PlatformThread PlatformThread::SpawnJoinable(std::function<void()> body, std::string name,
                                             ThreadPriority priority) {
    PlatformThread t;
    t.thread_ = VRLThread(name, [body = std::move(body), name, priority] {
        // Has to run inside the new thread, because applyPriority acts on pthread_self().
        applyPriority(priority, name);
        body();
    });
    return t;
}

void PlatformThread::Finalize() { thread_.join(); }

void PlatformThread::SetSchedulerForTest(SetSchedFn fn) {
    g_setSched = fn;
    g_fallbackLogged = false;
}

void PlatformThread::applyPriority(ThreadPriority priority, const std::string& name) {
    // kHigh is handled like kNormal: only kRealtime changes the scheduling.
    if (priority != ThreadPriority::kRealtime) return;
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    SetSchedFn fn = g_setSched.load();
    // pthread_setschedparam returns the error number instead of setting errno, so err can go
    // straight to strerror.
    const int err = fn != nullptr ? fn(pthread_self(), SCHED_FIFO, &param)
                                  : pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (err == 0) return;
    // Ordinary users lack the right to real-time scheduling; the audio threads
    // still work at normal priority, with more jitter under load.
    if (!g_fallbackLogged.exchange(true)) {
        RTC_LOG(LS_WARNING) << "real-time priority unavailable (" << std::strerror(err) << "), thread " << name
                            << " and later audio threads run at normal priority";
    }
}

VRL_ADM_NAMESPACE_END
}  // namespace rtc
