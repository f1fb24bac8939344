#pragma once
// The ordered list of capture filters a capture stream runs through. The
// echo canceller always comes first (it must see the microphone signal as
// captured). Adding, replacing, removing and querying take the chain's lock;
// a pass works on a snapshot, so a filter replaced during a pass finishes its
// chunk and is released afterwards.

#include <memory>
#include <vector>

#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLAudioFilterChain {
public:
    using FilterPtr = std::shared_ptr<VRLAudioFilterProtocol>;

    // Adds the filter (echo cancellation at the front, others at the end);
    // a filter of the same type is replaced in place.
    void add(FilterPtr filter);
    // Removes the filter of that type; false when there is none.
    bool remove(int type);
    FilterPtr find(int type) const;
    std::vector<FilterPtr> filters() const;
    size_t size() const;

    // Runs every filter in order on the data; while muted, filters that skip
    // while muted are left out.
    void process(char* data, int bytes, bool muted) const;

private:
    mutable vrl::RecursiveMutex lock_;
    std::vector<FilterPtr> filters_ VRL_GUARDED_BY(lock_);
};
