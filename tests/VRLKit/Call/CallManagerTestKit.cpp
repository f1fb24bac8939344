#include "tests/VRLKit/Call/CallManagerTestKit.h"

#include "tests/support/TestWait.h"

std::atomic<int> calltest::FakeVideo::probes{0};

void calltest::CallFixture::waitIdleAndClean() {
    vrl::test::waitUntil([&] { return manager->currentCallState() == "Idle" && !manager->isCleanupPending(); });
    if (const auto q = VRLCallManagerTestPeer::queue(*manager)) vrl::test::drainStrand(*q);
}
