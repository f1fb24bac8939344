/*
 * Builds the proxy implementation on the server's own io_context and controls it from outside.
 * start() lends the calling thread to that context until its work runs out or an exception, which
 * is logged, ends the loop. The other calls pass settings and queries to the implementation.
 * isAlive() joins the listener's state with the context's, so it can already be true before
 * start().
 */
#include "VRLSdwan/Socks/Socks5Svr.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "VRLSdwan/Socks/OXHttpResolver.h"
#include "VRLSdwan/Socks/Socks5ServerImpl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace Corbalith {

namespace {
// The reply to a CONNECT is 10 bytes; the handshake and request are read
// into the same buffer.
constexpr int kMinBufferSize = 10;
}  // namespace

// The maximum is taken before the cast, so a bufferSize of -1 becomes 10 rather than a huge
// size_t.
Socks5Svr::Socks5Svr(int port, int bufferSize, int verbose, bool allInterfaces)
    : impl_(std::make_unique<Socks5ServerImpl>(
          ioContext_, static_cast<uint16_t>(port), static_cast<size_t>(std::max(bufferSize, kMinBufferSize)),
          static_cast<int16_t>(verbose), allInterfaces, kDefaultMaxSessions, kIdleTimeoutMs, kHandshakeTimeoutMs,
          kLookupTimeoutMs,
          Socks5LookupGate::Limits{kMaxLookupsPerClient, kMaxLookupsInFlight, kMaxStuckLookups})) {
    if (static_cast<uint16_t>(port) == 0) {
        std::printf("socks5 bind port:%d\n", impl_->realPort);
        // A piped stdout is buffered, so without the flush a reader waiting for the port could
        // wait on.
        std::fflush(stdout);
    }
}

Socks5Svr::~Socks5Svr() {
    // The listener first, then the io_context (a member declared earlier),
    // which ends every session still pending.
    impl_.reset();
}

void Socks5Svr::start() {
    try {
        // A context whose run() has ended stays stopped, and a further run() would return at once;
        // restart() clears that state.
        ioContext_.restart();
        ioContext_.run();
    } catch (const std::exception& e) {
        VRL_LOGW("socks5 server %d unknown std exception. Server will stop. %s", realPort(), e.what());
    } catch (...) {
        VRL_LOGE("SHOULD NOT HAPPEN: socks5 server %d unknown exception. Server will stop. %s", realPort(), "");
    }
}

void Socks5Svr::tryStop() { impl_->tryStop(); }

int Socks5Svr::realPort() const { return impl_->realPort; }

void Socks5Svr::setVerboseLevel(int level) { impl_->verboseLevel = static_cast<int16_t>(level); }

bool Socks5Svr::isAlive() const { return impl_->listening() && !ioContext_.stopped(); }

DnsResolver* Socks5Svr::setCustomDnsResolver(DnsResolver* resolver) {
    DnsResolver* previous = impl_->dnsResolver.exchange(resolver);
    return previous == getDefResolver() ? nullptr : previous;
}

DnsResolver* Socks5Svr::setDefaultCustomDnsResolver() { return setCustomDnsResolver(getDefResolver()); }

void Socks5Svr::setMaxSessions(size_t n) { impl_->maxSessions = n; }

size_t Socks5Svr::maxSessions() const { return impl_->maxSessions.load(); }

size_t Socks5Svr::sessionCountForTesting() const { return impl_->liveSessions->load(); }

}  // namespace Corbalith
