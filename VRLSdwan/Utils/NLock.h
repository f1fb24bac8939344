#pragma once
// Scoped lock on an object's recursive mutex, with the one-pass block idiom:
//
//   for (NLock lk(mutex_); lk; lk.setUnlock()) { ...guarded work... }
//
// The body runs exactly once with the mutex held; leaving it in any way
// (break, return, exception) releases the mutex through the destructor.
// setUnlock() only ends the loop; the mutex stays locked until destruction.

#include <cerrno>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/ThreadAnnotations.h"

// boost::recursive_mutex that the clang analysis knows as a lock, for state
// annotated VRL_GUARDED_BY it. A re-entry from a function called with it held
// is not seen by the (per-function) analysis, so re-entry stays allowed.
class VRL_CAPABILITY("mutex") VRLRecursiveMutex : public boost::recursive_mutex {
public:
    void lock() VRL_ACQUIRE() { boost::recursive_mutex::lock(); }
    void unlock() VRL_RELEASE() { boost::recursive_mutex::unlock(); }
};

class VRL_SCOPED_CAPABILITY NLock {
public:
    explicit NLock(VRLRecursiveMutex& m) VRL_ACQUIRE(m) : NLock(static_cast<boost::recursive_mutex&>(m)) {}
    explicit NLock(boost::recursive_mutex& m) : mutex_(m), inside_(true) {
        for (;;) {
            try {
                mutex_.lock();
                return;
            } catch (const boost::lock_error& e) {
                if (e.code().value() != EINTR) throw;
            }
        }
    }
    ~NLock() VRL_RELEASE() { mutex_.unlock(); }

    NLock(const NLock&) = delete;
    NLock& operator=(const NLock&) = delete;

    explicit operator bool() const noexcept { return inside_; }
    void setUnlock() noexcept { inside_ = false; }

private:
    boost::recursive_mutex& mutex_;
    bool inside_;
};
