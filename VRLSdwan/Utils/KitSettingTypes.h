#pragma once
// Value types of the kit's settings that are more than a number or a text.
// They live beside the settings declaration so that every module can hold
// them; VRLHttpSettings names them under its old names.

#include <map>
#include <string>
#include <vector>

// A server address of the HTTP layer: host text (numeric for the resolver
// sources) and port.
struct VRLHttpEndpoint {
    std::string host;
    int port = 0;

    bool empty() const { return host.empty(); }
};

// Addresses used for a host when every name-resolution source fails.
struct VRLFixedAddresses {
    std::vector<std::string> home;
    std::vector<std::string> abroad;
};

using VRLFixedAddressMap = std::map<std::string, VRLFixedAddresses>;
