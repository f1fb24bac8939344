/*
 * Turns the JSON payload of a login or refresh into a checked VRLLoginAnswer, or names the field
 * that made it unusable. The entry function rejects a null or non-object payload, then the field
 * readers report a missing or mistyped value as an empty optional, which becomes a refusal. No
 * partly filled answer gets out. The delay for the next refresh is derived from the accepted
 * lifetime.
 */
#include "VRLSdwan/Login/VRLLoginAnswer.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

using Json = nlohmann::json;

constexpr int64_t kMsPerSecond = 1000;
// Hexadecimal digits of the encrypted per-account key.
constexpr size_t kIkeyHexDigits = 64;

// True for an empty string, so the caller checks the length too. The unsigned char parameter
// matters: isxdigit is undefined for negative char values.
bool isHexText(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Accepts JSON integers only: 3600 passes, while 3600.0 and "3600" give nullopt.
std::optional<int64_t> readInt64(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    // 9223372036854775808 is a valid unsigned JSON number but would turn negative as an int64_t,
    // so it counts as unreadable.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<std::string> readText(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "activated" comes as a number or a boolean.
std::optional<int8_t> readActivated(const Json& o) {
    auto it = o.find("activated");
    if (it == o.end()) return std::nullopt;
    if (it->is_boolean()) return static_cast<int8_t>(it->get<bool>() ? 1 : 0);
    if (it->is_number_integer()) return static_cast<int8_t>(it->get<int64_t>());
    return std::nullopt;
}

// Fields are checked in a fixed order, so with several bad ones the first is reported. Fields not
// asked for in needs are not looked at and keep their defaults.
VRLLoginAnswerReading readObject(const Json& o, VRLLoginAnswer::Needs needs) {
    VRLLoginAnswer a;
    // The name is kept as a bare pointer, so pass string literals, which outlive the reading.
    auto refuse = [](const char* field) {
        VRLLoginAnswerReading r;
        r.refused = field;
        return r;
    };
    if (needs.uid) {
        auto uid = readInt64(o, "uid");
        if (!uid) return refuse("uid");
        a.uid = *uid;
    }
    if (needs.ikey) {
        auto ikey = readText(o, "ikey");
        if (!ikey || ikey->size() < kIkeyHexDigits || !isHexText(*ikey)) return refuse("ikey");
        a.ikeyHex = std::move(*ikey);
    }
    auto atoken = readText(o, "atoken");
    if (!atoken) return refuse("atoken");
    a.atoken = std::move(*atoken);
    auto activated = readActivated(o);
    if (!activated) return refuse("activated");
    a.activated = *activated;
    // Any whole number is a lifetime, a negative one included.
    auto expire = readInt64(o, "expire");
    if (!expire) return refuse("expire");
    a.expireSec = *expire;
    if (needs.stimestamp) {
        auto stimestamp = readInt64(o, "stimestamp");
        if (!stimestamp) return refuse("stimestamp");
        a.stimestamp = *stimestamp;
    }
    VRLLoginAnswerReading r;
    r.answer = std::move(a);
    return r;
}

}  // namespace

VRLLoginAnswerReading readLoginAnswer(const std::shared_ptr<const nlohmann::json>& payload,
                                      VRLLoginAnswer::Needs needs) {
    VRLLoginAnswerReading r;
    if (!payload || !payload->is_object()) {
        r.refused = "payload object";
        return r;
    }
    try {
        return readObject(*payload, needs);
    } catch (const std::exception& e) {
        VRL_LOGE("login answer unreadable: %s", e.what());
    }
    r.refused = "payload";
    return r;
}

uint64_t VRLLoginAnswer::refreshDelayMs() const {
    // A negative lifetime read as an unsigned delay is beyond the cap.
    if (expireSec < 0) return kMaxRefreshDelayMs;
    // Any lifetime past the cap behaves the same; avoid overflow.
    const int64_t capSec = static_cast<int64_t>(kMaxRefreshDelayMs / kMsPerSecond) + 1;
    // The cap is 21600 + 1 seconds, so 3600 gives 3600000 ms and 100000 gives 21601000 ms, still
    // above kMaxRefreshDelayMs.
    return static_cast<uint64_t>(std::min(expireSec, capSec) * kMsPerSecond);
}
