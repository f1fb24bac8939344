#pragma once
// Where a redirect points, and what may travel there. Credentials (the
// access token, the request signature and the usual authorisation headers)
// go only to the origin (scheme, host and port) they were made for.

#include <httplib.h>

#include <string>

struct VRLHttpLocation {
    bool tls = true;
    std::string host;
    int port = 0;
    std::string path;

    // Resolves a Location value against `from`. False when it cannot be
    // followed: empty, control characters, a scheme other than http(s), user
    // information, an empty host, or a port that is not 1-65535 in digits.
    static bool parse(const std::string& location, const VRLHttpLocation& from, VRLHttpLocation& to);

    // Same scheme, host (ignoring case) and port.
    bool sameOrigin(const VRLHttpLocation& other) const;

    // Removes every credential header from `headers`.
    static void dropCredentials(httplib::Headers& headers);
};
