/*
 * Wraps std::mutex together with a scope guard that locks on construction and unlocks on
 * destruction, early returns and exceptions included.
 */
#pragma once
// Plain (non-recursive) mutex of the device module.

#include <mutex>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class Mutex {
public:
    void Lock() { m_.lock(); }
    void Unlock() { m_.unlock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

class MutexLock {
public:
    // The mutex must be non-null and outlive the guard.
    explicit MutexLock(Mutex* m) : m_(m) { m_->Lock(); }
    ~MutexLock() { m_->Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* m_;
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
