#pragma once
// JSON steps shared by the call signals' receivers.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class VRLTransition;

namespace VRLCallJson {
// The transition's user info, or null when it has none.
const nlohmann::json& infoOf(const std::shared_ptr<VRLTransition>& t);
// A number member of an object, or `fallback`.
int64_t intOr(const nlohmann::json& o, const char* key, int64_t fallback);
// A string-array member, empty when absent; other element types throw.
std::vector<std::string> texts(const nlohmann::json& o, const char* key);
// An integer value as a signed 64-bit number; any other value (a text, a
// fraction, a number beyond the 64-bit range) throws the JSON type error
// naming `what`.
int64_t integer(const nlohmann::json& value, const char* what);
// A member as text: a string as it is, any other value as JSON, empty when absent.
std::string text(const nlohmann::json& info, const char* key);

// RFC 7396: members of an object patch replace, null members remove, a
// non-object patch replaces the target.
void mergePatch(nlohmann::json& target, const nlohmann::json& patch);
// The members of `info` not named in `taken` go onto `target` as a merge
// patch; nothing happens when none are left.
void mergeRemainder(nlohmann::json& target, const nlohmann::json& info, std::initializer_list<const char*> taken);
}  // namespace VRLCallJson
