// Real-time scheduling falls back to normal priority without the right to it.

#include <cerrno>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/rtc_base/platform_thread.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/LogCapture.h"

namespace {

// Matches the signature of pthread_setschedparam and fails with EPERM, the error for a missing
// privilege, so the result does not depend on the rights of the account running the test.
int refuse(pthread_t, int, const sched_param*) { return EPERM; }

TEST(PlatformThreadTest, WithoutTheCapabilityThreadsRunAtNormalPriorityWithOneLogLine) {
    vrltest::LogCapture logs;
    rtc::PlatformThread::SetSchedulerForTest(&refuse);
    std::string names[3];
    // -1 is not what the test expects, so a thread that never ran its body shows up as a failure.
    int policies[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        auto t = rtc::PlatformThread::SpawnJoinable(
            [&, i] {
                names[i] = VRLUtils::thread_name();
                sched_param p{};
                pthread_getschedparam(pthread_self(), &policies[i], &p);
            },
            "RenderWorkerThread", rtc::ThreadPriority::kRealtime);
        // Finalize joins the thread, so its writes to names[i] and policies[i] are complete before
        // the test reads them.
        t.Finalize();
        EXPECT_TRUE(t.empty());
    }
    rtc::PlatformThread::SetSchedulerForTest(nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(names[i], "RenderWorkerThread");
        EXPECT_EQ(policies[i], SCHED_OTHER);
    }
    EXPECT_EQ(logs.count("real-time priority unavailable"), 1u);
}

}  // namespace
