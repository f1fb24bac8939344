#pragma once
// The fallback UDP relays a kit sets from the environment name of a facade
// it takes over. The production list is deployment data: a setting, empty
// by default, so that nothing leaves the machine unless the application
// configures it.

#include <optional>
#include <string>
#include <vector>

namespace OXKitFallbackRelays {

// The environment whose relays come from the setting.
constexpr const char* kProdEnvironment = "prod";
// Ports tried on a relay host named by the environment, in this order.
constexpr int kRelayPort = 19001;
constexpr int kTlsPort = 443;

// The "prod" relays ("address:port" texts); empty turns that source off.
void setProdRelays(std::vector<std::string> relays);
std::vector<std::string> prodRelays();

// The list `env` selects, or nothing when the process-wide list is to stay
// as it is: "prod" gives the setting (nothing while it is empty); a name
// with a dot is a relay host, tried on both ports (a port the name carries
// is dropped, it belongs to the API server); any other name gives nothing.
std::optional<std::vector<std::string>> forEnvironment(const std::string& env);

}  // namespace OXKitFallbackRelays
