// Demonstration of what the kit does so far: it starts the dispatch pool,
// runs work on its queues and timers, and reports the results.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "OXKit/OXKitVersion.h"
#include "VRLSdwan/Fec/VRLRaptorTest.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

int main() {
    std::printf("kit %s\n", OXKitVersion::sdkVersion());
    VRLDispatch& d = VRLDispatch::sharedInst();
    d.init(-1);
    std::printf("dispatch pool: %zu threads\n", d.threadCount());

    std::atomic<int> done{0};
    const int64_t start = vrl::KitClock::steadyMs();
    d.scheduleOnQueue(d.SerialQ, [&] { ++done; }, 50);
    d.runOnMainQueue([&] { ++done; });
    while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("main queue and a 50 ms timer ran in %lld ms\n",
                static_cast<long long>(vrl::KitClock::steadyMs() - start));

    // The FEC codec's self-tests: round trips with about half of the source
    // symbols lost.
    const VRLRaptorTest::Summary fec = VRLRaptorTest::runSelfTests(20);
    std::printf("FEC self-tests: %d round trips, %d failed, %d wrong\n", fec.roundTrips, fec.failures,
                fec.mismatches);
    flush_fn_log();
    return fec.failures || fec.mismatches ? 1 : 0;
}
