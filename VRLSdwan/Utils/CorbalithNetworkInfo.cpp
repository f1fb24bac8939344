/*
 * Flattens the platform's address list into a map built afresh on each call.
 */
#include "VRLSdwan/Utils/CorbalithNetworkInfo.h"

#include "VRLSdwan/platform/linux/NetInterfaces.h"

namespace Corbalith {

std::map<std::string, networkInfo> getIpOfAllNetworkInterface() {
    std::map<std::string, networkInfo> out;
    for (const auto& entry : vrl::platform::listIPv4Addresses()) {
        const std::string key = entry.first + "/ipv4";
        // Assignment lets a later duplicate key win; emplace would keep the first.
        out[key] = networkInfo{entry.second, std::string(), std::string(), key};
    }
    return out;
}

}  // namespace Corbalith
