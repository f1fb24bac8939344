#include "VRLSdwan/Relay/TurnInfoGate.h"

#include <tuple>
#include <utility>

#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/KitClock.h"

bool TurnInfoGate::admit(const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s) {
    vrl::LockGuard lk(mutex_);
    auto& relay = relays_
                      .emplace(std::piecewise_construct, std::forward_as_tuple(static_cast<int>(msg.tid)),
                               std::forward_as_tuple(perRelay_, intervalMs_))
                      .first->second;
    if (relay.budget.take(vrl::KitClock::steadyMs())) {
        relay.held.reset();
        relay.socket.reset();
        return true;
    }
    relay.held = msg.clone();
    relay.socket = s;
    return false;
}

std::vector<TurnInfoGate::Held> TurnInfoGate::takeHeld() {
    std::vector<Held> out;
    vrl::LockGuard lk(mutex_);
    for (auto& [tid, relay] : relays_) {
        (void)tid;
        if (!relay.held) continue;
        if (auto s = relay.socket.lock(); s && s->isOpen()) out.push_back({std::move(relay.held), std::move(s)});
        relay.held.reset();
        relay.socket.reset();
    }
    return out;
}
