/*
 * Picks plain text, hex or a mixture of both for the head of a buffer by counting how many of its
 * bytes are 1 to 127.
 */
#include "VRLKit/Data/VRLPrintableHead.h"

#include "VRLSdwan/Utils/VRLHex.h"

namespace {

bool isSevenBit(uint8_t b) { return b >= 1 && b <= 127; }

}  // namespace

std::string guessASCIIPrintableOrHexPrint(const uint8_t* data, size_t size, size_t n) {
    // Null data counts as length 0, which ends as an empty string.
    const size_t len = (data == nullptr) ? 0 : (size < n ? size : n);
    size_t sevenBit = 0;
    for (size_t i = 0; i < len; ++i) sevenBit += isSevenBit(data[i]) ? 1 : 0;

    std::string out;
    // Three-quarters test without division: 3 of 4 gives 12 < 12, so not hex; 2 of 4 gives 8 < 12,
    // so hex.
    if (sevenBit * 4 < len * 3) {
        out.reserve(2 + 2 * len);
        out = "0x";
        for (size_t i = 0; i < len; ++i) VRLHex::append(out, data[i]);
        return out;
    }
    if (sevenBit == len) return std::string(reinterpret_cast<const char*>(data), len);

    std::string replaced(len, '~');
    for (size_t i = 0; i < len; ++i) {
        if (isSevenBit(data[i])) replaced[i] = static_cast<char>(data[i]);
    }
    out.reserve(len * 3 + 16);
    out = "raw~:" + replaced + ", hex~:";
    for (char c : replaced) VRLHex::append(out, static_cast<uint8_t>(c));
    return out;
}
