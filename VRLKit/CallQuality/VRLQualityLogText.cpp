/*
 * Rewrites up to maxBytes bytes of a text as printable ASCII and marks a cut with three dots.
 */
#include "VRLKit/CallQuality/VRLQualityLogText.h"

#include <cstdio>

namespace VRLQualityLogText {

namespace {
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7e;
constexpr size_t kHexEscapeBytes = 5;  // "\xNN" and its terminator
}  // namespace

std::string escape(const std::string& text, size_t maxBytes) {
    std::string out;
    // The limit is on input bytes; escapes can make the result up to four times as long.
    const size_t n = text.size() < maxBytes ? text.size() : maxBytes;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Without this cast a negative char would be widened with its sign and print more than two
        // hex digits.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= kFirstPrintable && c <= kLastPrintable) {
            out += static_cast<char>(c);
        } else {
            char hex[kHexEscapeBytes];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (n < text.size()) out += "...";
    return out;
}

}  // namespace VRLQualityLogText
