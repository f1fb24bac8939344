#include "VRLSdwan/Relay/TurnInfoGate.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "VRLSdwan/Relay/VirtualUdpSocket.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace {
// A size beyond a budget's range is beyond the budget itself.
uint32_t units(size_t bytes) {
    return static_cast<uint32_t>(std::min<size_t>(bytes, std::numeric_limits<uint32_t>::max()));
}
}  // namespace

TurnInfoGate::Relay& TurnInfoGate::relay(int tid) {
    return relays_.emplace(std::piecewise_construct, std::forward_as_tuple(tid), std::forward_as_tuple(limits_))
        .first->second;
}

size_t TurnInfoGate::textRoom(int tid, size_t datagramBytes) {
    const int64_t now = vrl::KitClock::steadyMs();
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    const size_t paid = datagramBytes * limits_.textPerDatagramByte;
    return std::max({size_t{r.read.room(now)}, size_t{r.examined.room(now)}, paid});
}

TurnInfoGate::Verdict TurnInfoGate::charge(int tid, size_t datagramBytes, size_t textBytes) {
    const int64_t now = vrl::KitClock::steadyMs();
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    if (textBytes == 0) return r.read.takeN(now, units(datagramBytes)) ? Verdict::kSpent : Verdict::kRefused;
    // The text to read, and never less than the datagram itself.
    if (r.read.takeN(now, units(std::max(textBytes, datagramBytes)))) return Verdict::kReadNow;
    if (textBytes <= datagramBytes * limits_.textPerDatagramByte) return Verdict::kExamine;
    return r.examined.takeN(now, units(textBytes)) ? Verdict::kExamine : Verdict::kRefused;
}

void TurnInfoGate::dropHeld(int tid) {
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    r.held.reset();
    r.socket.reset();
}

void TurnInfoGate::hold(int tid, TurnInfo turnInfo, const std::shared_ptr<VirtualUdpSocket>& s) {
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    r.held = std::move(turnInfo);
    r.socket = s;
}

std::vector<TurnInfoGate::Held> TurnInfoGate::takeHeld() {
    std::vector<Held> out;
    vrl::LockGuard lk(mutex_);
    for (auto& [tid, r] : relays_) {
        if (!r.held) continue;
        if (auto s = r.socket.lock(); s && s->isOpen()) out.push_back({std::move(r.held), tid, std::move(s)});
        r.held.reset();
        r.socket.reset();
    }
    return out;
}
