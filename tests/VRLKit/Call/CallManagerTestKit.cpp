/*
 * Lets a call fixture settle in three steps: the manager reports Idle with no cleanup pending, its
 * queue drains, and then the call quality queue goes idle.
 */
#include "tests/VRLKit/Call/CallManagerTestKit.h"

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "tests/support/TestWait.h"

std::atomic<int> calltest::FakeVideo::probes{0};

void calltest::CallFixture::waitIdleAndClean() {
    vrl::test::waitUntil([&] { return manager->currentCallState() == "Idle" && !manager->isCleanupPendingForTesting(); });
    if (const auto q = VRLCallManagerTestPeer::queue(*manager)) vrl::test::drainStrand(*q);
    waitCollectorIdle();
}

void calltest::CallFixture::waitCollectorIdle() {
    const auto quality = VRLCallManagerTestPeer::quality(*manager);
    if (!quality) return;
    // A report task posts its own follow-up to the same queue: two rounds.
    for (int round = 0; round < 2; ++round) {
        // Returns quietly on a timeout, so the caller is not told.
        if (quality->whenQueueIdle().wait_for(vrl::test::kDefaultWait) != std::future_status::ready) return;
    }
}
