#pragma once
// A local TCP proxy speaking the CONNECT subset of SOCKS version 5: no
// authentication, IPv4 and domain-name destinations. Requested names go to
// an installed resolver first, then to the system resolver.
//
// The server listens on 127.0.0.1 unless it is made with `allInterfaces`:
// without authentication, a listener on every interface would let the whole
// network use the machine as a relay. It runs on the thread that calls
// start(), which returns once tryStop() was called and the last session has
// ended. Sessions idle for kIdleTimeoutMs are closed, and so are sessions
// that have not started relaying kHandshakeTimeoutMs after they were
// accepted. At most maxSessions() run at once: a further connection takes
// the place of the oldest session of the client address holding the most,
// whatever that session is doing, so that sessions kept busy from one
// address cannot keep other clients out; when its own address would then
// hold as many as that one, it is refused instead.
// Clients on other machines (possible with `allInterfaces`) are refused
// loopback, unspecified and link-local destinations and this machine's own
// addresses, also when a name resolves to one. Names are looked up off the
// proxy's thread, at most kMaxLookupsInFlight at once for sessions that wait
// for them and at most kMaxLookupsPerClient of one client address, whose
// further names wait in that address's own line: a client asking slow names
// keeps only its own waiting. A session whose name has no answer
// kLookupTimeoutMs after its request ends (it leaves time to connect within
// the handshake deadline); the installed resolver is told that deadline. A
// lookup the system resolver goes on with after its session ended keeps its
// client's place and its thread, but not its place among those in flight,
// up to kMaxStuckLookups such lookups; a session that ends while its name
// waits in line is not looked up.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "VRLSdwan/Socks/DnsResolver.h"

namespace Corbalith {

class Socks5ServerImpl;

class Socks5Svr {
public:
    // No step of a session (handshake, request, relay in either direction)
    // may wait longer than this.
    static constexpr int64_t kIdleTimeoutMs = 30000;
    // Handshake, request, resolution and connection together.
    static constexpr int64_t kHandshakeTimeoutMs = 5000;
    static constexpr size_t kDefaultMaxSessions = 256;
    // Name lookups (installed resolver, then the system's) running at once
    // for sessions that wait for them.
    static constexpr size_t kMaxLookupsInFlight = 4;
    // Lookups of one client address, those of its ended sessions included:
    // the others stay free for the rest.
    static constexpr size_t kMaxLookupsPerClient = 2;
    // Lookups that went on after their session ended: each holds a thread of
    // its own until its resolver returns, beside the kMaxLookupsInFlight.
    static constexpr size_t kMaxStuckLookups = 8;
    // From the request to the lookup's answer, waiting in line included.
    static constexpr int64_t kLookupTimeoutMs = 3000;

    // Listens on `port` (0: the system chooses, and the port is printed).
    // `bufferSize` is the size of each of a session's two buffers, at least
    // 10. Raises boost::system::system_error when the port cannot be bound.
    Socks5Svr(int port, int bufferSize, int verbose, bool allInterfaces = false);
    ~Socks5Svr();
    Socks5Svr(const Socks5Svr&) = delete;
    Socks5Svr& operator=(const Socks5Svr&) = delete;

    // Runs the server on the calling thread until it has stopped. Never raises.
    void start();
    // Stops accepting; running sessions go on until they end. Any thread.
    void tryStop();
    int realPort() const;
    // -1: silent; 0: failures; 1: connections; 2: every record.
    void setVerboseLevel(int level);
    // True while the listener is open and the run loop has not stopped.
    bool isAlive() const;
    // Installs a resolver for sessions accepted afterwards (null: system
    // resolver only); returns the previous one, or null when there was none
    // or it was the default instance. It is asked on threads of the proxy's
    // own, never on the one running start().
    DnsResolver* setCustomDnsResolver(DnsResolver* resolver);
    DnsResolver* setDefaultCustomDnsResolver();

    void setMaxSessions(size_t n);
    size_t maxSessions() const;
    // Sessions alive now.
    size_t sessionCountForTesting() const;

private:
    boost::asio::io_context ioContext_;
    std::unique_ptr<Socks5ServerImpl> impl_;
};

}  // namespace Corbalith
