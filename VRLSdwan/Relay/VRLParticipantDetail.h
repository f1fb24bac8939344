#pragma once
// The relay socket's record of one remote member. This holds what a path
// record reads of it (whether the member forwards for the others); the
// peer-to-peer layer adds the rest of the member's state.

#include <atomic>
#include <cstdint>

class VRLParticipantDetail {
public:
    virtual ~VRLParticipantDetail() = default;

    bool p2pRelayEnabled() const { return p2pRelayEnabled_.load(std::memory_order_acquire); }
    void setP2pRelayEnabled(bool on) { p2pRelayEnabled_.store(on, std::memory_order_release); }

    // The member's user id and the share (percent) of traffic it offers to forward.
    std::atomic<long long> uid{0};
    std::atomic<int32_t> relayRatio{0};

private:
    std::atomic<bool> p2pRelayEnabled_{false};
};
