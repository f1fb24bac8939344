#pragma once
// Which name lookups of the SOCKS5 proxy may start. A lookup may wait for
// its resolver's network time-outs and holds one of the proxy's few lookup
// threads meanwhile: one client asking slow names as fast as it likes would
// otherwise hold all of them, and every other client's names would wait in
// line behind its own. So each client address has at most `perClient`
// lookups running; its further ones wait in its own line, in order, and
// never hold up another address's.
//
// A place is given back when the lookup returns, not when its session gives
// up on it: a lookup nobody waits for still holds its thread.
// Proxy thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace Corbalith {

class Socks5LookupGate {
public:
    using Address = boost::asio::ip::address;
    // Starts the lookup (it hands it to a lookup thread and returns).
    using Start = std::function<void()>;

    explicit Socks5LookupGate(size_t perClient) : perClient_(perClient) {}
    Socks5LookupGate(const Socks5LookupGate&) = delete;
    Socks5LookupGate& operator=(const Socks5LookupGate&) = delete;

    // Runs `start` now when `client` has a free place; otherwise queues it
    // under `owner` until one is given back. True when it ran.
    bool ask(const Address& client, const void* owner, Start start);
    // A lookup of `client` returned: its next queued one starts.
    void done(const Address& client);
    // The owner's queued lookup is no longer wanted. What it held is handed
    // back, so that the caller decides when it goes (it may hold the owner).
    Start withdraw(const Address& client, const void* owner);
    // Drops every queued lookup: the proxy is going, and a queued entry
    // holds its session, which holds this gate.
    void clear() { clients_.clear(); }

private:
    struct Client {
        size_t running = 0;
        std::deque<std::pair<const void*, Start>> waiting;
    };

    const size_t perClient_;
    std::map<Address, Client> clients_;
};

}  // namespace Corbalith
