#pragma once
// Cryptographic primitives of relay authentication, thin wrappers over
// OpenSSL: secp256k1 key pairs and ECDH, AES-256-CBC contexts, SHA-256, MD5
// and HMAC-SHA256, and the secure random source. Failures log and return an
// empty result. No log text carries a private key, a session key or an IV.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ec.h>
#include <openssl/types.h>

#include "VRLSdwan/Utils/shared_buffer.h"

namespace Corbalith {
namespace ECC {

// The private scalar; its memory is wiped when released.
using EccBigNum = std::shared_ptr<BIGNUM>;
// A curve point, a public key.
using EccPoint = std::shared_ptr<EC_POINT>;
// A key pair on secp256k1.
struct EccKeyPair {
    EccBigNum pri;
    EccPoint pub;
};
using EccKey = std::shared_ptr<EccKeyPair>;

// Byte length of a secp256k1 field element: the shared x-coordinate.
constexpr size_t kSharedSecretSize = 32;

// The curve group, made once and never released.
const EC_GROUP* curveGroup();

EccKey generateEccKeyPair();
EccBigNum getPriKeyFrom(const EccKey& key);
EccPoint getPubKeyFrom(const EccKey& key);
EccPoint getPubKeyOf(const EccBigNum& pri);
EccKey getKeyPairFrom(const EccBigNum& pri);
// Upper-case hex of the scalar without leading zero bytes; empty on failure.
std::string priToHex(const EccBigNum& pri);
// Upper-case hex of the compressed (66 characters) or uncompressed (130) point.
std::string pubToHex(const EccPoint& pub, bool compressed);
EccBigNum priFromHex(const std::string& hex);
// Either form, either letter case; the point must lie on the curve.
EccPoint pubFromHex(const std::string& hex);
// The 32-byte x-coordinate of pri x pub, zero-padded on the left.
shared_buffer ECDH(const EccBigNum& pri, const EccPoint& pub);

}  // namespace ECC

// One AES-256-CBC context in one direction; never shared between threads.
struct AES256 {
    AES256();
    ~AES256();
    AES256(const AES256&) = delete;
    AES256& operator=(const AES256&) = delete;

    EVP_CIPHER_CTX* ctx;
    bool encrypt = true;
};
using AES256Holder = std::unique_ptr<AES256>;

constexpr size_t kAesKeySize = 32;
constexpr size_t kAesIvSize = 16;
constexpr size_t kAesBlockSize = 16;
constexpr size_t kSha256Size = 32;
constexpr size_t kMd5Size = 16;

bool secureRandomFill(uint8_t* out, size_t n);
AES256Holder createAes(const uint8_t* key, const uint8_t* iv, bool encrypt);
// Re-keys the context for its direction; on failure the holder becomes null.
bool resetAes(AES256Holder& aes, const uint8_t* key, const uint8_t* iv);
// One update; the written count, 0 on failure.
int updateAes(AES256Holder& aes, const uint8_t* in, size_t len, uint8_t* out, size_t cap);
// The same into a new 32-byte buffer (input limited to 17 bytes); empty when nothing was written.
shared_buffer updateAes(AES256Holder& aes, const uint8_t* in, size_t len);
// Update (skipped for empty input) and finalisation; the total written, 0 on failure.
int doFinalAes(AES256Holder& aes, const uint8_t* in, size_t len, uint8_t* out, size_t cap);
shared_buffer doFinalAes(AES256Holder& aes, const uint8_t* in, size_t len);

shared_buffer doSha256(const void* in, size_t len);
shared_buffer doMD5(const void* in, size_t len);
// HMAC-SHA256 with a key of exactly 32 bytes.
shared_buffer doHmac(const uint8_t* key32, const void* in, size_t len);
// MD5 of the bytes a hex text (either case) denotes; empty for an empty or
// malformed text.
shared_buffer md5fromHexbin(const std::string& hex);

// Strict hex decoding (either case); false on an odd length or a non-hex character.
bool hexDecode(const std::string& hex, std::string& out);

}  // namespace Corbalith
