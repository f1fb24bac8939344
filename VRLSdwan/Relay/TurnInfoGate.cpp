#include "VRLSdwan/Relay/TurnInfoGate.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/KitClock.h"

TurnInfoGate::Verdict TurnInfoGate::admit(int tid, size_t cost, const TurnInfo& turnInfo,
                                          const std::shared_ptr<VirtualUdpSocket>& s) {
    // A cost beyond the budget's range is beyond the budget itself.
    const auto units = static_cast<uint32_t>(std::min<size_t>(cost, std::numeric_limits<uint32_t>::max()));
    vrl::LockGuard lk(mutex_);
    auto& relay = relays_
                      .emplace(std::piecewise_construct, std::forward_as_tuple(tid),
                               std::forward_as_tuple(bytesPerRelay_, intervalMs_))
                      .first->second;
    const bool fits = relay.budget.takeN(vrl::KitClock::steadyMs(), units);
    if (!turnInfo) return fits ? Verdict::kSpent : Verdict::kOverBudget;
    if (fits) {
        relay.held.reset();
        relay.socket.reset();
        return Verdict::kReadNow;
    }
    relay.held = turnInfo;
    relay.socket = s;
    return Verdict::kHeld;
}

std::vector<TurnInfoGate::Held> TurnInfoGate::takeHeld() {
    std::vector<Held> out;
    vrl::LockGuard lk(mutex_);
    for (auto& [tid, relay] : relays_) {
        if (!relay.held) continue;
        if (auto s = relay.socket.lock(); s && s->isOpen()) out.push_back({std::move(relay.held), tid, std::move(s)});
        relay.held.reset();
        relay.socket.reset();
    }
    return out;
}
