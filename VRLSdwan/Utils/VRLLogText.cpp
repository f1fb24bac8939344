/*
 * Copies bytes into log text, escaping control bytes and the backslash. Bytes from 0x80 up pass
 * unchanged, so UTF-8 stays readable, though the cut can fall inside a character.
 */
#include "VRLSdwan/Utils/VRLLogText.h"

#include "VRLSdwan/Utils/VRLHex.h"

std::string VRLLogText::escape(const char* data, size_t size, size_t maxBytes) {
    if (data == nullptr) size = 0;
    // The limit counts input bytes; an escape can make the output up to four times longer.
    const size_t kept = size < maxBytes ? size : maxBytes;
    std::string out;
    out.reserve(kept + kept / 8 + 32);
    for (size_t i = 0; i < kept; ++i) {
        const auto u = static_cast<unsigned char>(data[i]);
        switch (u) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += "\\x";
                    VRLHex::append(out, u);
                } else {
                    out += static_cast<char>(u);
                }
        }
    }
    // 600 bytes with a limit of 512 end in "...(600 bytes)".
    if (kept < size) out += "...(" + std::to_string(size) + " bytes)";
    return out;
}

std::string VRLLogText::escape(const std::string& text, size_t maxBytes) {
    return escape(text.data(), text.size(), maxBytes);
}
