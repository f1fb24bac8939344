/*
 * Splits an address at its last colon and reads the port digit by digit, so signs and spaces are
 * refused too.
 */
#include "VRLSdwan/Utils/VRLHostPort.h"

namespace {

constexpr size_t kMaxPortDigits = 5;
constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kDecimalBase = 10;

}  // namespace

std::optional<VRLHostPort> VRLHostPort::parse(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const size_t digits = text.size() - colon - 1;
    // Five digits give at most 99999, so the sum cannot overflow before it is compared with
    // kMaxPort.
    if (digits == 0 || digits > kMaxPortDigits) return std::nullopt;
    uint32_t port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        port = port * kDecimalBase + static_cast<uint32_t>(c - '0');
    }
    if (port > kMaxPort) return std::nullopt;
    return VRLHostPort{text.substr(0, colon), static_cast<uint16_t>(port)};
}
