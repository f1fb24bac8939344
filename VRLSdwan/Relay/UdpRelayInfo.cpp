/*
 * Each method takes mutex_ for its whole body and hands out shared pointers or a copied vector, so
 * a caller can keep using a record after another thread has replaced it in the list.
 */
#include "VRLSdwan/Relay/UdpRelayInfo.h"

#include "VRLSdwan/Relay/VRLRelayDetail.h"

int UdpRelayInfo::relayDetailCount() const {
    vrl::LockGuard lk(mutex_);
    return static_cast<int>(relay_details.size());
}

std::shared_ptr<VRLRelayDetail> UdpRelayInfo::detail(int index) const {
    vrl::LockGuard lk(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= relay_details.size()) return nullptr;
    return relay_details[static_cast<size_t>(index)];
}

std::vector<std::shared_ptr<VRLRelayDetail>> UdpRelayInfo::details() const {
    vrl::LockGuard lk(mutex_);
    return relay_details;
}

void UdpRelayInfo::appendDetail(std::shared_ptr<VRLRelayDetail> d) {
    vrl::LockGuard lk(mutex_);
    relay_details.push_back(std::move(d));
}

std::shared_ptr<VRLRelayDetail> UdpRelayInfo::replaceDetail(int index, std::shared_ptr<VRLRelayDetail> d) {
    vrl::LockGuard lk(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= relay_details.size()) return nullptr;
    // Moving the old record out first hands its reference to the caller, so it is not released
    // under the lock. On a bad index d is dropped and the list stays unchanged.
    auto old = std::move(relay_details[static_cast<size_t>(index)]);
    relay_details[static_cast<size_t>(index)] = std::move(d);
    return old;
}
