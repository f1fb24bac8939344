/*
 * Collects the datagrams a socket delivers on its own thread so that a test on another thread can
 * wait for them and look at them. Each delivery first runs the optional hook, then is counted and,
 * if wanted, stored under one mutex, and the condition variable wakes whoever sits in waitFor. The
 * hook has a mutex of its own, so it can be swapped while deliveries go on.
 */
#pragma once
// A delegate that records what a virtual UDP socket hands it, with waits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "VRLSdwan/Relay/AsyncUdpSocketDelegate.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VirtualChannel.h"

namespace relaytest {

class RecordingDelegate : public AsyncUdpSocketDelegate {
public:
    struct Received {
        std::shared_ptr<VirtualChannel> channel;
        std::shared_ptr<VRLUdpMessage> msg;
    };

    void receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) override {
        Hook hook;
        {
            // The hook is copied under its lock but called with no lock held, so it may itself
            // call setOnReceive or count() without a deadlock.
            std::lock_guard<std::mutex> lk(hookMutex_);
            hook = onReceive;
        }
        if (hook) hook(channel, msg);
        std::lock_guard<std::mutex> lk(mutex_);
        if (keep) received_.push_back({std::move(channel), std::move(msg)});
        // Counted even when keep is false, so waitFor still works while received() stays empty.
        ++count_;
        cv_.notify_all();
    }

    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, timeout, [&] { return count_ >= n; });
    }
    size_t count() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return count_;
    }
    std::vector<Received> received() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return received_;
    }

    // Runs on the socket's thread before the datagram is recorded.
    using Hook = std::function<void(const std::shared_ptr<VirtualChannel>&, const std::shared_ptr<VRLUdpMessage>&)>;
    // Set before the socket starts, or through setOnReceive once it runs.
    Hook onReceive;
    void setOnReceive(Hook hook) {
        std::lock_guard<std::mutex> lk(hookMutex_);
        onReceive = std::move(hook);
    }
    bool keep = true;

private:
    mutable std::mutex mutex_;
    std::mutex hookMutex_;
    std::condition_variable cv_;
    std::vector<Received> received_;
    size_t count_ = 0;
};

}  // namespace relaytest
