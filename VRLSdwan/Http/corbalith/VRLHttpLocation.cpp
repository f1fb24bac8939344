/*
 * Turns a redirect's Location value into scheme, host, port and path, and tells whether that
 * target is still the origin a request was made for. parse() fills in the scheme's default port
 * when an absolute URL names none, so sameOrigin() can compare plain fields. dropCredentials()
 * checks no origin itself; the caller has to ask sameOrigin() first.
 */
#include "VRLSdwan/Http/corbalith/VRLHttpLocation.h"

#include <strings.h>

#include <algorithm>

namespace {

constexpr int kDefaultTlsPort = 443;
constexpr int kDefaultPlainPort = 80;
constexpr int kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;

// Headers that prove who sends a request.
const char* const kCredentialHeaders[] = {"atoken", "Signature", "Authorization", "Proxy-Authorization", "Cookie"};

bool hasControlChars(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // A plain char may be signed; without the cast a byte such as 0xC3 would turn negative and
        // count as a control character.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool parsePort(const std::string& text, int& port) {
    // At most five digits keep v within 99999, so the sum below cannot overflow; "00080" gives 80,
    // "000080" is refused.
    if (text.empty() || text.size() > kMaxPortDigits) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > kMaxPort) return false;
    port = v;
    return true;
}

}  // namespace

bool VRLHttpLocation::parse(const std::string& loc, const VRLHttpLocation& from, VRLHttpLocation& to) {
    if (loc.empty() || hasControlChars(loc)) return false;
    // "//host/x" names another host, so it must not inherit `from`; it falls through and is
    // refused for having no scheme.
    if (loc[0] == '/' && (loc.size() < 2 || loc[1] != '/')) {
        to = from;
        to.path = loc;
        return true;
    }
    VRLHttpLocation out;
    std::string rest;
    if (strncasecmp(loc.c_str(), "https://", 8) == 0) {
        out.tls = true;
        rest = loc.substr(8);
    } else if (strncasecmp(loc.c_str(), "http://", 7) == 0) {
        out.tls = false;
        rest = loc.substr(7);
    } else {
        return false;
    }
    const auto slash = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!out.path.empty() && out.path[0] != '/') out.path = "/" + out.path;
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    out.port = out.tls ? kDefaultTlsPort : kDefaultPlainPort;
    std::string hostPart = authority;
    // The brackets keep an IPv6 address's colons apart from the port's: "[::1]:8443" gives host
    // "::1" and port 8443.
    if (authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return false;
        hostPart = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':' || !parsePort(authority.substr(close + 2), out.port)) return false;
        }
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string::npos) {
            hostPart = authority.substr(0, colon);
            if (!parsePort(authority.substr(colon + 1), out.port)) return false;
        }
    }
    if (hostPart.empty()) return false;
    out.host = hostPart;
    to = out;
    return true;
}

bool VRLHttpLocation::sameOrigin(const VRLHttpLocation& other) const {
    return tls == other.tls && port == other.port && strcasecmp(host.c_str(), other.host.c_str()) == 0;
}

void VRLHttpLocation::dropCredentials(httplib::Headers& headers) {
    for (const char* name : kCredentialHeaders) headers.erase(name);
}
