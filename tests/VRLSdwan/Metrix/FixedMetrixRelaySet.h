#pragma once
// A relay set of fixed counts for metrics tests without a relay socket.

#include <atomic>

#include "VRLSdwan/Metrix/MetrixRelaySet.h"

class FixedMetrixRelaySet : public MetrixRelaySet {
public:
    FixedMetrixRelaySet(int servers, int details) : servers_(servers), details_(details) {}
    int serverRelayCount() const override { return servers_.load(); }
    int relayDetailCount() const override { return details_.load(); }
    void set(int servers, int details) {
        servers_.store(servers);
        details_.store(details);
    }

private:
    std::atomic<int> servers_;
    std::atomic<int> details_;
};
