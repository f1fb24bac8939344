#pragma once
// A stand-in for a call's media transport session as the data engine sees it
// (VRLDataTransport): it records what the engine sends and, when joined to a
// FakeDataRelay, hands each frame to the other members' sessions on the
// relay's own delivery thread, dropping a seeded share of the frames. It does
// not repair losses or model the session's queues; it is the engine's
// counterpart only.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "VRLKit/Data/VRLDataTransport.h"

namespace vrltest {

class FakeDataRelay;

class FakeDataTransport : public VRLDataTransport, public std::enable_shared_from_this<FakeDataTransport> {
public:
    struct Sent {
        shared_const_buffer data;
        shared_const_buffer context;
        short seq;
        long long to;  // 0 for every member
    };

    explicit FakeDataTransport(long long uid) : uid_(uid) {}

    void sendData(shared_const_buffer data, shared_const_buffer context, short seq) override {
        record({data, context, seq, 0});
    }
    void sendData(shared_const_buffer data, shared_const_buffer context, short seq, long long to) override {
        record({data, context, seq, to});
    }
    void setDataDelegate(std::shared_ptr<VRLDataTransportDelegate> delegate) override {
        std::lock_guard<std::mutex> lk(mutex_);
        delegate_ = std::move(delegate);
    }

    // A complete frame from member `from`, handed on like the session does.
    void deliver(const shared_const_buffer& data, const shared_const_buffer& context, short seq, long long from) {
        std::shared_ptr<VRLDataTransportDelegate> target;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            target = delegate_;
        }
        if (target) target->didReceiveData(shared_from_this(), data, context, seq, from);
    }

    std::shared_ptr<VRLDataTransportDelegate> dataDelegate() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return delegate_;
    }
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return sent_;
    }
    // Ends the session's side of the reference cycle, as closing does.
    void close() { setDataDelegate(nullptr); }
    long long uid() const { return uid_; }
    void joinRelay(std::shared_ptr<FakeDataRelay> relay) {
        std::lock_guard<std::mutex> lk(mutex_);
        relay_ = std::move(relay);
    }
    // Keeps only the count of sent frames (for long runs).
    void setRecording(bool on) {
        std::lock_guard<std::mutex> lk(mutex_);
        recording_ = on;
    }

private:
    inline void record(const Sent& s);

    const long long uid_;
    mutable std::mutex mutex_;
    std::shared_ptr<VRLDataTransportDelegate> delegate_;
    std::vector<Sent> sent_;
    std::weak_ptr<FakeDataRelay> relay_;
    bool recording_ = true;
};

// Forwards frames between the sessions joined to it, in sending order, on
// one delivery thread; drops each frame towards each member with a seeded
// probability.
class FakeDataRelay : public std::enable_shared_from_this<FakeDataRelay> {
public:
    FakeDataRelay(double lossRate, uint32_t seed) : lossRate_(lossRate), rng_(seed), thread_([this] { run(); }) {}
    ~FakeDataRelay() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    FakeDataRelay(const FakeDataRelay&) = delete;
    FakeDataRelay& operator=(const FakeDataRelay&) = delete;

    void join(const std::shared_ptr<FakeDataTransport>& session) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            members_.push_back(session);
        }
        session->joinRelay(shared_from_this());
    }

    void forward(long long from, const FakeDataTransport::Sent& frame) {
        std::lock_guard<std::mutex> lk(mutex_);
        for (const auto& weak : members_) {
            const auto member = weak.lock();
            if (!member || member->uid() == from) continue;
            if (frame.to != 0 && frame.to != member->uid()) continue;
            ++offered_;
            if (std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < lossRate_) {
                ++dropped_;
                continue;
            }
            queue_.push_back({member, frame, from});
        }
        cv_.notify_one();
    }

    // Blocks until every queued frame has been handed on.
    void drain() {
        std::unique_lock<std::mutex> lk(mutex_);
        idle_.wait(lk, [this] { return queue_.empty() && !busy_; });
    }
    uint64_t offered() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return offered_;
    }
    uint64_t dropped() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return dropped_;
    }

private:
    struct Item {
        std::weak_ptr<FakeDataTransport> to;
        FakeDataTransport::Sent frame;
        long long from;
    };

    void run() {
        std::unique_lock<std::mutex> lk(mutex_);
        for (;;) {
            cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Item item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lk.unlock();
            if (const auto to = item.to.lock()) to->deliver(item.frame.data, item.frame.context, item.frame.seq, item.from);
            lk.lock();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    const double lossRate_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::mt19937 rng_;
    std::vector<std::weak_ptr<FakeDataTransport>> members_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    uint64_t offered_ = 0;
    uint64_t dropped_ = 0;
    std::thread thread_;
};

inline void FakeDataTransport::record(const Sent& s) {
    std::shared_ptr<FakeDataRelay> relay;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (recording_) sent_.push_back(s);
        relay = relay_.lock();
    }
    if (relay) relay->forward(uid_, s);
}

}  // namespace vrltest
