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

// std::recursive_mutex, annotated the same way; the kit's only recursive
// mutex (held with RecursiveLockGuard or NLock). The analysis looks at one
// function at a time, so a re-entry from a function called with it held is
// not reported; a re-entry within one function is.
class VRL_CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() VRL_ACQUIRE() { m_.lock(); }
    void unlock() VRL_RELEASE() { m_.unlock(); }
    bool try_lock() VRL_TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

// Holds the mutex from construction to destruction.
template <typename M>
class VRL_SCOPED_CAPABILITY BasicLockGuard {
public:
    explicit BasicLockGuard(M& m) VRL_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~BasicLockGuard() VRL_RELEASE() { m_.unlock(); }
    BasicLockGuard(const BasicLockGuard&) = delete;
    BasicLockGuard& operator=(const BasicLockGuard&) = delete;

private:
    M& m_;
};

using LockGuard = BasicLockGuard<Mutex>;
using RecursiveLockGuard = BasicLockGuard<RecursiveMutex>;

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
