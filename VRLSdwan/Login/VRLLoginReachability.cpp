#include "VRLSdwan/Login/VRLLoginManagerImpl.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"

// The manager follows the reachability monitor through its change signal. The
// slot holds the manager weakly, so a monitor that outlives the manager
// calls into nothing.

void VRLLoginManagerImpl::connectReachability() {
    if (!networkState_) return;
    std::weak_ptr<VRLLoginManagerImpl> weak = shared_from_this();
    auto connection = networkState_->changeSignal.connect([weak] {
        if (auto mgr = weak.lock()) mgr->reachabilityChanged();
    });
    vrl::LockGuard lk(mutex_);
    reachabilityConnection_.disconnect();
    reachabilityConnection_ = connection;
}

void VRLLoginManagerImpl::disconnectReachability() {
    vrl::LockGuard lk(mutex_);
    reachabilityConnection_.disconnect();
}

bool VRLLoginManagerImpl::isNetworkReachable() { return networkState_ && networkState_->isReachable(); }
