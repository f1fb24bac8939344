#pragma once
// Bytes as hexadecimal text, two digits a byte: keys and digests in logs and
// requests, escapes of outside bytes, percent-encoding, identifiers.

#include <cstddef>
#include <cstdint>
#include <string>

class VRLHex {
public:
    enum class Case { Lower, Upper };

    static void append(std::string& out, uint8_t byte, Case letters = Case::Lower);
    // Empty for no bytes.
    static std::string encode(const uint8_t* bytes, size_t size, Case letters = Case::Lower);
};
