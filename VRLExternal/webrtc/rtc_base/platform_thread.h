#pragma once
// A joinable, named thread that may ask for real-time scheduling. Without
// the right to real-time priority (CAP_SYS_NICE or an RLIMIT_RTPRIO) the
// thread runs at normal priority; the process logs that once. It is the
// kit's owned thread underneath: the join waits for the body, which uses its
// owner, however long it runs, and a thread finalized on itself goes to the
// thread reaper.

#include <pthread.h>
#include <sched.h>

#include <functional>
#include <string>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

enum class ThreadPriority { kNormal, kHigh, kRealtime };

class PlatformThread {
public:
    PlatformThread() = default;
    ~PlatformThread() { Finalize(); }
    PlatformThread(PlatformThread&& other) noexcept = default;
    PlatformThread& operator=(PlatformThread&& other) noexcept;
    PlatformThread(const PlatformThread&) = delete;
    PlatformThread& operator=(const PlatformThread&) = delete;

    static PlatformThread SpawnJoinable(std::function<void()> body, std::string name,
                                        ThreadPriority priority = ThreadPriority::kNormal);
    bool empty() const { return !thread_.joinable(); }
    // Joins the thread (when there is one); see VRLThread::join.
    void Finalize();

    // Test seam: the scheduler call used for real-time priority (null restores
    // pthread_setschedparam), and forgetting that the fallback was logged.
    using SetSchedFn = int (*)(pthread_t, int, const sched_param*);
    static void SetSchedulerForTest(SetSchedFn fn);

private:
    static void applyPriority(ThreadPriority priority, const std::string& name);
    VRLThread thread_;
};

VRL_ADM_NAMESPACE_END
}  // namespace rtc
