#include "VRLSdwan/Socks/Socks5LookupGate.h"

#include <algorithm>
#include <utility>

namespace Corbalith {

namespace {
// A bound of 0 would never let a lookup run.
size_t atLeastOne(size_t n) { return std::max<size_t>(n, 1); }
}  // namespace

Socks5LookupGate::Socks5LookupGate(Limits limits)
    : limits_{atLeastOne(limits.perClient), atLeastOne(limits.inFlight), limits.stuck} {}

bool Socks5LookupGate::clientHasPlace(const Address& client) const {
    const auto it = perClient_.find(client);
    return it == perClient_.end() || it->second < limits_.perClient;
}

void Socks5LookupGate::run(const Address& client, const void* owner, const Start& start) {
    ++perClient_[client];
    running_[owner] = Running{client};
    ++inFlight_;
    start();
}

bool Socks5LookupGate::ask(const Address& client, const void* owner, Start start) {
    // Whatever waits could not start, so it is not passed over: it waits for
    // a place of its own client or for one of the proxy's.
    if (inFlight_ < limits_.inFlight && clientHasPlace(client)) {
        run(client, owner, start);
        return true;
    }
    waiting_.push_back(Waiting{client, owner, std::move(start)});
    return false;
}

void Socks5LookupGate::startWaiting() {
    while (inFlight_ < limits_.inFlight) {
        const auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                       [this](const Waiting& w) { return clientHasPlace(w.client); });
        if (next == waiting_.end()) return;
        Waiting w = std::move(*next);
        waiting_.erase(next);
        run(w.client, w.owner, w.start);
    }
}

void Socks5LookupGate::countStuck(Running& r) {
    if (stuck_ >= limits_.stuck) {
        r.counted = Counted::kStuckInFlight;
        return;
    }
    r.counted = Counted::kStuck;
    --inFlight_;
    ++stuck_;
}

void Socks5LookupGate::done(const void* owner) {
    const auto it = running_.find(owner);
    if (it == running_.end()) return;
    const auto client = perClient_.find(it->second.client);
    if (client != perClient_.end() && --client->second == 0) perClient_.erase(client);
    if (it->second.counted == Counted::kStuck) {
        --stuck_;
    } else {
        --inFlight_;
    }
    running_.erase(it);
    // A lookup that outlived its session while the stuck ones were full
    // takes the place given back, leaving its own to a waiting session.
    const auto ended = std::find_if(running_.begin(), running_.end(),
                                    [](const auto& r) { return r.second.counted == Counted::kStuckInFlight; });
    if (ended != running_.end()) countStuck(ended->second);
    startWaiting();
}

Socks5LookupGate::Start Socks5LookupGate::giveUp(const void* owner) {
    const auto queued =
        std::find_if(waiting_.begin(), waiting_.end(), [owner](const Waiting& w) { return w.owner == owner; });
    if (queued != waiting_.end()) {
        Start held = std::move(queued->start);
        waiting_.erase(queued);
        return held;
    }
    // A running lookup keeps its thread until the resolver returns, and its
    // client's place with it; the place of a waiting session is given back.
    const auto it = running_.find(owner);
    if (it == running_.end() || it->second.counted != Counted::kInFlight) return {};
    countStuck(it->second);
    startWaiting();
    return {};
}

}  // namespace Corbalith
