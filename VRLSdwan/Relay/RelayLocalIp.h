#pragma once
// The member's local address as it tells the relays at registration: the
// address of the preferred interface, read at most every two minutes and
// shared by every relay socket of the process.

#include <map>
#include <string>

#include "VRLSdwan/Utils/CorbalithNetworkInfo.h"

namespace relaylocalip {

// Age (ms) up to which the last answer is reused.
constexpr long long kCacheMs = 119999;

// The preferred entry of an interface table; null when the table is empty.
const Corbalith::networkInfo* chooseInterface(const std::map<std::string, Corbalith::networkInfo>& table);

// defaultAddress when no interface qualifies; gatewayOut is set only when the
// interfaces were read.
std::string getLocalIp(const std::string& defaultAddress, std::string& gatewayOut);

// Tests: replace the interface table source (empty function restores it) and
// forget the cached answer.
void setInterfaceSourceForTesting(std::map<std::string, Corbalith::networkInfo> (*source)());
void resetCacheForTesting();

}  // namespace relaylocalip
