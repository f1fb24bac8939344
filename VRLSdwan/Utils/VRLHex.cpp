/*
 * Looks up each half of a byte in a digit table, high half first, so 0x2F gives "2f" or "2F".
 * encode() reserves two characters a byte, and null bytes give empty text whatever the size.
 */
#include "VRLSdwan/Utils/VRLHex.h"

namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr unsigned kNibbleBits = 4;
constexpr uint8_t kNibbleMask = 0x0F;

}  // namespace

void VRLHex::append(std::string& out, uint8_t byte, Case letters) {
    const char* digits = letters == Case::Upper ? kUpperDigits : kLowerDigits;
    out += digits[byte >> kNibbleBits];
    out += digits[byte & kNibbleMask];
}

std::string VRLHex::encode(const uint8_t* bytes, size_t size, Case letters) {
    std::string out;
    if (bytes == nullptr) return out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) append(out, bytes[i], letters);
    return out;
}
