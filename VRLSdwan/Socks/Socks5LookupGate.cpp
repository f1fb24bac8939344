#include "VRLSdwan/Socks/Socks5LookupGate.h"

#include <algorithm>

namespace Corbalith {

bool Socks5LookupGate::ask(const Address& client, const void* owner, Start start) {
    Client& c = clients_[client];
    if (c.running < std::max<size_t>(perClient_, 1)) {
        ++c.running;
        start();
        return true;
    }
    c.waiting.emplace_back(owner, std::move(start));
    return false;
}

void Socks5LookupGate::done(const Address& client) {
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    Client& c = it->second;
    if (c.running > 0) --c.running;
    if (!c.waiting.empty()) {
        Start next = std::move(c.waiting.front().second);
        c.waiting.pop_front();
        ++c.running;
        next();
        return;
    }
    // Forgotten once idle: the table holds only clients with lookups.
    if (c.running == 0) clients_.erase(it);
}

Socks5LookupGate::Start Socks5LookupGate::withdraw(const Address& client, const void* owner) {
    const auto it = clients_.find(client);
    if (it == clients_.end()) return {};
    auto& waiting = it->second.waiting;
    const auto entry = std::find_if(waiting.begin(), waiting.end(), [owner](const auto& w) { return w.first == owner; });
    if (entry == waiting.end()) return {};
    Start held = std::move(entry->second);
    waiting.erase(entry);
    return held;
}

}  // namespace Corbalith
