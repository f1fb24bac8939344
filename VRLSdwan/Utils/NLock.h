#pragma once
// Scoped lock on an object's recursive mutex, with the one-pass block idiom:
//
//   for (NLock lk(mutex_); lk; lk.setUnlock()) { ...guarded work... }
//
// The body runs exactly once with the mutex held; leaving it in any way
// (break, return, exception) releases the mutex through the destructor.
// setUnlock() only ends the loop; the mutex stays locked until destruction.
//
// NLock works on a boost::recursive_mutex or on VRLRecursiveMutex, the same
// mutex annotated for the clang analysis; the mutex type is deduced from the
// argument. State annotated VRL_GUARDED_BY a VRLRecursiveMutex is checked
// wherever an NLock holds it.

#include <cerrno>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/ThreadAnnotations.h"

// boost::recursive_mutex that the clang analysis knows as a lock. A re-entry
// from a function called with it held is not seen by the (per-function)
// analysis, so re-entry stays allowed.
class VRL_CAPABILITY("mutex") VRLRecursiveMutex : public boost::recursive_mutex {
public:
    void lock() VRL_ACQUIRE() { boost::recursive_mutex::lock(); }
    void unlock() VRL_RELEASE() { boost::recursive_mutex::unlock(); }
};

namespace vrl {
namespace detail {

// Locks `m`, retrying when the wait is interrupted by a signal.
inline void lockRetryingOnEintr(boost::recursive_mutex& m) {
    for (;;) {
        try {
            m.lock();
            return;
        } catch (const boost::lock_error& e) {
            if (e.code().value() != EINTR) throw;
        }
    }
}

}  // namespace detail
}  // namespace vrl

template <typename Mutex>
class NLock {
public:
    explicit NLock(Mutex& m) : mutex_(m), inside_(true) { vrl::detail::lockRetryingOnEintr(mutex_); }
    ~NLock() { mutex_.unlock(); }

    NLock(const NLock&) = delete;
    NLock& operator=(const NLock&) = delete;

    explicit operator bool() const noexcept { return inside_; }
    void setUnlock() noexcept { inside_ = false; }

private:
    boost::recursive_mutex& mutex_;
    bool inside_;
};

template <>
class VRL_SCOPED_CAPABILITY NLock<VRLRecursiveMutex> {
public:
    explicit NLock(VRLRecursiveMutex& m) VRL_ACQUIRE(m) : mutex_(m), inside_(true) {
        vrl::detail::lockRetryingOnEintr(mutex_);
    }
    ~NLock() VRL_RELEASE() { mutex_.boost::recursive_mutex::unlock(); }

    NLock(const NLock&) = delete;
    NLock& operator=(const NLock&) = delete;

    explicit operator bool() const noexcept { return inside_; }
    void setUnlock() noexcept { inside_ = false; }

private:
    VRLRecursiveMutex& mutex_;
    bool inside_;
};
