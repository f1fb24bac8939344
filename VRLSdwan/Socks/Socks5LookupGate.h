#pragma once
// Which name lookups of the SOCKS5 proxy may start. A lookup may wait for
// its resolver's network time-outs and holds one of the proxy's lookup
// threads meanwhile; the system resolver cannot be told to stop, so a
// lookup may go on after its session gave up on it. Three bounds keep one
// client from holding the threads every other client needs:
// - each client address has at most `perClient` lookups running, those of
//   ended sessions included: a client whose names never answer cannot start
//   new ones by letting its sessions end; its further names wait in its own
//   line, in order, and never hold up another address's;
// - at most `inFlight` lookups run for sessions still waiting for them;
// - a lookup whose session ended leaves those places for the sessions that
//   still wait, up to `stuck` such lookups in all; beyond that it keeps its
//   place until it returns.
// The proxy has `inFlight + stuck` lookup threads, so a new client address
// finds a thread while ended sessions' lookups hold no more than `stuck`.
// Proxy thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace Corbalith {

class Socks5LookupGate {
public:
    using Address = boost::asio::ip::address;
    // Starts the lookup (it hands it to a lookup thread and returns).
    using Start = std::function<void()>;

    struct Limits {
        size_t perClient;
        size_t inFlight;
        size_t stuck;
    };

    explicit Socks5LookupGate(Limits limits);
    Socks5LookupGate(const Socks5LookupGate&) = delete;
    Socks5LookupGate& operator=(const Socks5LookupGate&) = delete;

    // Lookups that may run at once: the proxy's number of lookup threads.
    size_t threads() const { return limits_.inFlight + limits_.stuck; }

    // Runs `start` now when `client` and the proxy have a free place;
    // otherwise queues it under `owner` until they have. True when it ran.
    bool ask(const Address& client, const void* owner, Start start);
    // The lookup `owner` started returned: queued ones may start.
    void done(const void* owner);
    // `owner`'s session ended: a queued lookup leaves the line, and what it
    // held is handed back, so that the caller decides when it goes (it may
    // hold the owner); a running one counts as an ended session's from now.
    Start giveUp(const void* owner);
    // Drops every queued lookup: the proxy is going, and a queued entry
    // holds its session, which holds this gate.
    void clear() { waiting_.clear(); }

private:
    struct Waiting {
        Address client;
        const void* owner;
        Start start;
    };
    // Where a running lookup is counted.
    enum class Counted {
        // Its session waits for it: among the `inFlight`.
        kInFlight,
        // Its session ended: among the `stuck`.
        kStuck,
        // Its session ended while the `stuck` were full: still among the
        // `inFlight`, until a stuck one returns.
        kStuckInFlight,
    };
    struct Running {
        Address client;
        Counted counted = Counted::kInFlight;
    };

    bool clientHasPlace(const Address& client) const;
    // Counts `r`, whose session ended, among the stuck when they have room.
    void countStuck(Running& r);
    // Starts queued lookups, oldest first, while places are free.
    void startWaiting();
    void run(const Address& client, const void* owner, const Start& start);

    const Limits limits_;
    // Lookups running per client address; an address without any is not
    // listed.
    std::map<Address, size_t> perClient_;
    std::map<const void*, Running> running_;
    // Running lookups whose session still waits, and those whose ended.
    size_t inFlight_ = 0;
    size_t stuck_ = 0;
    std::deque<Waiting> waiting_;
};

}  // namespace Corbalith
