#include "VRLSdwan/Utils/LivePushUrl.h"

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

// The characters that end an address's authority: beyond them a host has
// been left, whatever the address meant.
constexpr const char* kAuthorityEnds = "/?#\\%";
constexpr char kUserInfoEnd = '@';
constexpr char kPortMark = ':';
constexpr size_t kMaxPortDigits = 5;

bool isHostNameChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// An IP literal in brackets: hexadecimal digits, ':' and '.' inside.
bool isIpLiteral(const std::string& host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

// "host" or "host:port", the port one to five digits; an empty host only
// where `emptyHost` allows it (a file:/// address names none).
bool isHostAndPort(const std::string& authority, bool emptyHost) {
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.find(kPortMark, bracket == std::string::npos ? 0 : bracket);
    const std::string host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        if (port.empty() || port.size() > kMaxPortDigits) return false;
        if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    }
    if (host.empty()) return emptyHost && colon == std::string::npos;
    if (host.front() == '[') return isIpLiteral(host);
    return std::all_of(host.begin(), host.end(), [](unsigned char c) { return isHostNameChar(c); });
}

// What a log line may show of `url` before it is escaped. Of an address with
// "://" it is the scheme, the host and port, and for an rtmp:// or rtmps://
// address the application (the first path part); the stream key, the query,
// a user and password before the host are hidden. The authority ends at the
// first character a host cannot hold, so nothing a malformed address puts
// there shows; and an address whose authority is not a plain host and port,
// or with an '@' anywhere but before such a host (a password with a '/' in
// it reads as a path), shows its scheme only. An address without "://"
// keeps its name when it is a local file.
std::string shown(const std::string& url) {
    const Kind kind = classify(url);
    if (kind == Kind::Refused) return kHidden;
    const size_t mark = url.find(kAuthorityMark);
    if (mark == std::string::npos) return url;
    const size_t authority = mark + kAuthorityMarkBytes;
    const std::string head = url.substr(0, authority);
    const size_t authorityEnd = std::min(url.find_first_of(kAuthorityEnds, authority), url.size());
    size_t hostStart = authority;
    const size_t at = url.rfind(kUserInfoEnd);
    if (at != std::string::npos && at >= authority) {
        if (at >= authorityEnd) return head + kHidden;
        hostStart = at + 1;
    }
    const std::string host = url.substr(hostStart, authorityEnd - hostStart);
    if (!isHostAndPort(host, kind == Kind::File)) return head + kHidden;
    const std::string site = head + host + "/";
    if (authorityEnd == url.size() || url[authorityEnd] != '/' || kind == Kind::File) return site + kHidden;
    // The application is the first path part; the rest is the stream key.
    const size_t app = authorityEnd + 1;
    const size_t appEnd = url.find_first_of(kAuthorityEnds, app);
    if (appEnd == std::string::npos) return site + kHidden;
    return site + url.substr(app, appEnd - app) + "/" + kHidden;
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
