// The named timers of a call, the keep-alive watchdog and the device
// preparation threads.
#include <functional>
#include <utility>

#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

// One armed timer of the table. `fired` is set when its task starts, so
// that the watchdog on another thread can tell without touching the table.
// The task, which holds the manager, lives here rather than in the pending
// wait: a cancel drops it at once, also when the wait had already expired
// and its firing sits behind a busy queue, where the task would keep the
// manager (and all it holds) until the queue got to it.
struct VRLCallManager::NamedTimer {
    VRLTimerPtr timer;
    vrl::KitClock::time_point due;
    std::atomic<bool> fired{false};
    std::atomic<bool> cancelled{false};

    void arm(std::function<void()> work) {
        vrl::LockGuard lk(mutex);
        task = std::move(work);
    }
    // Empty once cancelled or already taken.
    std::function<void()> take() {
        vrl::LockGuard lk(mutex);
        return std::exchange(task, nullptr);
    }

private:
    vrl::Mutex mutex;
    std::function<void()> task VRL_GUARDED_BY(mutex);
};

// The call record is written only inside firings, on the signal thread or
// the queue: a task that reads it runs under the machine's firing lock.
void VRLCallManager::withRecord(const std::function<void()>& work) {
    const auto machine = std::atomic_load(&stateMachine);
    if (machine) {
        machine->runLocked(work);
    } else {
        work();
    }
}

void VRLCallManager::armTimer(const std::string& name, unsigned long long ms, void (VRLCallManager::*step)()) {
    auto self = shared_from_this();
    armTask(name, ms, [self, step] { (self.get()->*step)(); });
}

void VRLCallManager::armTask(const std::string& name, unsigned long long ms, std::function<void()> task) {
    const VRLStrand q = requireQueue();
    auto entry = std::make_shared<NamedTimer>();
    std::weak_ptr<NamedTimer> weakEntry = entry;
    auto self = shared_from_this();
    entry->arm([self, weakEntry, task = std::move(task)] {
        self->withRecord([&] {
            // Looked at under the firing lock, which the end of a call holds
            // while it cancels the timers: a firing that had to wait for
            // that end does not run a step of the call that is over (a
            // periodic one would arm itself again and keep the manager).
            const auto e = weakEntry.lock();
            if (e && !e->cancelled.load()) task();
        });
    });
    std::shared_ptr<NamedTimer> replaced;
    {
        vrl::LockGuard lk(callMutex_);
        // The wait holds only the entry, weakly: an entry that has left the
        // table (cancelled, or replaced by a timer of the same name) is not
        // run by a firing that was already on its way.
        entry->timer = VRLDispatch::sharedInst().scheduleOnQueue(
            q,
            [weakEntry] {
                const auto e = weakEntry.lock();
                if (!e) return;
                auto work = e->take();
                if (!work) return;
                e->fired.store(true);
                work();
            },
            ms);
        entry->due = entry->timer->expiry();
        auto& slot = timers[name];
        replaced = std::move(slot);
        slot = std::move(entry);
    }
    if (replaced) dropTimer(*replaced);
}

size_t VRLCallManager::dropTimer(NamedTimer& entry) {
    entry.cancelled.store(true);
    // Destroyed here, not by a queued firing: once the call is over, the
    // owner's reference is the manager's last one.
    entry.take();
    return entry.timer ? entry.timer->cancel() : 0;
}

void VRLCallManager::cancelAllTimers() {
    TimerTable table;
    VRLTimerPtr watchdog;
    {
        vrl::LockGuard lk(callMutex_);
        table.swap(timers);
        watchdog = std::move(watchdogTimer_);
        watchdogTimer_.reset();
    }
    if (watchdog) watchdog->cancel();
    for (const auto& entry : table) {
        const size_t cancelled = dropTimer(*entry.second);
        VRL_LOGI("Canceled timer: %s, canceled size: %d", entry.first.c_str(), static_cast<int>(cancelled));
    }
}

std::vector<std::string> VRLCallManager::timerNamesForTesting() const {
    std::vector<std::string> names;
    vrl::LockGuard lk(callMutex_);
    for (const auto& entry : timers) names.push_back(entry.first);
    return names;
}

bool VRLCallManager::timersDueByStartedForTesting(vrl::KitClock::time_point t) const {
    vrl::LockGuard lk(callMutex_);
    for (const auto& entry : timers) {
        if (entry.second->due <= t && !entry.second->fired.load()) return false;
    }
    return true;
}

bool VRLCallManager::hasTransportSessionForTesting() const {
    vrl::LockGuard lk(callMutex_);
    return transportSession != nullptr;
}

// Three seconds after entering InCall the watchdog looks whether the first
// keep-alive step ran. It only reads the entry's flags from its own thread;
// a forced step runs on the queue, where the call's state lives.
void VRLCallManager::startKeepAliveWatchdog(const std::shared_ptr<NamedTimer>& keepAlive) {
    std::weak_ptr<VRLCallManager> weak = shared_from_this();
    std::weak_ptr<NamedTimer> weakEntry = keepAlive;
    auto& dispatch = VRLDispatch::sharedInst();
    auto timer = dispatch.scheduleOnQueue(
        dispatch.SharedQ,
        [weak, weakEntry] {
            const auto self = weak.lock();
            if (!self) return;
            const auto entry = weakEntry.lock();
            if (!entry || entry->cancelled.load() || entry->fired.load()) {
                VRL_LOGI("temp keepalive check: already fired. PASS.");
                return;
            }
            VRL_LOGW("temp keepalive check: NOT fired. fire it forcely.");
            self->post([self, weakEntry] {
                const auto e = weakEntry.lock();
                if (!e || e->cancelled.load() || e->fired.load()) return;
                self->keepAlivedState();
            });
            auto& d = VRLDispatch::sharedInst();
            d.scheduleOnQueue(
                d.SerialQ, [] { VRL_LOGI("temp keepalive check2: timer in serial queue"); }, kWatchdogProbeDelayMs);
            d.scheduleOnQueue(
                d.SharedQ, [] { VRL_LOGI("temp keepalive check2: timer in shared queue"); }, kWatchdogProbeDelayMs);
            d.runOnQueue(d.SerialQ, [] { VRL_LOGI("temp keepalive check3: async in serial queue"); });
        },
        kKeepAliveWatchdogMs);
    vrl::LockGuard lk(callMutex_);
    watchdogTimer_ = std::move(timer);
}

void VRLCallManager::startPrepareDevicesThread(const char* name) {
    // The thread holds the manager only while it prepares: a strong capture
    // would live until the thread's own exit, so the manager's last reference
    // could die there, after the body had reported its end, and the thread
    // would reach the reaper too late to be joined before the process exits.
    std::weak_ptr<VRLCallManager> weak = shared_from_this();
    VRLThread thread(
        name,
        [weak] {
            const auto self = weak.lock();
            if (!self) return;
            bool microphone = false, speaker = false, camera = false;
            self->prepareDevices(microphone, speaker, camera, false);
        },
        VRLThread::Uses::kOnlyWhatItHolds);
    vrl::LockGuard lk(callMutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->finished()) {
            it->join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    threads_.push_back(std::move(thread));
}

