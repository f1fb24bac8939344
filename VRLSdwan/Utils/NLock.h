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

class NLock {
public:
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
    ~NLock() { mutex_.unlock(); }

    NLock(const NLock&) = delete;
    NLock& operator=(const NLock&) = delete;

    explicit operator bool() const noexcept { return inside_; }
    void setUnlock() noexcept { inside_ = false; }

private:
    boost::recursive_mutex& mutex_;
    bool inside_;
};
