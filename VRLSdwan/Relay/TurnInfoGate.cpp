/*
 * Keeps three byte budgets per relay path and, beside them, the turn info that waits for the next
 * tick. readRoom only looks at the budgets and chargeRead takes from them, so each read has to be
 * followed by its charge; chargeExamination does both in one step. hold, keepRefused and dropHeld
 * maintain one order: whatever is in refused came after held. All of this is guarded by one mutex.
 */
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
    // Without the limit a size of 5 GiB would wrap to 1 GiB and be charged too little.
    return static_cast<uint32_t>(std::min<size_t>(bytes, std::numeric_limits<uint32_t>::max()));
}
}  // namespace

// An existing record is returned as it is, with its budgets partly spent; a new one is built in
// place from limits_.
TurnInfoGate::Relay& TurnInfoGate::relay(int tid) {
    return relays_.emplace(std::piecewise_construct, std::forward_as_tuple(tid), std::forward_as_tuple(limits_))
        .first->second;
}

// Say 500 compressed bytes pay for 2000 of text. With 10000 left to read, the room is 10000 if
// beyondRatio still has 8000, else 2000; with 1500 left it is 0.
size_t TurnInfoGate::readRoom(int tid, size_t datagramBytes, bool compressed) {
    const int64_t now = vrl::KitClock::steadyMs();
    const size_t paid = examinedRoom(datagramBytes, compressed);
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    const size_t room = std::min<size_t>(r.read.room(now), limits_.maxTextBytes);
    // Too little left to take all the datagram pays for itself: a failure to
    // inflate within the room would tell nothing, so it goes to examination.
    if (room < paid) return 0;
    if (room > paid && r.beyondRatio.room(now) < room - paid) return paid;
    return room;
}

void TurnInfoGate::chargeRead(int tid, size_t datagramBytes, bool compressed, size_t room, size_t textBytes) {
    const int64_t now = vrl::KitClock::steadyMs();
    const size_t paid = examinedRoom(datagramBytes, compressed);
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    // The text read, and never less than the datagram itself.
    r.read.takeN(now, units(std::max(textBytes, datagramBytes)));
    // What inflated in vain beyond what the datagram pays for.
    if (textBytes == 0 && room > paid) r.beyondRatio.takeN(now, units(room - paid));
}

// Reads only the constant limits_, so it needs no lock.
size_t TurnInfoGate::examinedRoom(size_t datagramBytes, bool compressed) const {
    const size_t most = compressed ? datagramBytes * limits_.textPerDatagramByte : datagramBytes;
    return std::min(most, limits_.maxTextBytes);
}

size_t TurnInfoGate::chargeExamination(int tid, size_t datagramBytes, bool compressed, int relays) {
    const int64_t now = vrl::KitClock::steadyMs();
    const size_t paid = examinedRoom(datagramBytes, compressed);
    // The share is passed with each charge because the window was built with the whole session's
    // allowance; a changed relay count thus counts at once. At least 1 is used, which avoids a
    // division by zero.
    const uint32_t share = limits_.examinedBytesPerSession / static_cast<uint32_t>(std::max(relays, 1));
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    if (!r.examined.takeN(now, units(paid), share)) return 0;
    if (compressed && paid < limits_.maxTextBytes && r.beyondRatio.takeN(now, units(limits_.maxTextBytes - paid)))
        return limits_.maxTextBytes;
    return paid;
}

void TurnInfoGate::keepRefused(int tid, Datagram datagram, const std::shared_ptr<VirtualUdpSocket>& s) {
    // With a limit of 0 the code below would pop from an empty deque.
    if (limits_.refusedKept == 0) return;
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    if (r.refused.size() >= limits_.refusedKept) r.refused.pop_front();
    r.refused.push_back(std::move(datagram));
    r.socket = s;
}

void TurnInfoGate::dropHeld(int tid) {
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    r.held.reset();
    r.refused.clear();
    r.socket.reset();
}

void TurnInfoGate::hold(int tid, TurnInfo turnInfo, const std::shared_ptr<VirtualUdpSocket>& s) {
    vrl::LockGuard lk(mutex_);
    auto& r = relay(tid);
    r.held = std::move(turnInfo);
    r.refused.clear();
    r.socket = s;
}

std::vector<TurnInfoGate::Held> TurnInfoGate::takeHeld() {
    std::vector<Held> out;
    vrl::LockGuard lk(mutex_);
    for (auto& [tid, r] : relays_) {
        if (!r.held && r.refused.empty()) continue;
        // Only a weak reference waits here, so a waiting datagram does not keep its socket alive.
        // The refused ones are copied in reverse, from oldest first to newest first.
        if (auto s = r.socket.lock(); s && s->isOpen())
            out.push_back({std::move(r.held), {r.refused.rbegin(), r.refused.rend()}, tid, std::move(s)});
        // Cleared for closed sockets too. The record itself stays, so taking what waits does not
        // refill the relay's budgets.
        r.held.reset();
        r.refused.clear();
        r.socket.reset();
    }
    return out;
}
