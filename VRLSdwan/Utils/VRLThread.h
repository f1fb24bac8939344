#pragma once
// The kit's one owned thread. It is named when it starts, and whoever holds
// it joins it: the destructor waits a bounded time for the body to end. No
// thread of the kit is ever detached, so none can outlive main:
// - destroyed on its own thread (an object that owns its thread is released
//   from a function running on that thread), the thread is handed to the
//   process-wide reaper, which joins it once the body has returned;
// - still running when the bounded wait ends, it is handed to the reaper
//   too, with an error in the log; the reaper joins every thread it holds at
//   process exit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class VRLThread {
public:
    // How long the destructor and join() wait by default.
    static constexpr std::chrono::milliseconds kDefaultJoinWait{5000};

    VRLThread() = default;
    // Starts `body` on a new thread named `name` (see VRLUtils::set_thread_name).
    // Throws std::system_error when no thread can be made.
    VRLThread(std::string name, std::function<void()> body);
    ~VRLThread();

    VRLThread(VRLThread&& other) noexcept;
    // Joins (or hands off) the thread held before taking `other`'s.
    VRLThread& operator=(VRLThread&& other) noexcept;
    VRLThread(const VRLThread&) = delete;
    VRLThread& operator=(const VRLThread&) = delete;

    // True while a thread is held (started and not yet joined or handed off).
    bool joinable() const noexcept;
    // True when called on the held thread itself.
    bool isCurrent() const noexcept;
    // True once the body has returned.
    bool finished() const noexcept;
    // Waits up to `limit` for the body to return, without joining or handing
    // off: an owner may first let its threads run out and then decide how to
    // end the ones that did not. True when the body has returned (or nothing
    // is held).
    bool waitFinished(std::chrono::milliseconds limit) const noexcept;
    const std::string& name() const noexcept { return name_; }

    // Waits up to `limit` for the body to end and joins it; true when joined.
    // On its own thread, or when the wait runs out, the thread goes to the
    // reaper and false is returned. Either way nothing is held afterwards.
    bool join(std::chrono::milliseconds limit = kDefaultJoinWait) noexcept;
    // Hands the thread to the reaper without waiting: it is joined once its
    // body has ended (at the latest at process exit). For an owner that must
    // not block, such as one released on a sibling thread.
    void release() noexcept;

    // Threads handed to the reaper and not yet joined.
    static size_t reaperPendingForTesting();
    // Joins every handed-off thread whose body has ended; with a positive
    // `wait`, first waits up to that long for the others to end. Returns
    // how many are still pending.
    static size_t reapForTesting(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Shared by the owner, the thread and the reaper: whether the body ended.
    struct State;

private:
    void handOff(const char* why) noexcept;

    std::string name_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};
