#include "VRLKit/Call/VRLCallJson.h"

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
            mergePatch(target[item.key()], item.value());
        }
    }
}

void VRLCallJson::mergeRemainder(nlohmann::json& target, const nlohmann::json& info,
                                 std::initializer_list<const char*> taken) {
    if (!info.is_object()) return;
    nlohmann::json rest = info;
    for (const char* key : taken) rest.erase(key);
    if (rest.empty()) return;
    mergePatch(target, rest);
}
