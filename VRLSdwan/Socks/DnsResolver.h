#pragma once
// Name resolution for the local SOCKS5 proxy: when installed, it is asked for
// a requested domain name before the system resolver. The proxy never deletes
// a resolver; whoever installed it owns it.

#include <cstdint>
#include <string>

namespace Corbalith {

class DnsResolver {
public:
    // The address text (dotted IPv4 or IPv6) for `host`, or an empty text
    // when it has none. Called on the proxy's resolver threads, several
    // names at once, so it must be safe to call concurrently: a slow answer
    // holds one of them, not the running sessions. The session gives up on
    // the name `timeoutMs` (at least 1) after the call: a resolver that
    // returns by then gives its thread back to the other clients' names,
    // one that does not keeps it from them, and its client's place too.
    virtual std::string resolve(const char* host, int64_t timeoutMs) = 0;

protected:
    ~DnsResolver() = default;
};

}  // namespace Corbalith
