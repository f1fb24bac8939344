#pragma once
// Fixed-capacity FIFO between one producing and one consuming thread: put
// waits while full, take waits while empty. Either side can be given an abort
// flag so that it never stays blocked once the pair is being stopped: whoever
// sets the flag calls wake() (or clear(), for a producer). A stop that relied
// on an item put for the consumer could be lost to a clear() from a third
// thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <stdexcept>

#include "VRLSdwan/Utils/VRLMutex.h"

template <typename T>
class BoundedBlockingQueue {
public:
    explicit BoundedBlockingQueue(int capacity) : capacity_(checked(capacity)) {}

    // Appends `item`, waiting for room; false (item dropped) when `abort`
    // is set before room came.
    bool put(T item, const std::atomic<bool>* abort = nullptr) {
        vrl::UniqueLock lk(m_);
        while (items_.size() >= capacity_ && !(abort && abort->load())) notFull_.wait(lk);
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    T take() {
        vrl::UniqueLock lk(m_);
        while (items_.empty()) notEmpty_.wait(lk);
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    // Waits for an item; false, with nothing taken, once `abort` is set.
    bool take(T& out, const std::atomic<bool>* abort) {
        vrl::UniqueLock lk(m_);
        while (items_.empty() && !(abort && abort->load())) notEmpty_.wait(lk);
        if (abort && abort->load()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }
    bool try_take(T& out) {
        vrl::LockGuard lk(m_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }
    void clear() {
        vrl::LockGuard lk(m_);
        items_.clear();
        notFull_.notify_all();
    }
    // Wakes both sides so they re-check their abort flags.
    void wake() {
        vrl::LockGuard lk(m_);
        notFull_.notify_all();
        notEmpty_.notify_all();
    }
    size_t size() const {
        vrl::LockGuard lk(m_);
        return items_.size();
    }
    bool full() const {
        vrl::LockGuard lk(m_);
        return items_.size() >= capacity_;
    }
    size_t capacity() const { return capacity_; }

private:
    static size_t checked(int capacity) {
        if (capacity < 0) throw std::invalid_argument("negative queue capacity");
        return static_cast<size_t>(capacity);
    }

    const size_t capacity_;
    mutable vrl::Mutex m_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> items_ VRL_GUARDED_BY(m_);
};
