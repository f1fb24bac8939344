#pragma once
// A fixed-capacity PCM byte ring behind a recursive mutex. A push into a
// full ring overwrites the oldest bytes, so it always holds the newest ones;
// readers lock it, take bytes from the front and erase what they took.

#include <cstddef>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"

class event_circle_buffer {
public:
    explicit event_circle_buffer(size_t capacity);

    // Appends the newest min(len, capacity) bytes; returns len.
    size_t push(const char* data, size_t len);
    size_t size();
    // Up to `max` bytes from the front, erased from the ring.
    std::vector<char> take(size_t max);

    vrl::RecursiveMutex mutex_;
    boost::circular_buffer<char> buffer_ VRL_GUARDED_BY(mutex_);
};
