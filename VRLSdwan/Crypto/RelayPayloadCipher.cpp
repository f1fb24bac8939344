/*
 * Turns a relay payload into tag, IV and ciphertext, and back. Both directions go through rekey,
 * which loads the key and the packet's IV into a context that the caller keeps between packets.
 * Sending enciphers first and then computes the tag over the result; receiving checks lengths and
 * tag before the cipher context is touched.
 */
#include "VRLSdwan/Crypto/RelayPayloadCipher.h"

#include <openssl/crypto.h>

#include <cstring>

namespace Corbalith {

bool RelayPayloadCipher::rekey(AES256Holder& ctx, const uint8_t* key, const uint8_t* iv, bool encrypt) {
    // A context works in one direction only, so it is reused only when that matches and the reset
    // succeeds; otherwise a new one replaces it.
    if (ctx && ctx->encrypt == encrypt && resetAes(ctx, key, iv)) return true;
    ctx = createAes(key, iv, encrypt);
    return ctx != nullptr;
}

shared_const_buffer RelayPayloadCipher::encipher(AES256Holder& ctx, const uint8_t* key,
                                                 const shared_const_buffer& plain) {
    if (plain.empty()) return shared_const_buffer();
    uint8_t iv[kAesIvSize];
    if (!secureRandomFill(iv, sizeof iv) || !rekey(ctx, key, iv, true)) return shared_const_buffer();
    // PKCS#7 always adds 1 to 16 bytes.
    const size_t cipherLen = (plain.size() / kAesBlockSize + 1) * kAesBlockSize;
    // A 20-byte payload gives 32 bytes of ciphertext and a 50-byte datagram; a 16-byte one also
    // gives 32, as padding then fills a whole block.
    shared_buffer out(kHeadSize + cipherLen);
    uint8_t* ct = out.data() + kHeadSize;
    const int n = doFinalAes(ctx, plain.bytes(), plain.size(), ct, cipherLen + kAesBlockSize);
    if (n != static_cast<int>(cipherLen)) return shared_const_buffer();
    const shared_buffer mac = doHmac(key, ct, cipherLen);
    if (mac.size() < kTagSize) return shared_const_buffer();
    std::memcpy(out.data(), mac.data(), kTagSize);
    std::memcpy(out.data() + kTagSize, iv, kAesIvSize);
    return shared_const_buffer(out);
}

bool RelayPayloadCipher::tagMatches(const uint8_t* key, const shared_const_buffer& enc) {
    if (enc.size() <= kHeadSize) return false;
    const shared_buffer mac = doHmac(key, enc.bytes() + kHeadSize, enc.size() - kHeadSize);
    return mac.size() >= kTagSize && CRYPTO_memcmp(mac.data(), enc.bytes(), kTagSize) == 0;
}

RelayPayloadCipher::Result RelayPayloadCipher::decipher(AES256Holder& ctx, const uint8_t* key,
                                                        const shared_const_buffer& enc, shared_const_buffer& plain) {
    if (enc.size() <= kHeadSize) return Result::TooShort;
    const size_t cipherLen = enc.size() - kHeadSize;
    // CBC output is whole blocks, so other lengths are refused before the HMAC is computed.
    if (cipherLen % kAesBlockSize != 0) return Result::BadLength;
    if (!tagMatches(key, enc)) return Result::BadTag;
    if (!rekey(ctx, key, enc.bytes() + kTagSize, false)) return Result::CipherFailed;
    // The spare block leaves the cipher room beyond the ciphertext length while it deciphers.
    shared_buffer out(cipherLen + kAesBlockSize);
    const int n = doFinalAes(ctx, enc.bytes() + kHeadSize, cipherLen, out.data(), out.size());
    // A ciphertext of only padding deciphers to nothing: never hand that on
    // as a payload.
    if (n <= 0) return Result::BadPadding;
    // n excludes the padding, so it is smaller than cipherLen.
    plain = shared_const_buffer(out.data(), static_cast<size_t>(n));
    return Result::Ok;
}

}  // namespace Corbalith
