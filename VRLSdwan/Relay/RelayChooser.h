#pragma once
// The weighted random choice of the path a message travels on. Each
// registered path weighs its relay priority (0 never, 100 best); a peer path
// weighs its member's forwarding ratio scaled by that priority and by how much
// this member already sends through the server relays. Draws come from the
// kit's fast random source, so a seeded test sees repeatable choices.

#include <array>
#include <memory>
#include <vector>

class VRLRelayDetail;

class RelayChooser {
public:
    static constexpr int kMaxPaths = 16;
    static constexpr int kBestSlots = 3;
    using Priorities = std::array<int, kMaxPaths>;
    using Records = std::vector<std::shared_ptr<VRLRelayDetail>>;

    // Every log of an all-zero sum is thinned to one in this many.
    static constexpr int kZeroSumLogEvery = 50;

    struct Facts {
        int candidates = 0;          // server relays, plus the used peer slots when peers count
        long long ownUid = 0;
        int marginRatio = 0;         // the peer layer's bandwidth margin ratio
        long long serverOnlyBytes = -1;  // last second's bytes not sent over peer paths; -1 unknown
    };

    RelayChooser(const Records& records, const Priorities& priorities, const Facts& facts)
        : records_(records), priorities_(priorities), facts_(facts) {}

    int pathWeight(const std::shared_ptr<VRLRelayDetail>& r) const;
    std::shared_ptr<VRLRelayDetail> selectPriorRelay() const;
    std::vector<std::shared_ptr<VRLRelayDetail>> selectBestRelays() const;
    std::shared_ptr<VRLRelayDetail> selectBestPriorRelay() const;

private:
    int candidateCount() const;
    int priorityOf(int index) const;
    std::shared_ptr<VRLRelayDetail> first() const;

    const Records& records_;
    const Priorities& priorities_;
    const Facts facts_;
};
