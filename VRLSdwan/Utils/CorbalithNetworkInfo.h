#pragma once
// The machine's local IPv4 addresses, as the relay transport reports them.

#include <map>
#include <string>

namespace Corbalith {

struct networkInfo {
    std::string address;
    std::string gateway;  // not known on this platform: always empty
    std::string id;       // always empty
    std::string name;     // the map key
};

// "<interface>/ipv4" -> address of every IPv4 address on an interface that is
// up and not loopback. Keys come in sorted order, so "the first entry" is the
// same on every run; an interface with several addresses keeps its last one.
// Empty when there is none.
std::map<std::string, networkInfo> getIpOfAllNetworkInterface();

}  // namespace Corbalith
