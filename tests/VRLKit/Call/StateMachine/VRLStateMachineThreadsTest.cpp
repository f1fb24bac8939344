// Two threads fire events on one machine at once: firings never overlap,
// every callback of a firing runs on the thread that fired it, and readers of
// the current state on a third thread do not wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/VRLKit/Call/StateMachine/StateMachineRecorder.h"

namespace {

TEST(VRLStateMachineThreads, TwoFiringThreadsNeverOverlap) {
    constexpr int kRounds = 2000;
    smtest::Machine m;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> foreignCallbacks{0};
    thread_local int firingsOnThisThread = 0;
    auto enter = [&](std::shared_ptr<VRLEvent>, std::shared_ptr<VRLTransition>) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (firingsOnThisThread == 0) ++foreignCallbacks;
    };
    auto leave = [&](std::shared_ptr<VRLEvent>, std::shared_ptr<VRLTransition>) { inside.fetch_sub(1); };
    for (const char* name : {"go", "back", "any"}) {
        auto e = m.machine->eventNamed(name);
        e->willFireEventBlock = enter;
        e->didFireEventBlock = leave;
    }
    m.machine->activate();

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto s = m.machine->getCurrentState();
            ASSERT_TRUE(s);
            (void)m.machine->isInState("B");
            (void)m.machine->description();
        }
    });
    std::atomic<int> fired{0};
    auto firer = [&](std::vector<const char*> names) {
        firingsOnThisThread = 1;
        for (int i = 0; i < kRounds; ++i) {
            for (const char* n : names) fired += m.machine->fireEvent(n, std::make_shared<nlohmann::json>());
        }
        firingsOnThisThread = 0;
    };
    std::thread one(firer, std::vector<const char*>{"go", "back"});
    std::thread two(firer, std::vector<const char*>{"any", "back"});
    one.join();
    two.join();
    stop = true;
    reader.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(foreignCallbacks.load(), 0);
    EXPECT_GT(fired.load(), 0);
}

}  // namespace
