/*
 * Converts bytes to text and back, and does the hashing, signing and key decryption through
 * OpenSSL. The pieces build on each other: one digest helper feeds the three SHA-256 forms and the
 * AES key, and the signature wraps the HMAC, which ends in the Base64 encoder. A failed decode,
 * HMAC or decryption comes back as an empty result.
 */
#include "VRLSdwan/Utils/VRLCommonUtil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <climits>
#include <cstdio>
#include <memory>

#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr size_t kSha256Size = SHA256_DIGEST_LENGTH;
constexpr size_t kAesBlock = 16;
// Room beyond the input length for a decoder that writes a whole last group.
constexpr size_t kDecodeSlack = 4;

// Gives 0 for a character that is no digit, so a caller cannot tell "g" from "0"; "f" and "F" both
// give 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Converts the pairs of `hex` into `out` (sized to length / 2 by the caller).
void decodeHex(const char* hex, size_t length, unsigned char* out) {
    if (length % 2 != 0) {
        std::printf("hex to bin error %zu\n", length);
        std::fflush(stdout);
    }
    // The bound i + 1 < length leaves out an unpaired last character and keeps the write inside
    // length / 2 bytes: "1fa" writes the single byte 1 * 16 + 15 = 31.
    for (size_t i = 0; i + 1 < length; i += 2) {
        out[i / 2] = static_cast<unsigned char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1]));
    }
}

std::array<unsigned char, kSha256Size> digest(const std::string& text) {
    std::array<unsigned char, kSha256Size> md{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string VRLCommonUtil::bin_to_hex(const Bytes& bytes) {
    // The shared helper takes an int length, so a larger size would be narrowed to a wrong one.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::string();
    return VRLUtils::bin_to_hex_shared(bytes.data(), static_cast<int>(bytes.size()));
}

std::string VRLCommonUtil::bin_to_hex_shared(const unsigned char* bytes, int length) {
    return VRLUtils::bin_to_hex_shared(bytes, length);
}

VRLCommonUtil::Bytes VRLCommonUtil::hex_to_bin(const std::string& hex) {
    Bytes out(hex.size() / 2);
    decodeHex(hex.data(), hex.size(), out.data());
    return out;
}

shared_buffer VRLCommonUtil::hex_to_bin_shared(const shared_const_buffer& hex) {
    shared_buffer out(hex.size() / 2);
    decodeHex(hex.data(), hex.size(), out.data());
    return out;
}

std::string VRLCommonUtil::base64_encrypt_shared(const unsigned char* bytes, int length) {
    if (bytes == nullptr || length <= 0) return std::string();
    const size_t n = static_cast<size_t>(length);
    // 4 characters per started group of 3 bytes, plus the terminator EVP writes.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes, length);
    // Cuts off the terminator, which the returned count leaves out. For 32 bytes the buffer is 4 *
    // 11 + 1 = 45 characters and 44 remain.
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

shared_buffer VRLCommonUtil::base64_decrypt_shared(const shared_const_buffer& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return shared_buffer();
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
    if (!ctx) return shared_buffer();
    // Decoded bytes never outnumber the characters they come from.
    std::vector<unsigned char> out(text.size() + kDecodeSlack);
    int produced = 0;
    int tail = 0;
    EVP_DecodeInit(ctx.get());
    // Only a negative result is an error here: EVP_DecodeUpdate answers 0 when it has met the end
    // of the data, which is a success. The final call writes behind the bytes already produced,
    // hence the offset.
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &produced, text.bytes(), static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + produced, &tail) < 0) {
        return shared_buffer();
    }
    const size_t total = static_cast<size_t>(produced) + static_cast<size_t>(tail);
    return shared_buffer(out.data(), total);
}

shared_const_buffer VRLCommonUtil::sha256(std::string text) {
    const auto md = digest(text);
    return shared_const_buffer(md.data(), md.size());
}

std::string VRLCommonUtil::sha256ToHex(std::string text) {
    const auto md = digest(text);
    return VRLUtils::bin_to_hex_shared(md.data(), static_cast<int>(md.size()));
}

std::string VRLCommonUtil::sha256ToBase64(std::string text) {
    const auto md = digest(text);
    return base64_encrypt_shared(md.data(), static_cast<int>(md.size()));
}

std::string VRLCommonUtil::hmac256_encrypt_shared(std::string message, std::string key) {
    std::array<unsigned char, kSha256Size> mac{};
    unsigned int len = 0;
    // HMAC takes the key length as an int but the message length as a size_t, so the key alone
    // needs the range check.
    if (key.size() > static_cast<size_t>(INT_MAX) ||
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len) == nullptr) {
        return std::string();
    }
    return base64_encrypt_shared(mac.data(), static_cast<int>(len));
}

std::string VRLCommonUtil::signature(std::string message, std::string key) {
    std::string out(kSignaturePrefix);
    // An HMAC that fails adds nothing, so the result is then the bare prefix and not an empty
    // string.
    out += hmac256_encrypt_shared(std::move(message), std::move(key));
    return out;
}

VRLCommonUtil::Bytes VRLCommonUtil::ikey_decrypt(std::string hexKey, std::string passphrase) {
    Bytes cipherText = hex_to_bin(hexKey);
    // 32 bytes need 64 hexadecimal digits; anything after them is ignored, since the decryption
    // below reads kIkeySize bytes.
    if (cipherText.size() < kIkeySize) return Bytes();
    auto aesKey = digest(passphrase);
    Bytes plain(kIkeySize);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // Each step runs only if the one before it succeeded. Padding has to be off: with it on, the
    // update would hold back the last block and report 16 bytes instead of 32.
    bool ok = static_cast<bool>(ctx) &&
              EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_ecb(), aesKey.data(), nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    // ECB handles each 16-byte block on its own, so the two halves decrypt
    // independently, exactly as two single-block decryptions would.
    int outLen = 0;
    ok = ok && EVP_DecryptUpdate(ctx.get(), plain.data(), &outLen, cipherText.data(), static_cast<int>(kIkeySize)) == 1 &&
         static_cast<size_t>(outLen) == 2 * kAesBlock;
    // The derived key and the cipher text are wiped before the result is looked at, so both
    // outcomes leave neither behind.
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    OPENSSL_cleanse(cipherText.data(), cipherText.size());
    if (!ok) {
        // A failed run may have written part of the key already.
        OPENSSL_cleanse(plain.data(), plain.size());
        return Bytes();
    }
    return plain;
}
