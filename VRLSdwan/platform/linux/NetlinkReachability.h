#pragma once
// Reachability from the kernel's routing tables: a netlink dump answers the
// synchronous test, and a netlink socket subscribed to the link, IPv4 address
// and IPv4 route groups wakes a thread this object owns.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/platform/linux/ReachabilitySource.h"
#include "VRLSdwan/platform/linux/RouteState.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace vrl {
namespace platform {

class NetlinkReachability : public ReachabilitySource {
public:
    NetlinkReachability() = default;
    ~NetlinkReachability() override;
    NetlinkReachability(const NetlinkReachability&) = delete;
    NetlinkReachability& operator=(const NetlinkReachability&) = delete;

    std::optional<bool> probe() override;
    bool startWatching(Callback onChange) override;
    void stopWatching() override;

    // One dump of links, IPv4 addresses and IPv4 routes of the calling
    // thread's network namespace.
    static std::optional<RouteState> readRouteState();

private:
    struct Watch;
    vrl::Mutex mutex_;
    std::shared_ptr<Watch> watch_ VRL_GUARDED_BY(mutex_);
    VRLThread thread_ VRL_GUARDED_BY(mutex_);
};

}  // namespace platform
}  // namespace vrl
