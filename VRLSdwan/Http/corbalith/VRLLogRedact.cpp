#include "VRLSdwan/Http/corbalith/VRLLogRedact.h"

#include <algorithm>
#include <cctype>

#include "VRLSdwan/Http/corbalith/VRLJsonBody.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLTokenMask.h"

namespace vrl {

namespace {

constexpr const char* kHidden = "***";
constexpr const char* kAuthorityMark = "://";
constexpr size_t kAuthorityMarkBytes = 3;
constexpr char kUserInfoEnd = '@';
// Schemes of push addresses: "rtmp" and its variants (rtmps, rtmpt, ...),
// and "srt".
constexpr const char* kRtmpSchemePrefix = "rtmp";
constexpr const char* kSrtScheme = "srt";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An address a live push sends to: its path and query carry the stream key,
// and its user and password are the push's credentials.
bool isPushAddress(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    const std::string scheme = lower(text.substr(0, colon));
    return scheme.rfind(kRtmpSchemePrefix, 0) == 0 || scheme == kSrtScheme;
}

bool isSecretName(const std::string& name) {
    const std::string n = lower(name);
    if (n == "pubkey") return false;  // relays' public keys are public
    static const char* const kParts[] = {"token", "password", "secret", "signature", "ikey", "key"};
    for (const char* part : kParts) {
        if (n.find(part) != std::string::npos) return true;
    }
    return false;
}

void redact(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretName(it.key())) {
                it.value() = it->is_string() ? maskToken(it->get<std::string>()) : std::string(kHidden);
            } else {
                redact(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& v : value) redact(v);
    } else if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (isPushAddress(s)) {
            value = LivePushUrl::redact(s);
        } else if (s.find(kAuthorityMark) != std::string::npos) {
            value = urlForLog(s);
        }
    }
}

}  // namespace

std::string urlForLog(const std::string& text) {
    const size_t scheme = text.find(kAuthorityMark);
    if (scheme == std::string::npos) return text;
    const size_t authority = scheme + kAuthorityMarkBytes;
    // A user and password before the host are credentials: they go.
    const size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
    const size_t at = text.rfind(kUserInfoEnd, authorityEnd);
    const std::string url =
        at != std::string::npos && at >= authority ? text.substr(0, authority) + text.substr(at + 1) : text;

    const size_t pathStart = url.find('/', authority);
    const size_t queryStart = url.find_first_of("?#", authority);
    if (pathStart == std::string::npos || (queryStart != std::string::npos && queryStart < pathStart)) {
        // Host only, perhaps with a query: keep the host.
        return queryStart == std::string::npos ? url : url.substr(0, queryStart) + "?" + kHidden;
    }
    const bool hasQuery = queryStart != std::string::npos;
    std::string path = url.substr(0, hasQuery ? queryStart : url.size());
    // The last path part that is not empty goes, with what follows it: a
    // stream key followed by '/' is still the key.
    const size_t lastPart = path.find_last_not_of('/');
    if (lastPart < pathStart) return hasQuery ? url.substr(0, pathStart + 1) + kHidden : url;
    path.erase(lastPart + 1);
    return path.substr(0, path.rfind('/') + 1) + kHidden;
}

std::string jsonForLog(const nlohmann::json& value) {
    nlohmann::json copy = value;
    redact(copy);
    return compactJson(copy);
}

std::string replyForLog(const std::string& text) {
    const auto doc = VRLJsonGuard::parseOrDiscarded(text);
    if (doc.is_discarded()) return "<" + std::to_string(text.size()) + " bytes, not JSON>";
    return jsonForLog(doc);
}

}  // namespace vrl
