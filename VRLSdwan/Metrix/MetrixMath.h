#pragma once
// Float-to-int conversion for the decisions: a float that is not a number
// or lies outside the int range would make the conversion undefined, so
// every truncation goes through here.

#include <cmath>
#include <cstdint>
#include <string>

namespace vrl {
namespace metrix {

inline int truncToInt(double v, int fallback = 0) {
    if (std::isnan(v)) return fallback;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int>(v);
}

// User ids of service participants (recorders, gateways) start with these digits.
inline bool isServiceUid(long long uid) {
    const std::string s = std::to_string(uid);
    return s.rfind("804", 0) == 0 || s.rfind("809", 0) == 0;
}
inline bool isNonUserUid(long long uid) { return std::to_string(uid).rfind("804", 0) == 0; }

}  // namespace metrix
}  // namespace vrl
