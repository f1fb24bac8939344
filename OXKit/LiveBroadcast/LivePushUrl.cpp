#include "OXKit/LiveBroadcast/LivePushUrl.h"

#include <algorithm>
#include <cctype>

namespace LivePushUrl {

namespace {

constexpr const char* kHidden = "***";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The scheme before "://" or ":" (lower case); empty when there is none.
std::string scheme(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return lower(url.substr(0, colon));
}

}  // namespace

Kind classify(const std::string& url) {
    if (url.empty()) return Kind::Refused;
    const std::string s = scheme(url);
    if (s == "rtmp") return url.compare(4, 3, "://") == 0 ? Kind::Rtmp : Kind::Refused;
    if (s == "rtmps") return url.compare(5, 3, "://") == 0 ? Kind::Rtmps : Kind::Refused;
    if (s == "file" || s.empty()) return Kind::File;
    return Kind::Refused;
}

std::string forOpening(const std::string& url) {
    const Kind kind = classify(url);
    if (kind != Kind::Rtmp && kind != Kind::Rtmps) return url;
    const size_t colon = url.find(':');
    return lower(url.substr(0, colon)) + url.substr(colon);
}

std::string redact(const std::string& url) {
    const Kind kind = classify(url);
    if (kind == Kind::File) return url;
    if (kind == Kind::Refused) return kHidden;
    const size_t authority = url.find("://") + 3;
    const size_t path = url.find('/', authority);
    const size_t at = url.rfind('@', path);
    if (at != std::string::npos && at >= authority) {
        // A user and password before the host are as secret as the key.
        return redact(url.substr(0, authority) + url.substr(at + 1));
    }
    if (path == std::string::npos) return url.substr(0, url.find('?')) + "/" + kHidden;
    // The application is the first path part; the rest is the stream key.
    const size_t app_end = url.find_first_of("/?", path + 1);
    if (app_end == std::string::npos) return url.substr(0, path + 1) + kHidden;
    return url.substr(0, app_end) + "/" + kHidden;
}

}  // namespace LivePushUrl
