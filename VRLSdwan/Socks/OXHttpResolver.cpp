#include "VRLSdwan/Socks/OXHttpResolver.h"

#include <algorithm>
#include <vector>

#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"

namespace Corbalith {

OXHttpResolver::OXHttpResolver() : device_("/dev/urandom") {}

std::string OXHttpResolver::resolve(const char* host, int64_t /*timeoutMs*/) {
    std::vector<std::string> addresses = queryDns(host, 0);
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
