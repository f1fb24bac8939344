/*
 * Checks thread naming and the random generator through the state they leave behind. A thread's
 * name is set and then read back twice, once from the kernel's own record under /proc and once
 * from the utility that keeps the full text. The generator is seeded, and its output is compared
 * with the same steps worked out locally.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/TestDataDir.h"

namespace {

std::string kernelName() {
    // The name belongs to a thread, not the process, so the path needs the caller's kernel thread
    // id.
    const long tid = syscall(SYS_gettid);
    std::string comm = vrltest::readFile("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

TEST(VRLUtilsThread, LongNamesAreCutForTheKernelAndKeptWhole) {
    const struct {
        const char* name;
        const char* os;
    } cases[] = {{"short", "short"},
                 {"exactly15bytes_", "exactly15bytes_"},
                 {"CorbixDispatch_0", "CorbixD~patch_0"},
                 {"CorbixHttpPool_1", "CorbixH~pPool_1"}};
    for (const auto& c : cases) {
        EXPECT_EQ(VRLUtils::os_thread_name(c.name), c.os);
        // Each case names a thread of its own, so the thread running the tests keeps its name.
        std::thread([&] {
            EXPECT_TRUE(VRLUtils::set_thread_name(c.name));
            EXPECT_EQ(kernelName(), c.os);
            EXPECT_EQ(VRLUtils::thread_name(), c.name);
        }).join();
    }
    int handle = 0;
    EXPECT_FALSE(VRLUtils::set_thread_name("other", &handle));
}

TEST(VRLRandomTest, SeededSequenceIsTheXorshiftStep) {
    vrl::Random::seed(12345);
    uint32_t x = 12345;
    for (int i = 0; i < 5; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        EXPECT_EQ(VRLUtils::fastRandom(), x);
    }
    // Zero stays zero under shifts and exclusive-ors, so a zero seed taken as it is would yield
    // zeros for ever.
    vrl::Random::seed(0);
    EXPECT_NE(vrl::Random::state(), 0u);
    EXPECT_NE(VRLUtils::fastRandomResetSeed(), 0u);
    EXPECT_NE(vrl::Random::state(), 0u);
}

}  // namespace
