/*
 * Wraps OpenSSL in functions that hand back owning holders or buffers and report failure by an
 * empty result, so callers test one value. Key agreement runs from a private scalar and a peer's
 * point, decoded from hex, through ECDH to a 32-byte x-coordinate. The AES functions work on a
 * holder made by createAes and re-keyed by resetAes, with updates followed by one final step. The
 * curve group and the fetched algorithms are shared by the whole process, while the big-number
 * scratch space and the HMAC context belong to one thread each, so no explicit lock is needed.
 */
#include "VRLSdwan/Crypto/RelayAuthAlgoOpenSSLImpl.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLHex.h"

namespace Corbalith {
namespace ECC {
namespace {

// Longest key text echoed in a log line (an uncompressed point).
constexpr size_t kMaxLoggedKeyText = 130;
constexpr size_t kCompressedPointSize = 33;
constexpr size_t kUncompressedPointSize = 65;

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Big-number scratch space of the calling thread, made on its first use.
BN_CTX* threadBnCtx() {
    // The secure variant takes its temporaries from OpenSSL's secure heap where one is set up, as
    // they can hold parts of private scalars.
    thread_local std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    return ctx.get();
}

// A null pointer gives an empty holder, so an allocation can be wrapped directly and tested once.
// The deleter wipes the number, which may be a private key or a shared secret.
EccBigNum wrapBn(BIGNUM* bn) { return bn ? EccBigNum(bn, BN_clear_free) : EccBigNum(); }
EccPoint wrapPoint(EC_POINT* p) { return p ? EccPoint(p, EC_POINT_free) : EccPoint(); }

std::string loggable(const std::string& text) { return text.substr(0, kMaxLoggedKeyText); }

}  // namespace

const EC_GROUP* curveGroup() {
    // A local static, so that initialisers in other translation units get a ready group whatever
    // order they run in.
    static EC_GROUP* const grp = EC_GROUP_new_by_curve_name(NID_secp256k1);
    return grp;
}

// Made before any thread can ask for it, as the group is read without a lock.
static const EC_GROUP* const gCurveAtLoad = curveGroup();

// Multiplies the curve's generator by the scalar: the first scalar argument of EC_POINT_mul stands
// for the generator, and the null point and second scalar leave out any other term. ECDH uses the
// other pair of arguments.
EccPoint getPubKeyOf(const EccBigNum& pri) {
    if (!pri) return EccPoint();
    EccPoint pub = wrapPoint(EC_POINT_new(curveGroup()));
    if (!pub || EC_POINT_mul(curveGroup(), pub.get(), pri.get(), nullptr, nullptr, threadBnCtx()) != 1) {
        VRL_LOGE("Cannot getPubKeyOf prikey. openssl EC_POINT_mul failed");
        return EccPoint();
    }
    return pub;
}

EccKey generateEccKeyPair() {
    EccBigNum pri = wrapBn(BN_secure_new());
    const BIGNUM* order = EC_GROUP_get0_order(curveGroup());
    bool ok = pri != nullptr && order != nullptr;
    // A scalar uniformly drawn from [1, order - 1].
    while (ok) {
        // The draw covers 0 to order - 1, so zero is the one value to reject, and the loop then
        // draws again. A failed draw ends the loop with ok false.
        ok = BN_priv_rand_range(pri.get(), order) == 1;
        if (ok && !BN_is_zero(pri.get())) break;
    }
    EccPoint pub = ok ? getPubKeyOf(pri) : EccPoint();
    if (!pub) {
        VRL_LOGE("Cannot genenrate ECC key. openssl generate_key failed");
        return EccKey();
    }
    auto key = std::make_shared<EccKeyPair>();
    key->pri = std::move(pri);
    key->pub = std::move(pub);
    return key;
}

EccBigNum getPriKeyFrom(const EccKey& key) {
    if (!key || !key->pri) {
        VRL_LOGE("failed EC_KEY_get0_private_key of keyPair %p:%p", static_cast<void*>(key.get()),
                 key ? static_cast<void*>(key->pri.get()) : nullptr);
        return EccBigNum();
    }
    // The caller gets its own copy, so changing or releasing it leaves the key pair alone.
    EccBigNum copy = wrapBn(BN_secure_new());
    if (!copy || !BN_copy(copy.get(), key->pri.get())) {
        VRL_LOGE("failed to BN_dup %p", static_cast<void*>(key->pri.get()));
        return EccBigNum();
    }
    return copy;
}

EccPoint getPubKeyFrom(const EccKey& key) {
    if (!key || !key->pub) {
        VRL_LOGE("failed EC_KEY_get0_public_key of keyPair %p:%p", static_cast<void*>(key.get()),
                 key ? static_cast<void*>(key->pub.get()) : nullptr);
        return EccPoint();
    }
    EccPoint copy = wrapPoint(EC_POINT_dup(key->pub.get(), curveGroup()));
    if (!copy) VRL_LOGE("failed to EC_POINT_dup %p", static_cast<void*>(key->pub.get()));
    return copy;
}

EccKey getKeyPairFrom(const EccBigNum& pri) {
    // A null scalar skips the allocation and so takes the failure path below before BN_copy could
    // read it.
    EccBigNum own = wrapBn(pri ? BN_secure_new() : nullptr);
    if (!own || !BN_copy(own.get(), pri.get())) {
        VRL_LOGE("failed to EC_KEY_set_private_key");
        return EccKey();
    }
    // The public half is derived from the copied scalar, not taken from the caller, so the two
    // halves of the pair match.
    EccPoint pub = getPubKeyOf(own);
    if (!pub) {
        VRL_LOGE("failed to EC_KEY_set_public_key");
        return EccKey();
    }
    auto key = std::make_shared<EccKeyPair>();
    key->pri = std::move(own);
    key->pub = std::move(pub);
    return key;
}

std::string priToHex(const EccBigNum& pri) {
    // The text is made of whole bytes: a scalar of 10 reads 0A.
    char* hex = pri ? BN_bn2hex(pri.get()) : nullptr;
    if (!hex) {
        VRL_LOGE("cannot get hex of prikey:%p", static_cast<void*>(pri.get()));
        return std::string();
    }
    std::string s(hex);
    // The C string spells out the private key, so it is wiped as it is released.
    OPENSSL_clear_free(hex, s.size());
    return s;
}

std::string pubToHex(const EccPoint& pub, bool compressed) {
    unsigned char buf[kUncompressedPointSize];
    // The encoded length doubles as the status: 0 stands for a null point as well as for a failed
    // encoding. A finite point gives 33 or 65 bytes, a prefix byte plus one or both 32-byte
    // coordinates.
    const size_t n = pub ? EC_POINT_point2oct(curveGroup(), pub.get(),
                                             compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED,
                                             buf, sizeof buf, threadBnCtx())
                         : 0;
    if (n == 0) {
        VRL_LOGE("cannot get hex of pubkey:%p", static_cast<void*>(pub.get()));
        return std::string();
    }
    return VRLHex::encode(buf, n, VRLHex::Case::Upper);
}

EccBigNum priFromHex(const std::string& hex) {
    BIGNUM* bn = BN_secure_new();
    // BN_hex2bn reads the longest hex prefix; the whole text must be hex.
    if (!bn || hex.empty() || BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
        // Still a raw pointer here, so it is freed by hand. BN_clear_free accepts null and wipes
        // digits already read.
        BN_clear_free(bn);
        VRL_LOGE("failed to get pri big num from hex (%zu characters)", hex.size());
        return EccBigNum();
    }
    return wrapBn(bn);
}

EccPoint pubFromHex(const std::string& hex) {
    std::string bytes;
    EccPoint pub;
    // The length test also keeps out the one-byte encoding of the point at infinity, which is no
    // usable public key.
    if (hexDecode(hex, bytes) && (bytes.size() == kCompressedPointSize || bytes.size() == kUncompressedPointSize)) {
        pub = wrapPoint(EC_POINT_new(curveGroup()));
        if (pub && EC_POINT_oct2point(curveGroup(), pub.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size(), threadBnCtx()) != 1)
            pub.reset();
    }
    if (!pub) {
        // Empties the thread's OpenSSL error queue. Otherwise secureRandomFill, which logs the
        // oldest queued error, could later report this bad key as its own cause.
        ERR_clear_error();
        VRL_LOGW("failed to get pubkey from hex:%s", loggable(hex).c_str());
    }
    return pub;
}

shared_buffer ECDH(const EccBigNum& pri, const EccPoint& pub) {
    if (!pri || !pub) return shared_buffer();
    // Made for the failure lines below; the public point may appear in a log, the scalar and the
    // result may not.
    const std::string pubHex = pubToHex(pub, false);
    EccPoint shared = wrapPoint(EC_POINT_new(curveGroup()));
    BN_CTX* ctx = threadBnCtx();
    if (!shared || EC_POINT_mul(curveGroup(), shared.get(), nullptr, pub.get(), pri.get(), ctx) != 1) {
        VRL_LOGE("openSSL EC_POINT_mul failed in ECDH. pub:%s", pubHex.c_str());
        return shared_buffer();
    }
    EccBigNum x = wrapBn(BN_secure_new());
    // Fails for the point at infinity, which has no affine coordinates. The y-coordinate is not
    // asked for.
    if (!x || EC_POINT_get_affine_coordinates(curveGroup(), shared.get(), x.get(), nullptr, ctx) != 1) {
        VRL_LOGE("openSSL EC_POINT_get_affine_coordinates failed in ECDH. pub:%s", pubHex.c_str());
        return shared_buffer();
    }
    // Rounds the field size up to whole bytes: (256 + 7) / 8 = 32.
    const size_t bufLen = (static_cast<size_t>(EC_GROUP_get_degree(curveGroup())) + 7) / 8;
    const int numLen = BN_num_bytes(x.get());
    if (numLen < 0 || static_cast<size_t>(numLen) > bufLen) {
        VRL_LOGE("openSSL length error in ECDH. pub:%s. buflen:%d, num len:%d", pubHex.c_str(),
                 static_cast<int>(bufLen), numLen);
        return shared_buffer();
    }
    shared_buffer out(bufLen);
    // Pads to the fixed length, as both sides must hash the same bytes: an x of 31 significant
    // bytes gets one zero byte in front.
    const int written = BN_bn2binpad(x.get(), out.data(), static_cast<int>(bufLen));
    if (written != static_cast<int>(bufLen)) {
        VRL_LOGE("openSSL length error2 in ECDH. pub:%s. buflen:%d, num len:%d", pubHex.c_str(),
                 static_cast<int>(bufLen), written);
        OPENSSL_cleanse(out.data(), out.size());
        return shared_buffer();
    }
    return out;
}

}  // namespace ECC

namespace {

const char* directionWord(const AES256& aes) { return aes.encrypt ? "enc" : "dec"; }

// Algorithms fetched once: an implicit fetch on every init or MAC would cost
// more than ciphering a short payload.
const EVP_CIPHER* aes256Cbc() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// HMAC-SHA256 context of the calling thread, re-keyed for every MAC.
EVP_MAC_CTX* threadHmacCtx() {
    thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(hmacAlgorithm() ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr);
        char digest[] = "SHA256";
        // The length 0 tells OpenSSL to measure the string itself.
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // The digest stays set in the context, so doHmac passes just a key to EVP_MAC_init. If
        // setting it fails, this thread keeps a null context and doHmac returns empty.
        if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
        return c;
    }();
    return ctx.get();
}

bool initAes(AES256& aes, const uint8_t* key, const uint8_t* iv) {
    return aes256Cbc() && EVP_CipherInit_ex(aes.ctx, aes256Cbc(), nullptr, key, iv, aes.encrypt ? 1 : 0) == 1;
}

// Re-keys a context that already holds the cipher, without setting it up anew.
bool rekeyAes(AES256& aes, const uint8_t* key, const uint8_t* iv) {
    // The null cipher argument keeps the one set by initAes, and the direction is given again from
    // the holder.
    return EVP_CipherInit_ex(aes.ctx, nullptr, nullptr, key, iv, aes.encrypt ? 1 : 0) == 1;
}

}  // namespace

// The allocation can leave ctx null, which createAes checks before use; the destructor's free
// accepts null.
AES256::AES256() : ctx(EVP_CIPHER_CTX_new()) {}

AES256::~AES256() { EVP_CIPHER_CTX_free(ctx); }

bool secureRandomFill(uint8_t* out, size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) {
        VRL_LOGE("openssl RAND failed:%lu", ERR_get_error());
        return false;
    }
    return true;
}

AES256Holder createAes(const uint8_t* key, const uint8_t* iv, bool encrypt) {
    auto aes = std::make_unique<AES256>();
    // Set before initAes, which reads it. Later resets reuse the same direction.
    aes->encrypt = encrypt;
    if (!aes->ctx || !key || !iv || !initAes(*aes, key, iv)) {
        VRL_LOGE("failed to init aes256_cbc cipher");
        return nullptr;
    }
    return aes;
}

bool resetAes(AES256Holder& aes, const uint8_t* key, const uint8_t* iv) {
    if (!aes) return false;
    if (!key || !iv || !rekeyAes(*aes, key, iv)) {
        VRL_LOGE("failed to init aes256_cbc cipher");
        // Dropping the context keeps a caller from going on under the previous key and IV.
        aes.reset();
        return false;
    }
    return true;
}

namespace {

// One cipher update; false on failure. An update may legitimately write 0
// bytes (a decryption holds back its last block for the final step).
bool updateRaw(AES256& aes, const uint8_t* in, size_t len, uint8_t* out, size_t cap, int& written) {
    written = 0;
    // CBC writes at most the input plus one block per update.
    if (cap < len + kAesBlockSize || len > static_cast<size_t>(INT32_MAX - kAesBlockSize)) {
        VRL_LOGW("wrong written size:%d in aes update %s input len:%d", static_cast<int>(cap), directionWord(aes),
                 static_cast<int>(len));
        return false;
    }
    if (EVP_CipherUpdate(aes.ctx, out, &written, in, static_cast<int>(len)) != 1) {
        VRL_LOGW("failed to aes update in %s. input len:%d", directionWord(aes), static_cast<int>(len));
        return false;
    }
    return true;
}

}  // namespace

// A result of 0 can also mean that the input was just held back: the first 10 bytes of an
// encryption write nothing until a block of 16 is full.
int updateAes(AES256Holder& aes, const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    int written = 0;
    if (!aes || !updateRaw(*aes, in, len, out, cap, written)) return 0;
    return written;
}

shared_buffer updateAes(AES256Holder& aes, const uint8_t* in, size_t len) {
    constexpr size_t kSmallOut = 32;
    constexpr size_t kSmallIn = kSmallOut - kAesBlockSize + 1;
    if (len > kSmallIn) return shared_buffer();
    shared_buffer out(kSmallOut);
    const int n = updateAes(aes, in, len, out.data(), out.size());
    return n > 0 ? out : shared_buffer();
}

int doFinalAes(AES256Holder& aes, const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
    if (!aes) return 0;
    int total = 0;
    // Null or empty input goes straight to the final step, which ends data fed by earlier updates.
    if (in && len > 0 && !updateRaw(*aes, in, len, out, cap, total)) return 0;
    // The update demanded room for its output, so total cannot exceed cap and the subtraction
    // cannot wrap. Encrypting 16 bytes with a cap of 32 writes 16 here and leaves exactly the 16
    // that the padding block needs.
    if (cap - static_cast<size_t>(total) < kAesBlockSize) {
        VRL_LOGW("wrong written size:%d in aes final %s ", total, directionWord(*aes));
        return 0;
    }
    int last = 0;
    // On a decryption this is where wrong padding shows. Bytes the update already wrote to out are
    // then not counted in the result.
    if (EVP_CipherFinal_ex(aes->ctx, out + total, &last) != 1) {
        ERR_clear_error();
        VRL_LOGW("failed to aes final in %s.", directionWord(*aes));
        return 0;
    }
    return total + last;
}

shared_buffer doFinalAes(AES256Holder& aes, const uint8_t* in, size_t len) {
    // One spare block for the update's demand and one for the final step: 20 bytes get room for
    // 52, of which an encryption fills 32.
    shared_buffer out(len + 2 * kAesBlockSize);
    const int n = doFinalAes(aes, in, len, out.data(), out.size());
    if (n <= 0) return shared_buffer();
    shared_buffer cut(out.data(), static_cast<size_t>(n));
    // The oversized buffer may hold plaintext, so it is wiped once the exact-size copy is made.
    OPENSSL_cleanse(out.data(), out.size());
    return cut;
}

shared_buffer doSha256(const void* in, size_t len) {
    shared_buffer out(kSha256Size);
    if (EVP_Digest(in, len, out.data(), nullptr, EVP_sha256(), nullptr) != 1) return shared_buffer();
    return out;
}

shared_buffer doMD5(const void* in, size_t len) {
    shared_buffer out(kMd5Size);
    if (EVP_Digest(in, len, out.data(), nullptr, EVP_md5(), nullptr) != 1) return shared_buffer();
    return out;
}

shared_buffer doHmac(const uint8_t* key32, const void* in, size_t len) {
    shared_buffer out(kSha256Size);
    EVP_MAC_CTX* ctx = threadHmacCtx();
    size_t n = 0;
    // EVP_MAC_init starts anew under this key, whatever the thread's previous MAC left behind.
    // key32 must point at 32 readable bytes, as no length comes with it.
    if (!ctx || EVP_MAC_init(ctx, key32, kAesKeySize, nullptr) != 1 ||
        EVP_MAC_update(ctx, static_cast<const unsigned char*>(in), len) != 1 ||
        EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != kSha256Size)
        return shared_buffer();
    return out;
}

bool hexDecode(const std::string& hex, std::string& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    if (hex.size() % 2 != 0) return false;
    out.resize(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        // out already has its full size here, so its content counts only when the result is true.
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return true;
}

shared_buffer md5fromHexbin(const std::string& hex) {
    std::string bytes;
    // hexDecode accepts an empty text, so it is ruled out here; otherwise the result would be the
    // MD5 of no bytes instead of an empty buffer.
    if (hex.empty() || !hexDecode(hex, bytes)) return shared_buffer();
    return doMD5(bytes.data(), bytes.size());
}

}  // namespace Corbalith
