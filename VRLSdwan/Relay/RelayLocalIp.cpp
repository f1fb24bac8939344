/*
 * Answers with the address of one preferred interface and keeps it in a single cache for the whole
 * process. While the cached address is fresh getLocalIp returns it; otherwise it reads the
 * interface table, lets chooseInterface pick an entry and stores that entry's address. The cache
 * mutex is held during the whole read, so simultaneous callers wait and share one answer.
 */
#include "VRLSdwan/Relay/RelayLocalIp.h"

#include <algorithm>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace relaylocalip {
namespace {

constexpr uint32_t kRelogChance = 20;

struct Cache {
    vrl::Mutex mutex;
    std::string lastRet VRL_GUARDED_BY(mutex);
    long long lastRetTime VRL_GUARDED_BY(mutex) = 0;
    bool logged VRL_GUARDED_BY(mutex) = false;
    std::map<std::string, Corbalith::networkInfo> (*source)() VRL_GUARDED_BY(mutex) = nullptr;
};

Cache& cache() {
    static Cache c;
    return c;
}

bool startsWith(const std::string& key, const std::string& prefix) {
    const size_t n = std::min(key.size(), prefix.size());
    return key.compare(0, n, prefix, 0, n) == 0;
}

}  // namespace

// The result points into the table and is valid only as long as the table is. Among the exact
// names the list order decides, in the later passes the table's key order: of en5 and eth1, en5 is
// taken although eth is listed first.
const Corbalith::networkInfo* chooseInterface(const std::map<std::string, Corbalith::networkInfo>& table) {
    if (table.empty()) return nullptr;
    static const char* const kExact[] = {"en0/ipv4", "en0/ipv6", "pdp_ip0/ipv4", "pdp_ip0/ipv6", "en0", "pdp_ip0", "eth0"};
    for (const char* k : kExact) {
        const auto it = table.find(k);
        if (it != table.end()) return &it->second;
    }
    static const char* const kWired[] = {"eth", "Eth", "en", "wl", "pdp_ip", "WLAN"};
    static const char* const kVirtual[] = {"tap", "tun", "vmnet"};
    for (const auto& [key, info] : table)
        for (const char* p : kWired)
            if (startsWith(key, p)) return &info;
    for (const auto& [key, info] : table)
        for (const char* p : kVirtual)
            if (startsWith(key, p)) return &info;
    return &table.begin()->second;
}

std::string getLocalIp(const std::string& defaultAddress, std::string& gatewayOut) {
    Cache& c = cache();
    vrl::LockGuard lk(c.mutex);
    const long long now = vrl::KitClock::wallMs();
    // An empty lastRet is no hit, so until an address is found each call reads the interfaces
    // again.
    if (!c.lastRet.empty() && now - c.lastRetTime <= kCacheMs) return c.lastRet;
    c.lastRetTime = now;
    const auto table = c.source ? c.source() : Corbalith::getIpOfAllNetworkInterface();
    if (table.empty()) return defaultAddress;
    if (!c.logged || vrl::Random::chance(1, kRelogChance)) {
        for (const auto& [key, info] : table)
            VRL_LOGI("Local ip address: %s :%s. gateway:%s,id:%s", key.c_str(), info.address.c_str(),
                     info.gateway.c_str(), info.id.c_str());
        c.logged = true;
    }
    const auto* chosen = chooseInterface(table);
    c.lastRet = chosen->address;
    gatewayOut = chosen->gateway;
    return c.lastRet;
}

// An answer already cached stays in use until it ages out, so a test that needs the new table at
// once also calls resetCacheForTesting.
void setInterfaceSourceForTesting(std::map<std::string, Corbalith::networkInfo> (*source)()) {
    vrl::LockGuard lk(cache().mutex);
    cache().source = source;
}

// The source and the logged flag are kept.
void resetCacheForTesting() {
    vrl::LockGuard lk(cache().mutex);
    cache().lastRet.clear();
    cache().lastRetTime = 0;
}

}  // namespace relaylocalip
