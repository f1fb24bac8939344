#pragma once
// std::mutex with the capability annotations the clang analysis reads, and
// the two scoped holders the kit uses with it. Same cost as std::mutex.

#include <condition_variable>
#include <mutex>

#include "VRLSdwan/Utils/ThreadAnnotations.h"

namespace vrl {

class VRL_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VRL_ACQUIRE() { m_.lock(); }
    void unlock() VRL_RELEASE() { m_.unlock(); }
    bool try_lock() VRL_TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Holds the mutex from construction to destruction.
class VRL_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& m) VRL_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() VRL_RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_;
};

// Holds the mutex like LockGuard, and lets a condition variable
// (std::condition_variable_any) release it while waiting.
class VRL_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& m) VRL_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~UniqueLock() VRL_RELEASE() {
        if (held_) m_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    // For the condition variable, which pairs each unlock with a lock.
    void lock() VRL_ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() VRL_RELEASE() {
        held_ = false;
        m_.unlock();
    }

private:
    Mutex& m_;
    bool held_ = true;
};

}  // namespace vrl
