/*
 * Reads members out of signal JSON and merges JSON values. The readers differ in strictness: intOr
 * and text put up with missing members, while integer and texts throw on a value of the wrong
 * type, so callers of those two must expect an exception.
 */
#include "VRLKit/Call/VRLCallJson.h"

#include <cstdint>
#include <string>

#include "VRLKit/Call/StateMachine/VRLTransition.h"

using nlohmann::json;

const json& VRLCallJson::infoOf(const std::shared_ptr<VRLTransition>& t) {
    // Static, so the returned reference stays valid when there is no user info.
    static const json null;
    return t && t->userInfo ? *t->userInfo : null;
}

int64_t VRLCallJson::intOr(const json& o, const char* key, int64_t fallback) {
    if (!o.is_object()) return fallback;
    const auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

std::vector<std::string> VRLCallJson::texts(const json& o, const char* key) {
    if (!o.is_object() || !o.contains(key)) return {};
    return o.at(key).get<std::vector<std::string>>();
}

int64_t VRLCallJson::integer(const json& value, const char* what) {
    // Unsigned values are checked against the signed maximum first: 9223372036854775808 would
    // otherwise turn negative instead of throwing.
    if (value.is_number_integer() &&
        (!value.is_number_unsigned() || value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))) {
        return value.get<int64_t>();
    }
    throw json::type_error::create(302, std::string(what) + " is not a 64-bit integer", &value);
}

std::string VRLCallJson::text(const json& info, const char* key) {
    if (!info.is_object()) return std::string();
    const auto it = info.find(key);
    if (it == info.end()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
}

void VRLCallJson::mergePatch(nlohmann::json& target, const nlohmann::json& patch) {
    if (!patch.is_object()) {
        target = patch;
        return;
    }
    if (!target.is_object()) target = nlohmann::json::object();
    for (const auto& item : patch.items()) {
        if (item.value().is_null()) {
            target.erase(item.key());
        } else {
            // Indexing creates a missing member as null, which the nested call then fills.
            // Patching {"a":1,"b":2} with {"a":null,"c":{"d":3}} gives {"b":2,"c":{"d":3}}.
            mergePatch(target[item.key()], item.value());
        }
    }
}

void VRLCallJson::mergeRemainder(nlohmann::json& target, const nlohmann::json& info,
                                 std::initializer_list<const char*> taken) {
    if (!info.is_object()) return;
    // Works on a copy because the caller's info must keep the taken members.
    nlohmann::json rest = info;
    for (const char* key : taken) rest.erase(key);
    // Without this return, an empty patch would still turn a non-object target into an empty
    // object.
    if (rest.empty()) return;
    mergePatch(target, rest);
}
