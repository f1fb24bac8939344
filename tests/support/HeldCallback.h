#pragma once
// Holds a thread's body inside a callback of its owner while the owner is
// ended from another thread, for longer than VRLThread's join wait: the end
// must wait for the body instead of freeing what the body still uses.
//
//   vrltest::HeldCallback held;        // the owner's callback calls held.holdOnce()
//   vrltest::EndWhileHeld end(held, [&] { owner.reset(); });
//   vrltest::EndWhileHeld::outlastJoinWait();
//   EXPECT_FALSE(end.ended());         // still waiting for the held body
//   end.finish();                      // lets the body go; the end returns

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vrltest {

class HeldCallback {
public:
    // Called by the body: the first call blocks until release(), later
    // calls return at once.
    void holdOnce();
    // Waits until a body is held; false after `timeout` (scaled).
    bool waitHeld(std::chrono::milliseconds timeout);
    void release();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

class EndWhileHeld {
public:
    // Runs `end` on a thread of its own once `held` holds a body (or once
    // waiting for that has timed out, when the test then fails).
    EndWhileHeld(HeldCallback& held, std::function<void()> end);
    // Lets the body go and waits for the end.
    ~EndWhileHeld();
    EndWhileHeld(const EndWhileHeld&) = delete;
    EndWhileHeld& operator=(const EndWhileHeld&) = delete;

    // Whether a body was held before the end began.
    bool wasHeld() const { return wasHeld_; }
    // Whether `end` has returned.
    bool ended();
    // Lets the body go and waits until `end` has returned.
    void finish();

    // Sleeps until a bounded join that began now would have given up.
    static void outlastJoinWait();

private:
    HeldCallback& held_;
    bool wasHeld_ = false;
    std::mutex mutex_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace vrltest
