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
#include <mutex>
#include <stdexcept>

template <typename T>
class BoundedBlockingQueue {
public:
    explicit BoundedBlockingQueue(int capacity) : capacity_(checked(capacity)) {}

    // Appends `item`, waiting for room; false (item dropped) when `abort`
    // is set before room came.
    bool put(T item, const std::atomic<bool>* abort = nullptr) {
        std::unique_lock<std::mutex> lk(m_);
        notFull_.wait(lk, [&] { return items_.size() < capacity_ || (abort && abort->load()); });
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    T take() {
        std::unique_lock<std::mutex> lk(m_);
        notEmpty_.wait(lk, [&] { return !items_.empty(); });
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    // Waits for an item; false, with nothing taken, once `abort` is set.
    bool take(T& out, const std::atomic<bool>* abort) {
        std::unique_lock<std::mutex> lk(m_);
        notEmpty_.wait(lk, [&] { return !items_.empty() || (abort && abort->load()); });
        if (abort && abort->load()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }
    bool try_take(T& out) {
        std::lock_guard<std::mutex> lk(m_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        items_.clear();
        notFull_.notify_all();
    }
    // Wakes both sides so they re-check their abort flags.
    void wake() {
        std::lock_guard<std::mutex> lk(m_);
        notFull_.notify_all();
        notEmpty_.notify_all();
    }
    size_t size() const {
        std::lock_guard<std::mutex> lk(m_);
        return items_.size();
    }
    bool full() const {
        std::lock_guard<std::mutex> lk(m_);
        return items_.size() >= capacity_;
    }
    size_t capacity() const { return capacity_; }

private:
    static size_t checked(int capacity) {
        if (capacity < 0) throw std::invalid_argument("negative queue capacity");
        return static_cast<size_t>(capacity);
    }

    const size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
};
