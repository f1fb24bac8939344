#pragma once
// Integer fields of JSON from outside the process (relays, peers, servers).
// The JSON library turns a number into an integer type with a plain cast,
// which is undefined for a real beyond the type's range (1e300 into int) and
// silently wraps a large integer (4294967298 into int gives 2): such fields
// are read through here, and a value that is no whole number within the
// field's range is refused.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

class VRLJsonNumber {
public:
    // The value of `v` when it is a JSON integer, or a real without a
    // fraction, within [lo, hi]; nothing for any other value or type.
    static std::optional<int64_t> wholeIn(const nlohmann::json& v, int64_t lo, int64_t hi);
};
