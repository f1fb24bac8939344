#pragma once
// Scoped lock on an object's recursive mutex, with the one-pass block idiom:
//
//   for (NLock lk(mutex_); lk; lk.setUnlock()) { ...guarded work... }
//
// The body runs exactly once with the mutex held; leaving it in any way
// (break, return, exception) releases the mutex through the destructor.
// setUnlock() only ends the loop; the mutex stays locked until destruction.
//
// The mutex is a vrl::RecursiveMutex (VRLSdwan/Utils/VRLMutex.h): state
// annotated VRL_GUARDED_BY it is checked by the clang analysis wherever an
// NLock holds it. Headers not yet converted still pass a
// boost::recursive_mutex, which NLock locks the same way without the check.

#include <cerrno>
#include <system_error>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/ThreadAnnotations.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace detail {

// Locks `m`, retrying when the wait is interrupted by a signal: a lock
// request cut short by a signal is not a failure of the caller's work.
// Any other failure is thrown on.
template <typename M>
void lockRetryingOnEintr(M& m) VRL_NO_THREAD_SAFETY_ANALYSIS /* callers carry the annotation */ {
    for (;;) {
        try {
            m.lock();
            return;
        } catch (const std::system_error& e) {
            if (e.code().value() != EINTR) throw;
        } catch (const boost::system::system_error& e) {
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
    Mutex& mutex_;
    bool inside_;
};

template <>
class VRL_SCOPED_CAPABILITY NLock<vrl::RecursiveMutex> {
public:
    explicit NLock(vrl::RecursiveMutex& m) VRL_ACQUIRE(m) : mutex_(m), inside_(true) {
        vrl::detail::lockRetryingOnEintr(mutex_);
    }
    ~NLock() VRL_RELEASE() { mutex_.unlock(); }

    NLock(const NLock&) = delete;
    NLock& operator=(const NLock&) = delete;

    explicit operator bool() const noexcept { return inside_; }
    void setUnlock() noexcept { inside_ = false; }

private:
    vrl::RecursiveMutex& mutex_;
    bool inside_;
};
