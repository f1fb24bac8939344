#include "VRLSdwan/Socks/OXHttpResolver.h"

#include <algorithm>
#include <vector>

#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace Corbalith {

OXHttpResolver::OXHttpResolver() : device_("/dev/urandom") {}

std::string OXHttpResolver::resolve(const char* host, int64_t timeoutMs) {
    // No source is waited for after the session has given up on the name:
    // the proxy's lookup thread is free again by then.
    std::vector<std::string> addresses = queryDns(host, 0, vrl::KitClock::steadyMs() + timeoutMs);
    if (addresses.empty()) return std::string();
    if (addresses.size() == 1) return addresses.front();
    unsigned int seed;
    {
        vrl::LockGuard lk(mutex_);
        seed = device_();
    }
    std::mt19937 engine(seed);
    std::shuffle(addresses.begin(), addresses.end(), engine);
    return addresses.front();
}

OXHttpResolver* getDefResolver() {
    static OXHttpResolver instance;
    return &instance;
}

}  // namespace Corbalith
