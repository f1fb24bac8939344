#include "VRLSdwan/Http/corbalith/VRLLogRedact.h"

#include <algorithm>
#include <cctype>

#include "VRLSdwan/Http/corbalith/VRLJsonBody.h"
#include "VRLSdwan/Login/VRLTokenMask.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"

namespace vrl {

namespace {

constexpr const char* kHidden = "***";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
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
        if (s.find("://") != std::string::npos) value = urlForLog(s);
    }
}

}  // namespace

std::string urlForLog(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t pathStart = url.find('/', scheme + 3);
    const size_t queryStart = url.find_first_of("?#", scheme + 3);
    if (pathStart == std::string::npos || (queryStart != std::string::npos && queryStart < pathStart)) {
        // Host only, perhaps with a query: keep the host.
        return queryStart == std::string::npos ? url : url.substr(0, queryStart) + "?" + kHidden;
    }
    const std::string path = url.substr(0, queryStart == std::string::npos ? url.size() : queryStart);
    const size_t lastSlash = path.rfind('/');
    const bool hasQuery = queryStart != std::string::npos;
    if (lastSlash + 1 == path.size() && !hasQuery) return url;
    return path.substr(0, lastSlash + 1) + kHidden;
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
