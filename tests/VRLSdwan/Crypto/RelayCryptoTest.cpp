// Key agreement and payload cipher checked against outside references:
// python3-cryptography and the openssl command line.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "VRLSdwan/Crypto/RelayAuthAlgoOpenSSLImpl.h"
#include "VRLSdwan/Crypto/RelayPayloadCipher.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "support/TestDataDir.h"
#include "support/TestProcess.h"

using namespace Corbalith;

namespace {

// The hex comes out in lower case, which the literal digests in HashesOfHexTexts and the
// comparisons with openssl output depend on.
std::string hexOf(const shared_buffer& b) { return VRLCommonUtil::bin_to_hex_shared(b.data(), static_cast<int>(b.size())); }
// The const buffer hands out its unsigned bytes through bytes(), so it needs an overload of its
// own; shared secrets and digests take the other one.
std::string hexOf(const shared_const_buffer& b) {
    return VRLCommonUtil::bin_to_hex_shared(b.bytes(), static_cast<int>(b.size()));
}

// The lambda takes unsigned char because std::tolower is undefined for a negative char value.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The hex digits of an "openssl pkey -text" block after `label` (colons and
// blanks removed).
std::string textBlock(const std::string& dump, const std::string& label) {
    // Given "priv:\n    0a:1b:\n    2c\npub:", the label "priv:" yields "0a1b2c". An absent label
    // yields an empty string, so the key parse that follows has no digits to work on.
    const size_t at = dump.find(label);
    if (at == std::string::npos) return std::string();
    std::string out;
    std::istringstream in(dump.substr(at + label.size()));
    std::string line;
    // Drops the rest of the label's own line, since the digits start on the next one.
    std::getline(in, line);
    // Digit lines are indented. The first line that starts at the margin is the next label and
    // ends the block, so its letters are not taken for hex digits.
    while (std::getline(in, line) && !line.empty() && line[0] == ' ') {
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) out += c;
    }
    return out;
}

// One key serves both the AES-256 encryption and the HMAC tag: below, the same keyHex goes to
// openssl as -K and as hexkey.
const uint8_t kKey[kAesKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

TEST(RelayCrypto, GeneratorPointInBothForms) {
    // Private key 1 makes the public key 1 times G, the secp256k1 generator itself, so the result
    // can be compared with a published constant.
    const auto one = ECC::priFromHex("1");
    ASSERT_TRUE(one);
    const auto g = ECC::getPubKeyOf(one);
    EXPECT_EQ(ECC::pubToHex(g, true), "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798");
    const std::string full = ECC::pubToHex(g, false);
    // The full form is a 04 prefix byte, 32 bytes of x and 32 of y: 65 bytes, or 130 hex digits.
    // The compressed form keeps x and puts the parity of y in its prefix, 02 or 03.
    EXPECT_EQ(full.size(), 130u);
    EXPECT_EQ(full.substr(0, 8), "0479BE66");
    // Either form and either letter case parse back to the same point.
    for (const std::string& text : {ECC::pubToHex(g, true), lower(full)}) {
        const auto p = ECC::pubFromHex(text);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(ECC::pubToHex(p, true), ECC::pubToHex(g, true));
    }
}

TEST(RelayCrypto, MalformedPublicKeysAreRefused) {
    const std::string g = "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798";
    // In order: nothing at all, a prefix without x, letters that are not hex, an x that has no
    // point, and a prefix byte, 05, that names no point form.
    const char* bad[] = {"", "02", "zz79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
                         // x of a point off the curve (x = 5 has no y on secp256k1)
                         "020000000000000000000000000000000000000000000000000000000000000005",
                         "0579BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"};
    for (const char* text : bad) EXPECT_FALSE(ECC::pubFromHex(text)) << text;
    // The control case: the same x under its right prefix parses, so the zz and 05 entries above
    // are refused for their first byte alone.
    EXPECT_TRUE(ECC::pubFromHex(g));
}

TEST(RelayCrypto, EcdhAgreesWithPythonCryptography) {
    vrltest::TestDataDir dir;
    std::string pairs;
    std::string expected;
    constexpr int kPairs = 300;
    for (int i = 0; i < kPairs; ++i) {
        const auto a = ECC::generateEccKeyPair();
        const auto b = ECC::generateEccKeyPair();
        ASSERT_TRUE(a && b);
        // Each line holds a private key and the other side's public key. Even rounds write the
        // point compressed and odd rounds in full, so both texts of pubToHex reach the reference.
        pairs += ECC::priToHex(a->pri) + " " + ECC::pubToHex(b->pub, i % 2 == 0) + "\n";
        const auto x = ECC::ECDH(a->pri, b->pub);
        ASSERT_EQ(x.size(), ECC::kSharedSecretSize);
        // Both sides reach the same secret.
        EXPECT_EQ(hexOf(ECC::ECDH(b->pri, a->pub)), hexOf(x));
        expected += hexOf(x) + "\n";
    }
    ASSERT_TRUE(vrltest::writeFile(dir.file("pairs"), pairs));
    std::string out;
    ASSERT_EQ(vrltest::runCommand({"/usr/bin/python3", ECDH_REF_SCRIPT, dir.file("pairs")}, &out), 0) << out;
    // The whole output is compared at once, so the script has to print one lower-case secret per
    // line in the order of the pairs, with nothing else.
    EXPECT_EQ(out, expected);
}

TEST(RelayCrypto, EcdhAgreesWithOpensslPkeyutl) {
    vrltest::TestDataDir dir;
    for (int i = 0; i < 3; ++i) {
        // The file names stay the same in all three rounds; each round overwrites the keys and the
        // secret of the one before.
        const std::string a = dir.file("a.pem"), b = dir.file("b.pem"), bpub = dir.file("bpub.pem");
        ASSERT_EQ(vrltest::runCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                       "ec_paramgen_curve:secp256k1", "-out", a}),
                  0);
        ASSERT_EQ(vrltest::runCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                       "ec_paramgen_curve:secp256k1", "-out", b}),
                  0);
        // pkeyutl takes the peer as a public key, so b's public half is exported to a file of its
        // own.
        ASSERT_EQ(vrltest::runCommand({"openssl", "pkey", "-in", b, "-pubout", "-out", bpub}), 0);
        ASSERT_EQ(vrltest::runCommand({"openssl", "pkeyutl", "-derive", "-inkey", a, "-peerkey", bpub, "-out",
                                       dir.file("secret")}),
                  0);
        std::string dumpA, dumpB;
        // The keys are read back from text dumps because priFromHex and pubFromHex take bare hex,
        // not PEM. Side a supplies the private number and side b the point, matching the derive
        // call above.
        ASSERT_EQ(vrltest::runCommand({"openssl", "pkey", "-in", a, "-text", "-noout"}, &dumpA), 0);
        ASSERT_EQ(vrltest::runCommand({"openssl", "pkey", "-in", b, "-text", "-noout"}, &dumpB), 0);
        const auto pri = ECC::priFromHex(textBlock(dumpA, "priv:"));
        const auto pub = ECC::pubFromHex(textBlock(dumpB, "pub:"));
        ASSERT_TRUE(pri && pub);
        const std::string secret = vrltest::readFile(dir.file("secret"));
        const auto x = ECC::ECDH(pri, pub);
        EXPECT_EQ(hexOf(x), VRLCommonUtil::bin_to_hex_shared(reinterpret_cast<const unsigned char*>(secret.data()),
                                                              static_cast<int>(secret.size())));
    }
}

TEST(RelayCrypto, SharedXWithLeadingZeroStaysThirtyTwoBytes) {
    // About one pair in 256 has a leading zero byte; look until one comes.
    const auto a = ECC::generateEccKeyPair();
    bool seen = false;
    // The chance that 4000 pairs show no leading zero is (255/256)^4000, about 1.6 in ten million,
    // so a failure of the last check points to the code rather than to luck.
    for (int i = 0; i < 4000 && !seen; ++i) {
        const auto b = ECC::generateEccKeyPair();
        const auto x = ECC::ECDH(a->pri, b->pub);
        // Checked on every pair, because a secret written as a plain big number would lose its
        // zero byte and come out 31 bytes long.
        ASSERT_EQ(x.size(), 32u);
        seen = x.data()[0] == 0;
    }
    EXPECT_TRUE(seen);
}

TEST(RelayCrypto, PayloadSizesAndTheOpensslEncReference) {
    vrltest::TestDataDir dir;
    AES256Holder ctx;
    const std::string keyHex = VRLCommonUtil::bin_to_hex_shared(kKey, sizeof kKey);
    // The sizes sit on both sides of a block boundary, with 1200 as a longer payload.
    for (size_t p : {1u, 15u, 16u, 17u, 1200u}) {
        SCOPED_TRACE(p);
        const std::string plain(p, static_cast<char>('a' + p % 26));
        const auto enc = RelayPayloadCipher::encipher(ctx, kKey, shared_const_buffer(plain));
        // Padding adds 1 to 16 bytes, so a full last block gains a whole extra one: 15 bytes
        // become 16, 16 become 32, 17 become 32 and 1200 become 1216. The head comes on top of
        // that.
        ASSERT_EQ(enc.size(), RelayPayloadCipher::kHeadSize + (p / 16 + 1) * 16);
        // openssl enc deciphers the ciphertext with the IV that travels with it.
        const std::string ivHex = hexOf(shared_const_buffer(enc.bytes() + 2, 16));
        // The ciphertext starts at offset 18, after the 2-byte tag and the 16-byte IV.
        ASSERT_TRUE(vrltest::writeFile(dir.file("ct"), std::string(enc.data() + 18, enc.size() - 18)));
        ASSERT_EQ(vrltest::runCommand({"openssl", "enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in",
                                       dir.file("ct"), "-out", dir.file("pt")}),
                  0);
        EXPECT_EQ(vrltest::readFile(dir.file("pt")), plain);
        // The tag is the head of the HMAC the openssl command line computes.
        std::string mac;
        // The HMAC runs over the ciphertext file only, so neither the IV nor the plaintext enters
        // the tag. With -r the digest is printed first on the line.
        ASSERT_EQ(vrltest::runCommand({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + keyHex,
                                       "-r", dir.file("ct")},
                                      &mac),
                  0);
        // Four hex digits are the two tag bytes.
        EXPECT_EQ(mac.substr(0, 4), hexOf(shared_const_buffer(enc.bytes(), 2)));
    }
    // And the reverse: a payload enciphered by openssl enc deciphers here.
    const std::string plain = "relay to member";
    const std::string ivHex = "000102030405060708090a0b0c0d0e0f";
    ASSERT_TRUE(vrltest::writeFile(dir.file("pt2"), plain));
    ASSERT_EQ(vrltest::runCommand({"openssl", "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in",
                                   dir.file("pt2"), "-out", dir.file("ct2")}),
              0);
    const std::string ct = vrltest::readFile(dir.file("ct2"));
    // The payload is put together by hand in the order decipher reads it: two bytes of HMAC, the
    // IV, then the ciphertext. The 15-character text fills one block with a single padding byte.
    const auto mac = doHmac(kKey, ct.data(), ct.size());
    std::string payload(reinterpret_cast<const char*>(mac.data()), 2);
    const auto iv = VRLCommonUtil::hex_to_bin(ivHex);
    payload.append(iv.begin(), iv.end());
    payload += ct;
    shared_const_buffer out;
    AES256Holder dec;
    ASSERT_EQ(RelayPayloadCipher::decipher(dec, kKey, shared_const_buffer(payload), out),
              RelayPayloadCipher::Result::Ok);
    EXPECT_EQ(out.toString(), plain);
}

TEST(RelayCrypto, DamagedPayloadsAreFailuresNeverEmptySuccesses) {
    AES256Holder enc, dec;
    const auto good = RelayPayloadCipher::encipher(enc, kKey, shared_const_buffer(std::string(40, 'q')));
    std::string bytes = good.toString();
    // Runs one damaged payload and checks for every failure that the output stays empty, so a
    // caller cannot pick up partly deciphered bytes.
    auto run = [&](const std::string& b) {
        shared_const_buffer out;
        const auto r = RelayPayloadCipher::decipher(dec, kKey, shared_const_buffer(b), out);
        if (r != RelayPayloadCipher::Result::Ok) EXPECT_TRUE(out.empty());
        return r;
    };
    // Tag and IV are complete here, but no ciphertext follows.
    EXPECT_EQ(run(bytes.substr(0, 18)), RelayPayloadCipher::Result::TooShort);
    // 40 bytes pad to 48, so dropping one leaves 47, not a multiple of 16. The tag no longer fits
    // either, yet the answer has to be BadLength, so the length is judged first.
    EXPECT_EQ(run(bytes.substr(0, bytes.size() - 1)), RelayPayloadCipher::Result::BadLength);
    std::string badTag = bytes;
    // XOR with 1 always changes the byte, whatever tag this run produced.
    badTag[0] = static_cast<char>(badTag[0] ^ 1);
    EXPECT_EQ(run(badTag), RelayPayloadCipher::Result::BadTag);
    // A valid tag over a block whose padding is wrong: enciphered here without padding.
    uint8_t block[16] = {0};
    uint8_t iv[16] = {0};
    uint8_t ct[32];
    int n = 0;
    EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(raw, EVP_aes_256_cbc(), nullptr, kKey, iv), 1);
    // With padding off, the one full block is encrypted as it stands and EVP_EncryptUpdate writes
    // all 16 bytes, so no final call is needed. The block ends in 0, while a valid padding length
    // is 1 to 16.
    EVP_CIPHER_CTX_set_padding(raw, 0);
    ASSERT_EQ(EVP_EncryptUpdate(raw, ct, &n, block, sizeof block), 1);
    EVP_CIPHER_CTX_free(raw);
    // The tag has to be right for this ciphertext, or decipher would stop at BadTag and never
    // reach the padding.
    const auto mac = doHmac(kKey, ct, 16);
    std::string padded(reinterpret_cast<const char*>(mac.data()), 2);
    padded.append(reinterpret_cast<const char*>(iv), 16);
    padded.append(reinterpret_cast<const char*>(ct), 16);
    EXPECT_EQ(run(padded), RelayPayloadCipher::Result::BadPadding);
    // A ciphertext of padding only (an empty plaintext) is no payload either.
    uint8_t padOnly[16];
    // Sixteen bytes of value 16 are the correct padding of an empty plaintext. The padding itself
    // is well formed, and the refusal comes from there being nothing in front of it.
    std::fill(std::begin(padOnly), std::end(padOnly), 16);
    raw = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(raw, EVP_aes_256_cbc(), nullptr, kKey, iv), 1);
    EVP_CIPHER_CTX_set_padding(raw, 0);
    ASSERT_EQ(EVP_EncryptUpdate(raw, ct, &n, padOnly, sizeof padOnly), 1);
    EVP_CIPHER_CTX_free(raw);
    const auto mac2 = doHmac(kKey, ct, 16);
    std::string empty(reinterpret_cast<const char*>(mac2.data()), 2);
    empty.append(reinterpret_cast<const char*>(iv), 16);
    empty.append(reinterpret_cast<const char*>(ct), 16);
    EXPECT_EQ(run(empty), RelayPayloadCipher::Result::BadPadding);
}

TEST(RelayCrypto, ChangingOnlyTheIvKeepsTheTagAndChangesTheFirstBlock) {
    AES256Holder enc, dec;
    const std::string plain(40, 'm');
    std::string bytes = RelayPayloadCipher::encipher(enc, kKey, shared_const_buffer(plain)).toString();
    // Byte 2 is the first IV byte, right after the tag. CBC XORs the IV into the first deciphered
    // block, so this flip turns the first 'm' into 'l'.
    bytes[2] = static_cast<char>(bytes[2] ^ 0x01);
    shared_const_buffer out;
    ASSERT_EQ(RelayPayloadCipher::decipher(dec, kKey, shared_const_buffer(bytes), out),
              RelayPayloadCipher::Result::Ok);
    // Later blocks chain from the ciphertext, not from the IV, so they come out unchanged. The
    // padding lies in the third block, which is why the result is still Ok.
    EXPECT_EQ(out.toString().substr(16), plain.substr(16));
    EXPECT_NE(out.toString().substr(0, 16), plain.substr(0, 16));
}

TEST(RelayCrypto, HashesOfHexTexts) {
    // The digest is that of the single byte 0x00, not of the two characters "00".
    EXPECT_EQ(hexOf(md5fromHexbin("00")), "93b885adfe0da089cdf634904fd59f71");
    EXPECT_EQ(hexOf(md5fromHexbin("AbCd")), hexOf(md5fromHexbin("abcd")));
    // An empty text and a text with a non-hex digit both give an empty buffer instead of a digest.
    EXPECT_TRUE(md5fromHexbin("").empty());
    EXPECT_TRUE(md5fromHexbin("0g").empty());
    EXPECT_EQ(hexOf(doSha256("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
