// libFuzzer entry for the depth guard of outside JSON: whatever the guard
// accepts must survive what the kit later does with it (copy, dump, walk,
// compare) without exhausting the stack; whatever it refuses comes back
// discarded. Built only with clang (-fsanitize=fuzzer,address,undefined).

#include <cstddef>
#include <cstdint>
#include <string>

#include "VRLSdwan/Utils/VRLJsonGuard.h"

namespace {

size_t walk(const nlohmann::json& v) {
    size_t n = 1;
    if (v.is_structured()) {
        for (const auto& child : v) n += walk(child);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    nlohmann::json doc;
    std::string why;
    const bool accepted = VRLJsonGuard::parse(text, size, doc, &why);
    if (!accepted) {
        if (!doc.is_discarded() || why.empty()) __builtin_trap();
        return 0;
    }
    if (!VRLJsonGuard::depthWithin(text, size, VRLJsonGuard::kMaxOutsideDepth)) __builtin_trap();
    const nlohmann::json copy = doc;
    const std::string dumped = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!(copy == doc)) __builtin_trap();
    (void)walk(copy);
    // What the kit dumps it can read back under the same guard.
    nlohmann::json again;
    if (!VRLJsonGuard::parse(dumped, again)) __builtin_trap();
    return 0;
}
