// The kit's process-wide objects used from an application's static
// initialiser: this file's global object is built before the kit archive's
// own globals (objects of the executable come first on the link line), so
// each of them must be made on first use.
#include <gtest/gtest.h>

#include <cstdint>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace {

struct EarlyUser {
    EarlyUser() {
        VRLDispatch& d = VRLDispatch::sharedInst();
        madeQueue = d.createQueue() != d.SerialQ;
        serialIsNotShared = d.SerialQ != d.SharedQ;
        cores = VRLDeviceInfo::sharedInst().cpu_core_number();
        emptySize = shared_const_buffer::EMPTY().size();
        emptyAddress = &shared_const_buffer::EMPTY();
        wallMs = vrl::KitClock::wallMs();
        steadyMinusWall = gDeltaOfSteadyAndWallTime().load();
        serverOffset = gDeltaOfTimestampWithServer().load();
    }
    bool madeQueue = false;
    bool serialIsNotShared = false;
    int cores = 0;
    size_t emptySize = 1;
    const shared_const_buffer* emptyAddress = nullptr;
    int64_t wallMs = 0;
    int64_t steadyMinusWall = 0;
    int64_t serverOffset = -1;
};

const EarlyUser gEarly;

TEST(StaticInitOrder, KitSingletonsWorkFromAStaticInitialiser) {
    EXPECT_TRUE(gEarly.madeQueue);
    EXPECT_TRUE(gEarly.serialIsNotShared);
    EXPECT_GT(gEarly.cores, 0);
    EXPECT_EQ(gEarly.emptySize, 0u);
    // The same objects serve the rest of the process.
    EXPECT_EQ(gEarly.emptyAddress, &shared_const_buffer::EMPTY());
    EXPECT_EQ(gEarly.serverOffset, 0);
    EXPECT_NE(gEarly.steadyMinusWall, 0);
    // Wall time from the early reading is close to the system clock's (a day's slack).
    const int64_t systemMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    EXPECT_LT(std::llabs(systemMs - gEarly.wallMs), 24LL * 3600 * 1000);
}

}  // namespace
