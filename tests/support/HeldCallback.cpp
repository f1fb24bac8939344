/*
 * Parks a body inside its callback and runs the owner's teardown on a second thread, so a test can
 * see whether the teardown waits. The two flags of HeldCallback only ever go from false to true,
 * so one object serves one hold.
 */
#include "tests/support/HeldCallback.h"

#include <gtest/gtest.h>

#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/support/SanitizerScale.h"

namespace vrltest {

namespace {
// How long a body may take to reach its callback.
constexpr std::chrono::seconds kReachCallbackWait{20};
// Past the join wait, so a bounded join has surely given up by then.
constexpr std::chrono::milliseconds kPastTheJoinWait{1500};
}  // namespace

void HeldCallback::holdOnce() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    // If release() came first, the condition already holds and even the first call passes straight
    // through.
    changed_.wait(lock, [this] { return released_; });
}

bool HeldCallback::waitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, vrl::test::scaledTimeout(timeout), [this] { return held_; });
}

void HeldCallback::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

EndWhileHeld::EndWhileHeld(HeldCallback& held, std::function<void()> end) : held_(held) {
    wasHeld_ = held_.waitHeld(kReachCallbackWait);
    EXPECT_TRUE(wasHeld_) << "the body never reached the held callback";
    thread_ = std::thread([this, end = std::move(end)] {
        end();
        std::lock_guard<std::mutex> lock(mutex_);
        // Set only after end() returns and without holding the lock during it, so ended() can be
        // asked while the end still blocks.
        ended_ = true;
    });
}

EndWhileHeld::~EndWhileHeld() { finish(); }

bool EndWhileHeld::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void EndWhileHeld::finish() {
    // Must come before the join: the end may be waiting for the held body, and joining first would
    // hang. A second call, as from the destructor, finds nothing to join.
    held_.release();
    if (thread_.joinable()) thread_.join();
}

void EndWhileHeld::outlastJoinWait() { std::this_thread::sleep_for(VRLThread::kDefaultJoinWait + kPastTheJoinWait); }

}  // namespace vrltest
