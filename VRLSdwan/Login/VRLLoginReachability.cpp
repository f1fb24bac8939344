#include "VRLLoginManagerImpl.h"

// How the manager follows the reachability monitor. Until the monitor's
// interface is wired here, only the test probe answers.

void VRLLoginManagerImpl::connectReachability() {}

void VRLLoginManagerImpl::disconnectReachability() { reachabilityConnection_.disconnect(); }

bool VRLLoginManagerImpl::isNetworkReachable() {
    std::function<bool()> probe;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        probe = reachabilityProbe_;
    }
    return probe ? probe() : false;
}
