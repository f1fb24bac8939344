#include "VRLSdwan/Utils/VRLThread.h"

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/SigpipeHold.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

// At exit the reaper waits this long, in total, for handed-off threads.
constexpr auto kExitReapWait = std::chrono::milliseconds(5000);

}  // namespace

// Shared by the owner and the thread, so the owner can wait for the body's
// end with a time limit (std::thread::join has none).
struct VRLThread::State {
    vrl::Mutex mutex;
    std::condition_variable_any cv;
    bool done VRL_GUARDED_BY(mutex) = false;

    void markDone() {
        {
            vrl::LockGuard lk(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool waitDone(std::chrono::milliseconds limit) {
        vrl::UniqueLock lk(mutex);
        return cv.wait_for(lk, limit, [this]() VRL_REQUIRES(mutex) { return done; });
    }
    bool isDone() {
        vrl::LockGuard lk(mutex);
        return done;
    }
};

namespace {

// Joins the threads their owners could not join. Immortal, so a thread
// handed over during exit never meets a destroyed reaper; an exit hook joins
// what it still holds.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = [] {
            auto* made = new Reaper();
            std::atexit([] { Reaper::instance().reap(kExitReapWait, true); });
            return made;
        }();
        return *r;
    }

    void adopt(std::thread&& t, std::shared_ptr<VRLThread::State> state, const std::string& name) {
        // The node is made before the thread moves into it, so a failed
        // allocation never destroys a joinable thread.
        std::list<Entry> node(1);
        node.front().name = name;
        node.front().state = std::move(state);
        node.front().thread = std::move(t);
        std::list<Entry> ended;
        bool afterExitReap = false;
        {
            vrl::LockGuard lk(mutex_);
            takeEndedLocked(ended);
            afterExitReap = exitReaped_;
            if (afterExitReap && node.front().thread.get_id() == std::this_thread::get_id()) {
                // A thread handing itself over during exit, once the exit
                // hook has reaped (an owner destroyed on its own thread by
                // another exit hook): no one is left to join it, and it is
                // about to end, so it is let go.
                node.front().thread.detach();
            } else {
                entries_.splice(entries_.end(), node);
            }
        }
        joinAll(ended);
        // Handed over by an exit hook that runs after the reaper's own (one
        // registered before the reaper was first used): no hook is left to
        // join it, so this one does, within the same bound.
        if (afterExitReap) reap(kExitReapWait, true);
    }

    size_t pending() {
        vrl::LockGuard lk(mutex_);
        return entries_.size();
    }

    // Joins the ended threads, after waiting up to `wait` for the others.
    size_t reap(std::chrono::milliseconds wait, bool atExit) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::vector<std::pair<std::shared_ptr<VRLThread::State>, std::string>> watched;
        {
            vrl::LockGuard lk(mutex_);
            if (atExit) exitReaped_ = true;
            // A thread that handed itself over is not waited for by itself.
            for (auto& e : entries_)
                if (e.thread.get_id() != std::this_thread::get_id()) watched.emplace_back(e.state, e.name);
        }
        // Waited for without the lock, so an owner handing over meanwhile is
        // never held up.
        for (auto& w : watched) {
            const auto now = std::chrono::steady_clock::now();
            const auto room = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                             : std::chrono::milliseconds(0);
            if (!w.first->waitDone(room) && atExit) {
                VRL_LOGE("thread %s still runs at exit; the process ends with it", w.second.c_str());
            }
        }
        std::list<Entry> ended;
        size_t left = 0;
        {
            vrl::LockGuard lk(mutex_);
            takeEndedLocked(ended);
            left = entries_.size();
        }
        joinAll(ended);
        return left;
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<VRLThread::State> state;
        std::string name;
    };

    void takeEndedLocked(std::list<Entry>& out) VRL_REQUIRES(mutex_) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (it->state->isDone()) out.splice(out.end(), entries_, it);
            it = next;
        }
    }

    static void joinAll(std::list<Entry>& ended) {
        for (auto& e : ended) {
            // The body has returned, so the join only waits for the thread's
            // own clean-up.
            if (e.thread.joinable() && e.thread.get_id() != std::this_thread::get_id()) e.thread.join();
        }
    }

    vrl::Mutex mutex_;
    std::list<Entry> entries_ VRL_GUARDED_BY(mutex_);
    // Set once the exit hook has begun its reap.
    bool exitReaped_ VRL_GUARDED_BY(mutex_) = false;
};

}  // namespace

constexpr std::chrono::milliseconds VRLThread::kDefaultJoinWait;

VRLThread::VRLThread(std::string name, std::function<void()> body, Uses uses)
    : name_(std::move(name)), uses_(uses), state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, threadName = name_, body = std::move(body)] {
        VRLUtils::set_thread_name(threadName.c_str());
        vrl::holdSigpipeForThisThread();
        vrl::runGuarded(threadName.c_str(), body);
        state->markDone();
    });
}

VRLThread::~VRLThread() { join(); }

VRLThread::VRLThread(VRLThread&& other) noexcept
    : name_(std::move(other.name_)),
      uses_(other.uses_),
      state_(std::move(other.state_)),
      thread_(std::move(other.thread_)) {}

VRLThread& VRLThread::operator=(VRLThread&& other) noexcept {
    if (this != &other) {
        join();
        name_ = std::move(other.name_);
        uses_ = other.uses_;
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool VRLThread::joinable() const noexcept { return thread_.joinable(); }

bool VRLThread::isCurrent() const noexcept {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

bool VRLThread::finished() const noexcept { return !state_ || state_->isDone(); }

bool VRLThread::waitFinished(std::chrono::milliseconds limit) const noexcept {
    return !state_ || state_->waitDone(limit);
}

bool VRLThread::join(std::chrono::milliseconds limit) noexcept {
    if (!thread_.joinable()) return true;
    if (isCurrent()) {
        handOff("released on its own thread");
        return false;
    }
    if (!state_->waitDone(limit)) {
        if (uses_ == Uses::kItsOwner) {
            waitForOwnerBoundBody(limit);
        } else {
            VRL_LOGE("thread %s did not end within %lld ms", name_.c_str(), static_cast<long long>(limit.count()));
            handOff("still running");
            return false;
        }
    }
    thread_.join();
    state_.reset();
    return true;
}

void VRLThread::waitForOwnerBoundBody(std::chrono::milliseconds waited) noexcept {
    // Handing this body off would let its owner free what it still uses: a
    // slow end (an owner callback that blocks, a stalled device) is waited
    // out, and the log says who is waiting.
    do {
        VRL_LOGW("thread %s still running after %lld ms: its owner waits for it", name_.c_str(),
                 static_cast<long long>(waited.count()));
        waited += kDefaultJoinWait;
    } while (!state_->waitDone(kDefaultJoinWait));
}

void VRLThread::release() noexcept {
    if (thread_.joinable()) handOff(nullptr);
}

void VRLThread::handOff(const char* why) noexcept {
    // A plain release is silent: the logger hands its own writer threads
    // over this way, and a line here would start another one.
    if (why != nullptr) VRL_LOGI("thread %s handed to the reaper: %s", name_.c_str(), why);
    // Out of memory here ends the process (noexcept): a thread nobody joins
    // is never an option.
    Reaper::instance().adopt(std::move(thread_), std::move(state_), name_);
    state_.reset();
}

size_t VRLThread::reaperPendingForTesting() { return Reaper::instance().pending(); }

size_t VRLThread::reapForTesting(std::chrono::milliseconds wait) { return Reaper::instance().reap(wait, false); }
