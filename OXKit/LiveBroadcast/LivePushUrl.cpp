#include "OXKit/LiveBroadcast/LivePushUrl.h"

#include <algorithm>
#include <cctype>

#include "VRLSdwan/Utils/VRLLogText.h"

namespace LivePushUrl {

namespace {

constexpr const char* kHidden = "***";
constexpr const char* kAuthorityMark = "://";
constexpr size_t kAuthorityMarkBytes = 3;
// The last byte of the blanks and control characters below it, and DEL.
constexpr unsigned char kLastBlank = 0x20;
constexpr unsigned char kDelete = 0x7f;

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

// A blank or control character: an address that starts with one is no
// address a user means, and read as a relative file name it would be a file
// next to the process's working folder.
bool isBlankOrControl(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= kLastBlank || u == kDelete;
}

// What a log line may show of `url` before it is escaped: everything after
// the first '/' behind a "://" is hidden, whatever kind of address it is, and
// so is a user and password before the host; an rtmp:// or rtmps:// address
// keeps its application (the first path part). An address without "://"
// keeps its name when it is a local file.
std::string shown(const std::string& url) {
    const Kind kind = classify(url);
    if (kind == Kind::Refused) return kHidden;
    const size_t mark = url.find(kAuthorityMark);
    if (mark == std::string::npos) return url;
    const size_t authority = mark + kAuthorityMarkBytes;
    const size_t path = url.find('/', authority);
    const size_t at = url.rfind('@', path);
    if (at != std::string::npos && at >= authority) {
        // A user and password before the host are as secret as the key.
        return shown(url.substr(0, authority) + url.substr(at + 1));
    }
    if (path == std::string::npos) return url.substr(0, url.find('?')) + "/" + kHidden;
    if (kind == Kind::File) return url.substr(0, path + 1) + kHidden;
    // The application is the first path part; the rest is the stream key.
    const size_t app_end = url.find_first_of("/?", path + 1);
    if (app_end == std::string::npos) return url.substr(0, path + 1) + kHidden;
    return url.substr(0, app_end) + "/" + kHidden;
}

}  // namespace

Kind classify(const std::string& url) {
    if (url.empty() || isBlankOrControl(url.front())) return Kind::Refused;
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
    // A control character in a logged address could end the line and
    // forge the next one.
    return VRLLogText::escape(shown(url));
}

}  // namespace LivePushUrl
