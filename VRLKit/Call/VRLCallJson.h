#pragma once
// JSON steps shared by the call signals' receivers.

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace VRLCallJson {
// RFC 7396: members of an object patch replace, null members remove, a
// non-object patch replaces the target.
void mergePatch(nlohmann::json& target, const nlohmann::json& patch);
// The members of `info` not named in `taken` go onto `target` as a merge
// patch; nothing happens when none are left.
void mergeRemainder(nlohmann::json& target, const nlohmann::json& info, std::initializer_list<const char*> taken);
}  // namespace VRLCallJson
