#pragma once
// A blocking FIFO between the live push's threads. It may be given a
// capacity: a push into a full queue then drops the oldest element and hands
// it back, so that the producer can free and log it (a long outage must not
// grow memory without end).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <utility>

#include "VRLSdwan/Utils/VRLMutex.h"

template <typename T>
class concurrent_queue {
public:
    // 0: unbounded.
    explicit concurrent_queue(size_t capacity = 0) : capacity_(capacity) {}
    concurrent_queue(const concurrent_queue&) = delete;
    concurrent_queue& operator=(const concurrent_queue&) = delete;

    // Appends `value`; when the queue was full its oldest element is moved
    // into `*dropped` (when given) and true is returned.
    bool push(T value, T* dropped = nullptr) {
        bool full = false;
        {
            vrl::LockGuard lock(mutex_);
            if (capacity_ > 0 && queue_.size() >= capacity_) {
                full = true;
                if (dropped != nullptr) *dropped = std::move(queue_.front());
                queue_.pop_front();
            }
            queue_.push_back(std::move(value));
            size_ = queue_.size();
        }
        cond_.notify_one();
        return full;
    }

    void wait_and_pop(T& out) {
        vrl::UniqueLock lock(mutex_);
        while (queue_.empty()) cond_.wait(lock);
        out = std::move(queue_.front());
        queue_.pop_front();
        size_ = queue_.size();
    }

    // As wait_and_pop, but gives up after `timeout`: false when nothing came.
    template <typename Rep, typename Period>
    bool wait_and_pop_for(T& out, std::chrono::duration<Rep, Period> timeout) {
        vrl::UniqueLock lock(mutex_);
        if (!cond_.wait_for(lock, timeout, [this]() VRL_REQUIRES(mutex_) { return !queue_.empty(); })) return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        size_ = queue_.size();
        return true;
    }

    bool try_pop(T& out) {
        vrl::LockGuard lock(mutex_);
        if (queue_.empty()) return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        size_ = queue_.size();
        return true;
    }

    void clear() {
        std::deque<T> gone;
        vrl::LockGuard lock(mutex_);
        gone.swap(queue_);
        size_ = 0;
    }

    // Read without the lock by callers that only log or compare it.
    size_t size() const { return size_.load(std::memory_order_relaxed); }
    size_t capacity() const { return capacity_; }

private:
    const size_t capacity_;
    vrl::Mutex mutex_;
    std::condition_variable_any cond_;
    std::deque<T> queue_ VRL_GUARDED_BY(mutex_);
    std::atomic<size_t> size_{0};
};
