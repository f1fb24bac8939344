/*
 * Turns an environment name into the list of fallback relays to use. The production name reads the
 * stored setting, a dotted name is cut to its host and paired with both ports, and the rest yield
 * nothing.
 */
#include "OXKit/assembly/OXKitFallbackRelays.h"

#include <utility>

#include "VRLSdwan/Utils/KitSettings.h"

namespace OXKitFallbackRelays {
namespace {

// The host of "host" or "host:port"; a bracketed or bare IPv6 text stays whole.
std::string hostOf(const std::string& env) {
    const size_t colon = env.rfind(':');
    // "a.b:8443" has one colon and becomes "a.b"; in "::1" the first and last colons differ, so
    // the text is returned whole.
    if (colon == std::string::npos || env.find(':') != colon) return env;
    return env.substr(0, colon);
}

}  // namespace

void setProdRelays(std::vector<std::string> relays) { vrl::settings::relay::prodFallbackRelays.set(std::move(relays)); }

std::vector<std::string> prodRelays() { return vrl::settings::relay::prodFallbackRelays.get(); }

std::optional<std::vector<std::string>> forEnvironment(const std::string& env) {
    if (env == kProdEnvironment) {
        auto list = prodRelays();
        // An empty setting becomes "no list", so a caller does not replace its relays with an
        // empty one.
        if (list.empty()) return std::nullopt;
        return list;
    }
    if (env.find('.') == std::string::npos) return std::nullopt;
    const std::string host = hostOf(env);
    return std::vector<std::string>{host + ":" + std::to_string(kRelayPort), host + ":" + std::to_string(kTlsPort)};
}

}  // namespace OXKitFallbackRelays
