#include "VRLKit/platform/linux/PulseEventFanout.h"

#include "VRLSdwan/Utils/VRLGuardedRun.h"

PulseEventFanout::PulseEventFanout() : thread_("PulseEvents", [this] { run(); }) {}

PulseEventFanout::~PulseEventFanout() {
    {
        vrl::LockGuard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int PulseEventFanout::add(PulseAudioPort::EventHandler handler) {
    vrl::LockGuard lock(mutex_);
    const int token = nextToken_++;
    handlers_[token] = std::move(handler);
    return token;
}

void PulseEventFanout::remove(int token) {
    vrl::UniqueLock lock(mutex_);
    handlers_.erase(token);
    // A handler may remove itself; it must not wait for its own return.
    if (thread_.isCurrent()) return;
    while (delivering_ == token) idle_.wait(lock);
}

void PulseEventFanout::post(PulseEvent event) {
    {
        vrl::LockGuard lock(mutex_);
        queue_.push_back(event);
    }
    wake_.notify_all();
}

void PulseEventFanout::run() {
    vrl::UniqueLock lock(mutex_);
    for (;;) {
        while (!stopping_ && queue_.empty()) wake_.wait(lock);
        if (stopping_) return;
        const PulseEvent event = queue_.front();
        queue_.pop_front();
        // Each handler is looked up afresh, so one removed by an earlier
        // handler of this event is not called.
        int after = 0;
        for (;;) {
            auto it = handlers_.upper_bound(after);
            if (it == handlers_.end()) break;
            after = it->first;
            PulseAudioPort::EventHandler handler = it->second;
            delivering_ = after;
            lock.unlock();
            // One faulty subscriber must not end the delivery to the others.
            vrl::runGuarded("sound-server event handler", [&] { handler(event); });
            lock.lock();
            delivering_ = 0;
            idle_.notify_all();
        }
    }
}
