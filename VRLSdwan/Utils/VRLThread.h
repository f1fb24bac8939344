#pragma once
// The kit's one owned thread. It is named when it starts, holds SIGPIPE
// back for its life (a write to a peer that went away fails instead of
// ending the application), and whoever holds it joins it: the destructor
// and a move-assignment wait for the body to end. No thread of the kit is
// ever detached, so none can outlive main.
// How long the holder waits depends on what the body uses (Uses):
// - a body that uses its owner (its members, its callbacks) is waited for
//   however long it runs, with a warning every kDefaultJoinWait: its owner
//   must not be freed under it;
// - a body that holds everything it uses itself is waited for a bounded
//   time; still running then, it is handed to the process-wide reaper, with
//   an error in the log, and the reaper joins it once it has returned (at
//   the latest at process exit).
// Destroyed on its own thread (an object that owns its thread is released
// from a function running on that thread), either kind goes to the reaper.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class VRLThread {
public:
    // How long the destructor and join() wait by default before they hand a
    // self-contained body to the reaper, or warn about one that uses its
    // owner (and again after each further such span).
    static constexpr std::chrono::milliseconds kDefaultJoinWait{5000};

    // What the body uses, which decides how its holder waits for its end.
    enum class Uses {
        // Its owner: members reached through a `this` capture, or callbacks
        // the owner handed in. Never handed off while it runs.
        kItsOwner,
        // Only what it holds itself: values, shared pointers, state that
        // lives for the whole process. Handed off when a wait runs out.
        kOnlyWhatItHolds,
    };

    VRLThread() = default;
    // Starts `body` on a new thread named `name` (see VRLUtils::set_thread_name).
    // Throws std::system_error when no thread can be made.
    VRLThread(std::string name, std::function<void()> body, Uses uses = Uses::kItsOwner);
    ~VRLThread();

    VRLThread(VRLThread&& other) noexcept;
    // Joins the thread held before taking `other`'s (as join() does).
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

    // Waits for the body to end and joins it; true when joined. A body that
    // uses its owner is waited for until it ends: `limit` only sets when the
    // first warning comes. A self-contained body still running after `limit`
    // goes to the reaper and false is returned. On its own thread the thread
    // goes to the reaper at once (false). Nothing is held afterwards.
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
    // Waits, however long it takes, for a body that uses its owner; `waited`
    // is how long the caller has waited already.
    void waitForOwnerBoundBody(std::chrono::milliseconds waited) noexcept;

    std::string name_;
    Uses uses_ = Uses::kItsOwner;
    std::shared_ptr<State> state_;
    std::thread thread_;
};
