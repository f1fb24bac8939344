#pragma once
// A scripted kernel for VRLNetworkState: set the reachability, then call
// announce() to play a batch of kernel events. The change callback runs on
// the thread that calls announce() (and once inside startWatching()).
//
//   auto fake = std::make_shared<vrltest::FakeReachabilitySource>();
//   auto monitor = std::make_shared<VRLNetworkState>(fake);
//   monitor->start();
//   fake->setReachable(false);
//   fake->announce();   // the change signal fires once

#include <atomic>
#include <mutex>

#include "VRLSdwan/platform/linux/ReachabilitySource.h"

namespace vrltest {

class FakeReachabilitySource : public vrl::platform::ReachabilitySource {
public:
    explicit FakeReachabilitySource(bool reachable = true) : reachable_(reachable) {}

    void setReachable(bool r) { reachable_ = r; }
    // Makes probe() fail, as when the kernel cannot be asked.
    void setProbeFails(bool f) { probeFails_ = f; }
    // Makes startWatching() fail.
    void setWatchFails(bool f) { watchFails_ = f; }
    bool watching() const {
        std::lock_guard<std::mutex> l(m_);
        return static_cast<bool>(callback_);
    }
    int watchStarts() const { return watchStarts_; }

    // Plays one batch of kernel events; false when nobody watches.
    bool announce() {
        Callback cb;
        {
            std::lock_guard<std::mutex> l(m_);
            cb = callback_;
        }
        if (!cb) return false;
        cb();
        return true;
    }

    std::optional<bool> probe() override {
        if (probeFails_) return std::nullopt;
        return reachable_.load();
    }
    bool startWatching(Callback onChange) override {
        if (watchFails_) return false;
        {
            std::lock_guard<std::mutex> l(m_);
            if (callback_) return true;
            callback_ = onChange;
            ++watchStarts_;
        }
        onChange();
        return true;
    }
    void stopWatching() override {
        std::lock_guard<std::mutex> l(m_);
        callback_ = nullptr;
    }

private:
    mutable std::mutex m_;
    Callback callback_;
    std::atomic<bool> reachable_;
    std::atomic<bool> probeFails_{false};
    std::atomic<bool> watchFails_{false};
    std::atomic<int> watchStarts_{0};
};

}  // namespace vrltest
