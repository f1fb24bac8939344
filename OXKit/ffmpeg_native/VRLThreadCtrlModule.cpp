/*
 * Parks a worker thread on a condition variable until another thread lets it run or end.
 * Controllers write ctrl_; the worker reads it in checkThreadCtrl() and answers in state_, all
 * under m_. A stop or join thus takes effect at the worker's next check, not at the call.
 */
#include "OXKit/ffmpeg_native/VRLThreadCtrlModule.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

VRLThreadCtrlModule::VRLThreadCtrlModule() : state_(0), ctrl_(VRLTC_STOP) {
    VRL_LOGD("%p", static_cast<void*>(this));
}

VRLThreadCtrlModule::VRLThreadCtrlModule(VRL_THREAD_CTRL ctrl) : state_(ctrl), ctrl_(ctrl) {
    VRL_LOGD("%d %p", static_cast<int>(ctrl), static_cast<void*>(this));
}

void VRLThreadCtrlModule::setRun() {
    VRL_LOGI("setRun %p", static_cast<void*>(this));
    vrl::LockGuard lk(m_);
    ctrl_ = VRLTC_RUN;
    cv_.notify_all();
}

void VRLThreadCtrlModule::setStop() {
    VRL_LOGI("setStop %p", static_cast<void*>(this));
    vrl::LockGuard lk(m_);
    // No wake is sent: a waiting worker is already stopped, and a running one sees the new value
    // at its next check.
    ctrl_ = VRLTC_STOP;
}

void VRLThreadCtrlModule::setJoin() {
    VRL_LOGI("setJoin %p", static_cast<void*>(this));
    vrl::LockGuard lk(m_);
    ctrl_ = VRLTC_JOIN;
    cv_.notify_all();
}

int VRLThreadCtrlModule::getState() const {
    vrl::LockGuard lk(m_);
    return state_;
}

VRL_THREAD_CTRL VRLThreadCtrlModule::getCtrl() const {
    vrl::LockGuard lk(m_);
    return ctrl_;
}

bool VRLThreadCtrlModule::checkThreadCtrl() {
    vrl::UniqueLock lk(m_);
    VRL_LOGD("check() begin.%p\n", static_cast<void*>(this));
    if (ctrl_ == VRLTC_JOIN) {
        VRL_LOGI("check join: ctrl : join.\n");
        state_ = 0;
        return false;
    }
    if (ctrl_ == VRLTC_RUN) {
        VRL_LOGD("check on: ctrl : %d.\n", static_cast<int>(ctrl_));
        state_ = 1;
        return true;
    }
    VRL_LOGI("check STOP begin: ctrl : VRLTC_STOP.%p\n", static_cast<void*>(this));
    // Set before the wait, which gives up m_, so getState() reads 0 while the worker is parked.
    state_ = 0;
    // One wait: a wake that still finds stop runs the loop once more and
    // stops again at the next check. Spurious wakes are absorbed the same way.
    cv_.wait(lk);
    state_ = 1;
    VRL_LOGI("check STOP end: thread ctl is join/on: %d, %p\n", static_cast<int>(ctrl_), static_cast<void*>(this));
    if (ctrl_ == VRLTC_JOIN) {
        state_ = 0;
        return false;
    }
    return true;
}
