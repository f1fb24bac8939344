/*
 * Pins the byte layout of the stored account record and the order in which its decoder gives up on
 * damaged input, then checks the masking of tokens for logs. The tests work on plain records in
 * memory, without file or scrambling. One sample account is encoded, edited at known offsets and
 * handed to a small decode wrapper that supplies the file length the decoder measures lengths
 * against.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "VRLSdwan/Login/VRLAccountRecord.h"
#include "VRLSdwan/Utils/VRLTokenMask.h"

namespace {

using Result = VRLAccountRecord::Result;

// The uid has eight different bytes, so a wrong byte order shows at once, and the negative values
// check sign handling. The key has just four bytes: the record format does not insist on 32.
VRLAccount sampleAccount() {
    VRLAccount a(0x0102030405060708LL);
    a.rid = -5;
    a.ikey = {0xde, 0xad, 0xbe, 0xef};
    a.atoken = "tok";
    a.countryCode = "86";
    a.extraFlag = 0xfe;
    a.activated = -1;
    return a;
}

Result decode(const std::string& rec, VRLAccount& out, int64_t fileLen = -1) {
    int64_t bad = 0;
    // A negative length means the caller gave none. The default is the record plus two bytes, the
    // size the scrambled file would have.
    if (fileLen < 0) fileLen = static_cast<int64_t>(rec.size()) + 2;
    return VRLAccountRecord::decode(reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), fileLen, out, bad);
}

void putI32(std::string& rec, size_t at, int32_t v) {
    // The value is made unsigned before shifting, so -3 is written as fd ff ff ff.
    for (int i = 0; i < 4; ++i) rec[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}

TEST(LoginAccountRecord, LayoutIsLittleEndianFieldByField) {
    const std::string rec = VRLAccountRecord::encode(sampleAccount());
    // Fixed part: 8 + 8 for the ids, three lengths of 4 and two flag bytes, 30 in all. With key,
    // token and country code the sample takes 39.
    ASSERT_EQ(rec.size(), VRLAccountRecord::kFixedBytes + 4 + 3 + 2);
    // Lengths are passed explicitly because the literals contain zero bytes. The country code is a
    // separate literal, as "\x0086" would be read as one long hex escape.
    const std::string expected = std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                                 std::string("\xfb\xff\xff\xff\xff\xff\xff\xff", 8) +
                                 std::string("\x04\x00\x00\x00\xde\xad\xbe\xef", 8) +
                                 std::string("\x03\x00\x00\x00tok", 7) + std::string("\x02\x00\x00\x00" "86", 6) +
                                 std::string("\xfe\xff", 2);
    EXPECT_EQ(rec, expected);
}

TEST(LoginAccountRecord, RoundTripsIncludingEmptyFields) {
    for (const VRLAccount& a : {sampleAccount(), VRLAccount(7)}) {
        const std::string rec = VRLAccountRecord::encode(a);
        VRLAccount out;
        out.specialAccountId = 99;  // not part of the record: stays as it was
        ASSERT_EQ(decode(rec, out), Result::Ok);
        VRLAccount expected = a;
        expected.specialAccountId = 99;
        EXPECT_EQ(out, expected);
    }
    // With key, token and country code empty, just the fixed 30 bytes remain.
    EXPECT_EQ(VRLAccountRecord::encode(VRLAccount(7)).size(), VRLAccountRecord::kFixedBytes);
}

TEST(LoginAccountRecord, TokenIsCutAtAStoredZeroByte) {
    VRLAccount a = sampleAccount();
    // The explicit 5 is needed to get the zero byte into the string; without it the constructor
    // would stop at "ab" and the test would prove nothing.
    a.atoken = std::string("ab\0cd", 5);
    VRLAccount out;
    ASSERT_EQ(decode(VRLAccountRecord::encode(a), out), Result::Ok);
    EXPECT_EQ(out.atoken, "ab");
}

TEST(LoginAccountRecord, RefusesDamagedLengthsAndShortRecords) {
    const std::string good = VRLAccountRecord::encode(sampleAccount());
    // Offsets in the 39-byte sample: the key length follows two 8-byte ids, the token length
    // follows 4 + 4 bytes of key, and the country code length follows 4 + 3 bytes of token.
    const size_t keyLenAt = 16, tokenLenAt = 24, ccLenAt = 31;
    struct Case {
        const char* name;
        std::function<std::string()> make;
        Result expected;
    };
    // A length is called impossible when it reaches the file length, here 41, and truncated when
    // it is below that but runs past the record. So 1000 is impossible, while a key length of 30
    // is truncated: it would end at byte 50 of 39.
    const std::vector<Case> cases = {
        {"empty", [] { return std::string(); }, Result::NoUid},
        {"uid only partly", [&] { return good.substr(0, 5); }, Result::NoUid},
        {"no rid", [&] { return good.substr(0, 12); }, Result::Truncated},
        {"negative key len", [&] { auto r = good; putI32(r, keyLenAt, -3); return r; }, Result::WrongKeyLen},
        {"huge key len", [&] { auto r = good; putI32(r, keyLenAt, 1 << 30); return r; }, Result::ImpossibleKeyLen},
        {"key past end", [&] { auto r = good; putI32(r, keyLenAt, 30); return r; }, Result::Truncated},
        {"negative token len", [&] { auto r = good; putI32(r, tokenLenAt, -1); return r; }, Result::WrongTokenLen},
        {"huge token len", [&] { auto r = good; putI32(r, tokenLenAt, 0x7fffffff); return r; },
         Result::ImpossibleTokenLen},
        {"negative cc len", [&] { auto r = good; putI32(r, ccLenAt, -9); return r; }, Result::WrongCcLen},
        {"huge cc len", [&] { auto r = good; putI32(r, ccLenAt, 1000); return r; }, Result::ImpossibleCcLen},
        {"cut inside key", [&] { return good.substr(0, 22); }, Result::Truncated},
        {"cut after country code", [&] { return good.substr(0, good.size() - 2); }, Result::Truncated},
        {"last flag missing", [&] { return good.substr(0, good.size() - 1); }, Result::Truncated},
    };
    for (const auto& c : cases) {
        VRLAccount out;
        EXPECT_EQ(decode(c.make(), out), c.expected) << c.name;
    }
}

TEST(LoginAccountRecord, LengthEqualToFileLengthIsImpossible) {
    std::string rec = VRLAccountRecord::encode(sampleAccount());
    const int64_t fileLen = static_cast<int64_t>(rec.size()) + 2;
    // The boundary case: 41 in a file of 41 bytes. The refused length also comes back through the
    // last argument, for the log.
    putI32(rec, 16, static_cast<int32_t>(fileLen));
    VRLAccount out;
    int64_t bad = 0;
    EXPECT_EQ(VRLAccountRecord::decode(reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), fileLen, out, bad),
              Result::ImpossibleKeyLen);
    EXPECT_EQ(bad, fileLen);
}

TEST(LoginTokenMask, KeepsAFifthInFrontAndTheRestBehind) {
    // In these cases the front part is a fifth of the length rounded down and the back part a
    // fifth rounded up: 12 characters give 2 and 3, 32 give 6 and 7. The eight stars do not change
    // with the length.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "********"},
        {"a", "********a"},
        {"abcdefghij", "ab********ij"},
        {"abcdefghijkl", "ab********jkl"},
        {"0123456789abcdefghijklmnopqrstuv", "012345********pqrstuv"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vrl::maskToken(in), out) << in;
}

}  // namespace
