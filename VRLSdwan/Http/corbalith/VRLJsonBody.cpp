/*
 * Serialises JSON on one line (indent -1), leaving non-ASCII text unescaped.
 */
#include "VRLSdwan/Http/corbalith/VRLJsonBody.h"

namespace vrl {

std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vrl
