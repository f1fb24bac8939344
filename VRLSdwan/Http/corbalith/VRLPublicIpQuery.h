#pragma once
// The device facts' public-address query through the kit's HTTPS client:
// GET "/ip" of the what-is-my-IP service named by the setting
// VRLHttpSettings::publicIpQuery (empty by default: nothing is asked). The
// answer is taken only when it is one IPv4 or IPv6 address.

#include <string>

#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"

namespace vrl {

// The path the service answers on.
constexpr const char* kPublicIpPath = "/ip";

// Asks `service` and returns the address it answered (the text before its
// last line break, as the device facts keep it); empty when the request
// fails or the answer is not a numeric IP address.
std::string fetchPublicIp(const VRLHttpEndpoint& service, int connectMs, int ioMs);

// True when `text` is exactly one IPv4 or IPv6 address.
bool isIpAddressText(const std::string& text);

// Points the device facts' query at the kit's HTTPS client when the setting
// names a service, and switches the query off again when a setting that
// named one is cleared. A query the application installed itself stays
// untouched while the setting does not change.
void applyPublicIpQuerySetting();

}  // namespace vrl
