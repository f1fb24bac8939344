/*
 * Replaces the middle of a token with a fixed run of stars.
 */
#include "VRLSdwan/Utils/VRLTokenMask.h"

namespace vrl {
namespace {
constexpr const char* kStars = "********";
constexpr size_t kMaskStartDivisor = 5;
constexpr size_t kMaskLengthNumerator = 3;
}  // namespace

std::string maskToken(const std::string& token) {
    const size_t n = token.size();
    std::string masked = token;
    // Both divisions round down: a 12-character token keeps its first 2 and last 3 characters.
    masked.replace(n / kMaskStartDivisor, kMaskLengthNumerator * n / kMaskStartDivisor, kStars);
    return masked;
}

}  // namespace vrl
