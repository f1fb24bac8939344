#pragma once
// The relay set of one media session, shared by the session, the metrics and
// the relay socket: the server relays (address "host:port" and published key)
// and the path records the relay socket makes for them and for the peer-relay
// slots. The metrics read the two counts through MetrixRelaySet while the
// socket fills or replaces records, so the records sit behind their own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Metrix/MetrixRelaySet.h"

class VRLRelayDetail;

class UdpRelayInfo : public MetrixRelaySet {
public:
    using RelayList = std::vector<std::pair<std::string, std::string>>;

    UdpRelayInfo() = default;
    UdpRelayInfo(RelayList relays, int32_t p2pRatio)
        : srv_udp_relay_list(std::move(relays)),
          srv_udp_relay_cnt(static_cast<int32_t>(srv_udp_relay_list.size())),
          p2p_enabled_ratio(p2pRatio) {}

    int serverRelayCount() const override { return srv_udp_relay_cnt.load(); }
    int relayDetailCount() const override;

    // The record at a path index; null outside the list.
    std::shared_ptr<VRLRelayDetail> detail(int index) const;
    std::vector<std::shared_ptr<VRLRelayDetail>> details() const;
    void appendDetail(std::shared_ptr<VRLRelayDetail> d);
    // Puts d at index (which must exist); returns the record it replaced.
    std::shared_ptr<VRLRelayDetail> replaceDetail(int index, std::shared_ptr<VRLRelayDetail> d);

    // Written by the relay socket under its own lock (creation, changeRelay).
    RelayList srv_udp_relay_list;
    std::atomic<int32_t> srv_udp_relay_cnt{0};
    // 0 turns every peer-to-peer feature off; above 0 the peer-relay slots exist.
    int32_t p2p_enabled_ratio = 0;

private:
    mutable vrl::Mutex mutex_;
    std::vector<std::shared_ptr<VRLRelayDetail>> relay_details VRL_GUARDED_BY(mutex_);
};
