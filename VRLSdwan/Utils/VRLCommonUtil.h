#pragma once
// Stateless encoding, hashing and signing helpers: hexadecimal and Base64
// text, SHA-256, HMAC-SHA256, the REST request signature and the decryption
// of the per-account key. Every function is re-entrant and reports problems
// only through its result (and a plain standard-output line for odd-length
// hexadecimal input); none writes to the log.

#include <cstdint>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLCommonUtil {
public:
    using Bytes = std::vector<unsigned char>;

    // Size of a decrypted per-account key.
    static constexpr size_t kIkeySize = 32;
    // Text in front of the Base64 HMAC in the "Signature" request header.
    static constexpr const char* kSignaturePrefix = "Corbalith ";

    // Lower-case hexadecimal, two characters per byte, high nibble first.
    static std::string bin_to_hex(const Bytes& bytes);
    static std::string bin_to_hex_shared(const unsigned char* bytes, int length);

    // One byte per pair of hexadecimal digits (either case; any other
    // character counts as 0). An odd length prints "hex to bin error <len>"
    // on standard output and ignores the last character.
    static Bytes hex_to_bin(const std::string& hex);
    static shared_buffer hex_to_bin_shared(const shared_const_buffer& hex);

    // Standard Base64 alphabet with "=" padding and no line breaks.
    static std::string base64_encrypt_shared(const unsigned char* bytes, int length);
    // The decoded bytes; empty when the text is not valid Base64.
    static shared_buffer base64_decrypt_shared(const shared_const_buffer& text);

    // SHA-256 of the text's bytes: raw 32 bytes, 64 hex digits, 44 Base64 characters.
    static shared_const_buffer sha256(std::string text);
    static std::string sha256ToHex(std::string text);
    static std::string sha256ToBase64(std::string text);

    // Base64 of HMAC-SHA256(key, message); an empty key is a valid key.
    static std::string hmac256_encrypt_shared(std::string message, std::string key);
    // "Corbalith " followed by hmac256_encrypt_shared(message, key).
    static std::string signature(std::string message, std::string key);

    // The 32-byte per-account key: the first 32 bytes of the hexadecimal key
    // text, decrypted as two independent AES-256 blocks (no IV, no chaining,
    // no padding) under the SHA-256 of the passphrase. A key text holding
    // fewer than 32 bytes gives an empty vector. A wrong passphrase cannot be
    // told from a right one.
    static Bytes ikey_decrypt(std::string hexKey, std::string passphrase);
};
