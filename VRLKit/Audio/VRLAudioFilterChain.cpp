/*
 * Keeps the capture filters in running order, with one filter per type, and passes PCM through
 * them in place. Changes and queries lock the list, while process runs on a copy, so slow filter
 * work never holds up a change.
 */
#include "VRLKit/Audio/VRLAudioFilterChain.h"

#include <algorithm>

void VRLAudioFilterChain::add(FilterPtr filter) {
    if (!filter) return;
    vrl::RecursiveLockGuard lk(lock_);
    const int type = filter->filterType();
    auto same = std::find_if(filters_.begin(), filters_.end(),
                             [type](const FilterPtr& f) { return f->filterType() == type; });
    // Replacing in place keeps the order: a new type 1 filter in the list 4, 1, 5 stays second. A
    // null filter was already turned away above.
    if (same != filters_.end()) {
        *same = std::move(filter);
    } else if (type == VRLAudioFilterProtocol::kEchoCancellation) {
        filters_.insert(filters_.begin(), std::move(filter));
    } else {
        filters_.push_back(std::move(filter));
    }
}

bool VRLAudioFilterChain::remove(int type) {
    vrl::RecursiveLockGuard lk(lock_);
    auto it = std::find_if(filters_.begin(), filters_.end(),
                           [type](const FilterPtr& f) { return f->filterType() == type; });
    if (it == filters_.end()) return false;
    filters_.erase(it);
    return true;
}

VRLAudioFilterChain::FilterPtr VRLAudioFilterChain::find(int type) const {
    vrl::RecursiveLockGuard lk(lock_);
    for (const auto& f : filters_) {
        if (f->filterType() == type) return f;
    }
    return nullptr;
}

std::vector<VRLAudioFilterChain::FilterPtr> VRLAudioFilterChain::filters() const {
    vrl::RecursiveLockGuard lk(lock_);
    return filters_;
}

size_t VRLAudioFilterChain::size() const {
    vrl::RecursiveLockGuard lk(lock_);
    return filters_.size();
}

void VRLAudioFilterChain::process(char* data, int bytes, bool muted) const {
    // The copy also shares ownership, so a filter removed during the pass still runs in it and
    // stays alive until the loop ends.
    for (const auto& f : filters()) {
        if (muted && f->skipWhileMuted()) continue;
        f->filterAudio(data, bytes);
    }
}
