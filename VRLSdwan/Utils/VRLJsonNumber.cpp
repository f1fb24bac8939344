/*
 * Reads a JSON number by its stored kind, refuses what int64_t cannot hold before casting, then
 * applies the caller's range.
 */
#include "VRLSdwan/Utils/VRLJsonNumber.h"

#include <cmath>

namespace {

// 2^63: every double in [-2^63, 2^63) converts to int64_t exactly.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

std::optional<int64_t> VRLJsonNumber::wholeIn(const nlohmann::json& v, int64_t lo, int64_t hi) {
    int64_t x = 0;
    // Comes first because is_number_integer() is also true for unsigned values.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // A negative hi must be caught first: cast to uint64_t it would become a huge limit.
        if (hi < 0 || u > static_cast<uint64_t>(hi)) return std::nullopt;
        x = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        x = v.get<int64_t>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < -kInt64Bound || d >= kInt64Bound) return std::nullopt;
        x = static_cast<int64_t>(d);
    } else {
        return std::nullopt;
    }
    if (x < lo || x > hi) return std::nullopt;
    return x;
}
