#pragma once
// The kit's resolver for the SOCKS5 proxy: asks the kit's HTTP-based DNS,
// for no longer than the time it is given, and picks one of its addresses
// at random.

#include <mutex>
#include <random>
#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Socks/DnsResolver.h"

namespace Corbalith {

class OXHttpResolver final : public DnsResolver {
public:
    OXHttpResolver();
    std::string resolve(const char* host, int64_t timeoutMs) override;

private:
    vrl::Mutex mutex_;
    std::random_device device_ VRL_GUARDED_BY(mutex_);
};

// The process-wide instance, made on first use.
OXHttpResolver* getDefResolver();

}  // namespace Corbalith
