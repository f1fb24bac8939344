/*
 * Checks the hex, Base64, SHA-256, HMAC, request signature and key decryption helpers of
 * VRLCommonUtil. Expected values come from fixed vectors, from round trips over seeded random
 * bytes, and from the openssl command line tool, which must be installed along with sh and base64.
 * Digests that come back as Base64 are turned into hex by decodedHex, so those checks also depend
 * on the Base64 decoder and the hex encoder being right.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestDataDir.h"

namespace {

using Bytes = VRLCommonUtil::Bytes;

// Copies by range, so NUL bytes inside the data survive.
std::string bytesToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Brings a Base64 digest into the lowercase hex form in which the expected vectors are written.
std::string decodedHex(const std::string& base64) {
    const shared_buffer raw = VRLCommonUtil::base64_decrypt_shared(shared_const_buffer(base64));
    return VRLCommonUtil::bin_to_hex_shared(raw.data(), static_cast<int>(raw.size()));
}

// Draws from the shared generator and keeps the low byte of each number. The tests seed it with a
// fixed value before calling this.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(vrl::Random::fastRandom());
    return s;
}

TEST(VRLCommonUtil, HexEncodingAndLenientDecoding) {
    EXPECT_EQ(VRLCommonUtil::bin_to_hex({}), "");
    EXPECT_EQ(VRLCommonUtil::bin_to_hex({0x00, 0xAB, 0x0F}), "00ab0f");
    EXPECT_EQ(VRLCommonUtil::bin_to_hex_shared(nullptr, 0), "");

    // The third field is the exact text expected on stdout. An odd length prints that length and
    // drops the last digit, so "abc" gives AB and reports 3. A character that is no hex digit
    // counts as 0 without a message: "x1" gives 01 and "1x" gives 10.
    const struct {
        const char* text;
        Bytes bytes;
        const char* console;
    } cases[] = {
        {"ABab", {0xAB, 0xAB}, ""},
        {"abAB", {0xAB, 0xAB}, ""},
        {"abc", {0xAB}, "hex to bin error 3\n"},
        {"a", {}, "hex to bin error 1\n"},
        {"", {}, ""},
        {"x1", {0x01}, ""},
        {"1x", {0x10}, ""},
    };
    for (const auto& c : cases) {
        // The capture has to start before the call and be collected before the bytes are compared,
        // so that it holds only what hex_to_bin printed.
        testing::internal::CaptureStdout();
        const Bytes got = VRLCommonUtil::hex_to_bin(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.text;
        EXPECT_EQ(got, c.bytes) << c.text;
        const shared_buffer shared = VRLCommonUtil::hex_to_bin_shared(shared_const_buffer(std::string(c.text)));
        EXPECT_EQ(Bytes(shared.data(), shared.data() + shared.size()), c.bytes) << c.text;
    }

    vrl::Random::seed(7);
    for (size_t n : {1u, 2u, 31u, 32u, 1000u}) {
        const std::string raw = randomBytes(n);
        const Bytes bytes(raw.begin(), raw.end());
        EXPECT_EQ(VRLCommonUtil::hex_to_bin(VRLCommonUtil::bin_to_hex(bytes)), bytes);
    }
}

TEST(VRLCommonUtil, Base64MatchesRfc4648AndRoundTrips) {
    // The lengths 0 to 6 run through each padding form twice: one byte over a multiple of three
    // ends in "==", two over in "=", none over in no padding.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(VRLCommonUtil::base64_encrypt_shared(reinterpret_cast<const unsigned char*>(v.first.data()),
                                                       static_cast<int>(v.first.size())),
                  v.second);
        const shared_buffer back = VRLCommonUtil::base64_decrypt_shared(shared_const_buffer(v.second));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), v.first);
    }
    vrl::Random::seed(11);
    // 48 bytes encode to 64 characters, the length at which OpenSSL's streaming encoder breaks a
    // line. The sizes on both sides of it, and a long one, show that no line break gets into the
    // text or disturbs decoding.
    for (size_t n : {1u, 47u, 48u, 49u, 3000u}) {
        const std::string raw = randomBytes(n);
        const std::string text =
            VRLCommonUtil::base64_encrypt_shared(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n));
        EXPECT_EQ(text.find('\n'), std::string::npos);
        const shared_buffer back = VRLCommonUtil::base64_decrypt_shared(shared_const_buffer(text));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), raw);
    }
    // Text that is not Base64 decodes to nothing rather than to a guess.
    EXPECT_EQ(VRLCommonUtil::base64_decrypt_shared(shared_const_buffer(std::string("Zm9v*mFy"))).size(), 0u);
    // This is the encoding of "f" without its "==". Missing padding is refused, not filled in.
    EXPECT_EQ(VRLCommonUtil::base64_decrypt_shared(shared_const_buffer(std::string("Zg"))).size(), 0u);
}

TEST(VRLCommonUtil, Sha256MatchesFips180Vectors) {
    // The 56-byte text is too long to share one 64-byte block with its padding, since 56 + 1 + 8
    // is 65, so a second block is needed. The million-byte text runs through many blocks.
    const std::pair<std::string, std::string> vectors[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(VRLCommonUtil::sha256ToHex(v.first), v.second);
        const shared_const_buffer raw = VRLCommonUtil::sha256(v.first);
        EXPECT_EQ(VRLCommonUtil::bin_to_hex_shared(raw.bytes(), static_cast<int>(raw.size())), v.second);
        const std::string b64 = VRLCommonUtil::sha256ToBase64(v.first);
        // 32 bytes make eleven groups of four characters, 44 in all, and the last group holds only
        // two bytes, so one "=" closes it.
        EXPECT_EQ(b64.size(), 44u);
        EXPECT_EQ(b64.back(), '=');
        EXPECT_EQ(decodedHex(b64), v.second);
    }
}

TEST(VRLCommonUtil, HmacMatchesRfc4231Vectors) {
    // At 131 bytes the key is longer than SHA-256's 64-byte block, so HMAC must hash it before
    // use.
    const std::string longKey(131, '\xaa');
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
    const struct {
        std::string key;
        std::string data;
        std::string hex;  // a prefix for the truncated case 5
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {longKey,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // The data comes first and the key second. Both are strings, so swapping them would still
        // compile and give a different code.
        const std::string mac = VRLCommonUtil::hmac256_encrypt_shared(cases[i].data, cases[i].key);
        EXPECT_EQ(mac.size(), 44u) << "case " << i + 1;
        // Only as many digits as the vector lists are compared: 32 for case 5, the full 64 for the
        // others.
        EXPECT_EQ(decodedHex(mac).substr(0, cases[i].hex.size()), cases[i].hex) << "case " << i + 1;
    }
}

// The REST signature must be what the openssl tool computes for the same
// text and secret, the secret being the HMAC key.
TEST(VRLCommonUtil, SignatureEqualsOpensslDgstHmac) {
    vrltest::TestDataDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"appId=demo&ctimestamp=1700000000000{\"a\":1,\"b\":\"x\"}", "s3cr3t-Secret"},
        {"", "key"},
        {"message with an empty secret", ""},
        {std::string(5000, 'm'), "k"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.file("msg");
        ASSERT_TRUE(vrltest::writeFile(file, c.first));
        std::string expected;
        // The second "sh" fills $0, which makes the secret $1 and the file $2. The quotes keep an
        // empty secret as an argument of its own, and -w0 leaves out line breaks, so the output
        // can be compared exactly.
        ASSERT_EQ(vrltest::runCommand({"sh", "-c", "openssl dgst -sha256 -hmac \"$1\" -binary \"$2\" | base64 -w0",
                                       "sh", c.second, file},
                                      &expected),
                  0);
        const std::string sig = VRLCommonUtil::signature(c.first, c.second);
        EXPECT_EQ(sig, "Corbalith " + expected);
        // The prefix with its space is 10 characters and the Base64 of a 32-byte code is 44.
        EXPECT_EQ(sig.size(), 54u);
    }
    // Text and secret play different parts, so exchanging them must change the signature.
    EXPECT_NE(VRLCommonUtil::signature("a", "b"), VRLCommonUtil::signature("b", "a"));
}

// The per-account key arrives AES-256-ECB encrypted under SHA-256 of the
// passphrase; whatever openssl enc encrypts, ikey_decrypt must recover.
TEST(VRLCommonUtil, IkeyDecryptRecoversOpensslEncryption) {
    vrltest::TestDataDir dir;
    vrl::Random::seed(99);
    for (const std::string pass : {"12345678901234561700000000000", "", "pässwörd"}) {
        const std::string plain = randomBytes(VRLCommonUtil::kIkeySize);
        ASSERT_TRUE(vrltest::writeFile(dir.file("plain"), plain));
        const std::string keyHex = VRLCommonUtil::sha256ToHex(pass);
        // The key goes in as 64 hex digits through -K, so openssl derives nothing from the
        // passphrase itself. With -nopad the 32 bytes, two whole AES blocks, stay 32; padding
        // would add a third block and fail the size check below.
        ASSERT_EQ(vrltest::runCommand({"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", keyHex, "-in",
                                       dir.file("plain"), "-out", dir.file("cipher")}),
                  0);
        const std::string cipher = vrltest::readFile(dir.file("cipher"));
        ASSERT_EQ(cipher.size(), VRLCommonUtil::kIkeySize);
        const std::string hex = VRLCommonUtil::bin_to_hex(Bytes(cipher.begin(), cipher.end()));
        EXPECT_EQ(bytesToString(VRLCommonUtil::ikey_decrypt(hex, pass)), plain);
        // Extra digits beyond 32 bytes are ignored.
        EXPECT_EQ(bytesToString(VRLCommonUtil::ikey_decrypt(hex + "00ff", pass)), plain);
        // A wrong passphrase still yields 32 bytes, just different ones.
        const Bytes wrong = VRLCommonUtil::ikey_decrypt(hex, pass + "x");
        // The result has the usual size even here, so a caller cannot tell a wrong passphrase from
        // the length.
        EXPECT_EQ(wrong.size(), VRLCommonUtil::kIkeySize);
        EXPECT_NE(bytesToString(wrong), plain);

        // Each 16-byte half decrypts on its own.
        std::string damaged = hex;
        // Swaps in another valid digit, so the text still parses and only the first cipher byte
        // differs.
        damaged[0] = damaged[0] == '0' ? '1' : '0';
        const std::string half = bytesToString(VRLCommonUtil::ikey_decrypt(damaged, pass));
        EXPECT_NE(half.substr(0, 16), plain.substr(0, 16));
        // ECB does not chain its blocks. In a chained mode such as CBC, the damage in the first
        // block would also alter the second half.
        EXPECT_EQ(half.substr(16), plain.substr(16));
    }
    // Fewer than 32 bytes of key text cannot be decrypted.
    EXPECT_TRUE(VRLCommonUtil::ikey_decrypt(std::string(62, 'a'), "p").empty());
    // 62 digits make 31 bytes, one too few, and the empty text makes none; both give an empty
    // result, not a partial key.
    EXPECT_TRUE(VRLCommonUtil::ikey_decrypt("", "p").empty());
}

}  // namespace
