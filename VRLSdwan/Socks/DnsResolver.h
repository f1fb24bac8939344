#pragma once
// Name resolution for the local SOCKS5 proxy: when installed, it is asked for
// a requested domain name before the system resolver. The proxy never deletes
// a resolver; whoever installed it owns it.

#include <string>

namespace Corbalith {

class DnsResolver {
public:
    // The address text (dotted IPv4 or IPv6) for `host`, or an empty text
    // when it has none. Called on the proxy's resolver threads, for up to
    // Socks5Svr::kMaxLookupsInFlight names at once, so it must be safe to call
    // concurrently: a slow answer holds one of them, not the running sessions.
    virtual std::string resolve(const char* host) = 0;

protected:
    ~DnsResolver() = default;
};

}  // namespace Corbalith
