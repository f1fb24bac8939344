#pragma once
// The enciphered payload of a relay datagram: a 2-byte tag (the head of
// HMAC-SHA256 of the ciphertext under the session key), a 16-byte IV and the
// AES-256-CBC ciphertext with PKCS#7 padding. Relays and members meet this
// format on the wire, so it binds byte for byte.

#include <cstdint>

#include "VRLSdwan/Crypto/RelayAuthAlgoOpenSSLImpl.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace Corbalith {

class RelayPayloadCipher {
public:
    static constexpr size_t kTagSize = 2;
    static constexpr size_t kHeadSize = kTagSize + kAesIvSize;

    enum class Result {
        Ok,
        TooShort,      // no ciphertext after tag and IV
        BadLength,     // ciphertext not a whole number of blocks
        BadTag,        // tag does not match the ciphertext
        CipherFailed,  // no cipher context could be made
        BadPadding,    // the ciphertext does not decipher to a padded plaintext
    };

    // Enciphers a non-empty payload with a fresh random IV, re-keying `ctx`
    // (made on first use); empty on failure.
    static shared_const_buffer encipher(AES256Holder& ctx, const uint8_t* key, const shared_const_buffer& plain);
    // Checks the tag (in constant time) before deciphering. Only Ok fills `plain`,
    // and an Ok plaintext is never empty.
    static Result decipher(AES256Holder& ctx, const uint8_t* key, const shared_const_buffer& enc,
                           shared_const_buffer& plain);
    // Tag check alone, in constant time; the payload must be longer than tag and IV.
    static bool tagMatches(const uint8_t* key, const shared_const_buffer& enc);
    // Makes `ctx` ready for key and IV in its direction; false when no context results.
    static bool rekey(AES256Holder& ctx, const uint8_t* key, const uint8_t* iv, bool encrypt);
};

}  // namespace Corbalith
