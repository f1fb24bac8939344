/*
 * Guards each ring operation with the recursive mutex, so a thread that already holds it can call
 * push, size or take without deadlocking.
 */
#include "OXKit/ScreenRecorder/screen/event_circle_buffer.h"

#include <algorithm>
#include <cstdio>

event_circle_buffer::event_circle_buffer(size_t capacity) : buffer_(capacity) {}

size_t event_circle_buffer::push(const char* data, size_t len) {
    vrl::RecursiveLockGuard lock(mutex_);
    // On standard output, not the log: a full ring happens per callback.
    if (buffer_.full()) std::puts("event_circle_buffer full");
    if (len > 0 && buffer_.capacity() > 0 && data) {
        // Copies just the tail of an oversized push: with capacity 4 and 6 bytes, n is 4 and bytes
        // 2 to 5 go in.
        const size_t n = std::min(len, buffer_.capacity());
        buffer_.insert(buffer_.end(), data + (len - n), data + len);
    }
    return len;
}

size_t event_circle_buffer::size() {
    vrl::RecursiveLockGuard lock(mutex_);
    return buffer_.size();
}

std::vector<char> event_circle_buffer::take(size_t max) {
    vrl::RecursiveLockGuard lock(mutex_);
    const size_t n = std::min(max, buffer_.size());
    std::vector<char> out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.erase_begin(n);
    return out;
}
