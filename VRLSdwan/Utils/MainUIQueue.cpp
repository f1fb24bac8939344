/*
 * Holds delayed functions in a map sorted by due time and runs them one at a time on the thread
 * that serves the queue. post() inserts under mutex_ and, until the application has pumped, makes
 * sure a fallback thread exists; pump() and run() claim the queue by setting pumpedByApplication_,
 * which makes that thread leave its loop. All serving goes through runDue(), which expects the
 * mutex held and gives it up around each function, so a queued function may itself call post().
 */
#include "VRLSdwan/Utils/MainUIQueue.h"

#include <chrono>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

namespace {
// Longest real sleep between checks, so manual test time is noticed.
constexpr auto kIdleSlice = std::chrono::milliseconds(5);
}  // namespace

MainUIQueue& MainUIQueue::instance() {
    static MainUIQueue q;
    return q;
}

MainUIQueue::~MainUIQueue() {
    {
        vrl::LockGuard lk(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Joined with the mutex released, because the fallback loop must take it again to see
    // stopping_.
    fallbackThread_.join();
}

void MainUIQueue::post(std::function<void()> fn, unsigned long long ms) {
    const int64_t now = vrl::KitClock::steadyMs();
    // Clamped so that now + delay cannot overflow: a huge `ms` becomes INT64_MAX - now and falls
    // due at INT64_MAX.
    const int64_t delay = ms > static_cast<unsigned long long>(INT64_MAX - now) ? INT64_MAX - now
                                                                                 : static_cast<int64_t>(ms);
    {
        vrl::LockGuard lk(mutex_);
        tasks_.emplace(std::make_pair(now + delay, seq_++), std::move(fn));
        ensureServedLocked();
    }
    cv_.notify_all();
}

void MainUIQueue::ensureServedLocked() {
    if (pumpedByApplication_ || stopping_ || fallbackThread_.joinable()) return;
    fallbackThread_ = VRLThread("MainUIQueue", [this] { serveAsFallback(); });
}

void MainUIQueue::serveAsFallback() {
    vrl::UniqueLock lk(mutex_);
    while (!stopping_ && !pumpedByApplication_) {
        runDue(true);
        cv_.wait_for(lk, kIdleSlice);
    }
}

// The clock is read again on each pass, so a function posted with zero delay by a running one is
// run in the same call.
size_t MainUIQueue::runDue(bool asFallback) {
    size_t ran = 0;
    // The fallback thread hands over as soon as the application pumps.
    while (!(asFallback && pumpedByApplication_) && !tasks_.empty() &&
           tasks_.begin()->first.first <= vrl::KitClock::steadyMs()) {
        // Moved out and erased before unlocking: once the lock is released, other posts may put a
        // different entry at the front.
        auto fn = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        mutex_.unlock();
        vrl::runGuarded(fn, [](const char* text) {
            if (text)
                VRL_LOGW("main UI queue function throws exception. %s", text);
            else
                VRL_LOGW("main UI queue function throws a non-standard exception");
        });
        mutex_.lock();
        ++ran;
    }
    return ran;
}

size_t MainUIQueue::pump() {
    vrl::UniqueLock lk(mutex_);
    pumpedByApplication_ = true;
    return runDue(false);
}

void MainUIQueue::run() {
    vrl::UniqueLock lk(mutex_);
    pumpedByApplication_ = true;
    // A stop() made before this point is forgotten; only one that comes later ends the loop.
    runStopRequested_ = false;
    cv_.notify_all();
    while (!runStopRequested_ && !stopping_) {
        runDue(false);
        cv_.wait_for(lk, kIdleSlice);
    }
}

void MainUIQueue::stop() {
    {
        vrl::LockGuard lk(mutex_);
        runStopRequested_ = true;
    }
    cv_.notify_all();
}

size_t MainUIQueue::pending() const {
    vrl::LockGuard lk(mutex_);
    return tasks_.size();
}

void MainUIQueue::resetForTesting() {
    VRLThread ending;
    {
        vrl::LockGuard lk(mutex_);
        tasks_.clear();
        runStopRequested_ = false;
        // A fallback thread leaves its loop once the application pumps.
        if (pumpedByApplication_) ending = std::move(fallbackThread_);
    }
    cv_.notify_all();
    // The flag is cleared only after this join; cleared earlier, the old thread could miss the
    // handover and keep serving.
    ending.join();
    vrl::LockGuard lk(mutex_);
    pumpedByApplication_ = false;
}
