/*
 * Checks the scrambling of datagrams with an 8192-byte table. A scrambled form is a two-byte start
 * value, high byte first, followed by the data XORed with table entries read cyclically from that
 * start. The tests cover the round trip, how the start value is derived, the wrap at the table's
 * end, and the table's identity against its checksum, its definition and a separate Python reader.
 * They share the state of the seeded fast random generator, so a test that predicts a start value
 * must seed again right before scrambling. Checks tied to the default table are skipped when the
 * build uses another one.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestDataDir.h"

namespace {

// SHA-256 of the project's default table file.
constexpr const char* kDefaultDictSha256 = "a8e8b2dda6eed4180cf158700348f07358831f1b16588d7289c52fe016644fa0";

shared_const_buffer bytesOf(const std::string& s) { return shared_const_buffer(s); }
shared_const_buffer constOf(const shared_buffer& b) { return shared_const_buffer(b.buffer()); }
// Built with an explicit length, since scrambled and random bytes may include zeros.
std::string text(const shared_buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Draws from the same generator that supplies start values, so each call also moves the state on
// for the next scramble.
std::string randomText(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(vrl::Random::fastRandom());
    return s;
}

// Rebuilds the start value from the first two bytes: 0x12, 0x34 gives 0x1234.
uint16_t startOf(const shared_buffer& b) { return static_cast<uint16_t>((b.data()[0] << 8) | b.data()[1]); }

TEST(VRLObfuscate, RoundTripsAnyLength) {
    vrl::Random::seed(5);
    // 8191, 8192 and 8193 sit around the table length, and 20000 passes through the whole table
    // more than twice.
    for (size_t n : {0u, 1u, 7u, 8u, 26u, 1500u, 8191u, 8192u, 8193u, 20000u}) {
        const std::string data = randomText(n);
        const shared_buffer scrambled = VRLObfuscate::ObfuscateData(bytesOf(data));
        ASSERT_EQ(scrambled.size(), n + 2);
        EXPECT_EQ(text(VRLObfuscate::DataFromObfuscated(constOf(scrambled))), data) << n;
    }
    // Two scrambles of the same data use different start values as a rule.
    const std::string data = "the same datagram";
    // The forms include the start value, so they differ whenever it does. Random start values may
    // coincide, hence the check asks for more than one form and not for eight.
    std::set<std::string> forms;
    for (int i = 0; i < 8; ++i) {
        const shared_buffer s = VRLObfuscate::ObfuscateData(bytesOf(data));
        forms.insert(text(s));
        EXPECT_EQ(text(VRLObfuscate::DataFromObfuscated(constOf(s))), data);
    }
    EXPECT_GT(forms.size(), 1u);
}

TEST(VRLObfuscate, StartValueComesFromFastRandomAndLength) {
    for (const size_t n : {0u, 3u, 70000u}) {
        vrl::Random::seed(1234);
        const uint32_t r = vrl::Random::fastRandom();
        // Seeding again makes the scramble draw the same number as r, provided it takes the start
        // value from its first draw.
        vrl::Random::seed(1234);
        const shared_buffer s = VRLObfuscate::ObfuscateData(bytesOf(std::string(n, 'q')));
        // The start value is the random number plus the length, kept to 16 bits. For n = 70000 the
        // length adds 70000 - 65536 = 4464, and the casts make both sides wrap the same way.
        EXPECT_EQ(static_cast<uint16_t>(startOf(s) - n), static_cast<uint16_t>(r)) << n;
    }
}

TEST(VRLObfuscate, TableIsReadCyclicallyFromTheStartValue) {
    const uint8_t* dict = VRLObfuscate::dictionary();
    // Zero data bytes unscramble to the table entries themselves.
    auto entries = [](uint8_t hi, uint8_t lo, size_t n) {
        // XOR with zero leaves the table entry unchanged, so a hand-made form of a start value and
        // n zeros reads out n consecutive entries.
        std::string form{static_cast<char>(hi), static_cast<char>(lo)};
        form.append(n, '\0');
        return text(VRLObfuscate::DataFromObfuscated(shared_const_buffer(form)));
    };
    // 0xFFFF is 65535, and 65535 mod 8192 is 8191: the last entry comes first, then reading wraps
    // to entries 0 and 1.
    const std::string wrap = entries(0xFF, 0xFF, 3);
    EXPECT_EQ(static_cast<uint8_t>(wrap[0]), dict[8191]);
    EXPECT_EQ(static_cast<uint8_t>(wrap[1]), dict[0]);
    EXPECT_EQ(static_cast<uint8_t>(wrap[2]), dict[1]);
    // 0x2000 is exactly 8192, so it starts at the same place as 0.
    EXPECT_EQ(entries(0x20, 0x00, 40), entries(0x00, 0x00, 40));
    // Output over zeros repeats after 8192 bytes wherever it starts, so the extra 100 bytes must
    // equal the first 100.
    const std::string longer = entries(0x12, 0x34, 8192 + 100);
    EXPECT_EQ(longer.substr(0, 100), longer.substr(8192, 100));

    // Short forms: exactly the start value gives nothing, less is not read.
    EXPECT_EQ(entries(0x01, 0x02, 0).size(), 0u);
    EXPECT_EQ(VRLObfuscate::DataFromObfuscated(shared_const_buffer(std::string("\x01", 1))).size(), 0u);
    EXPECT_EQ(VRLObfuscate::DataFromObfuscated(shared_const_buffer::EMPTY()).size(), 0u);
    VRLObfuscate::test();
}

TEST(VRLObfuscate, TableMatchesItsChecksumAndDefinition) {
    const uint8_t* dict = VRLObfuscate::dictionary();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(dict, VRLObfuscate::kDictSize, md, &len, EVP_sha256(), nullptr), 1);
    const std::string sha = VRLCommonUtil::bin_to_hex_shared(md, static_cast<int>(len));
    // The compiled table is the file the build was configured with.
    EXPECT_EQ(sha, VRLObfuscate::dictionarySha256ForTesting());
    // The skip comes after the checksum comparison, so a build with its own table still has that
    // table checked against the configured file.
    if (!VRLObfuscate::dictionaryIsDefaultForTesting()) GTEST_SKIP() << "built with a deployment table";
    EXPECT_EQ(sha, kDefaultDictSha256);
    // The default table is SHA-256("VRL obfDict v1" || counter byte), counters 0..255.
    for (int counter = 0; counter < 256; ++counter) {
        std::string block = "VRL obfDict v1";
        block += static_cast<char>(counter);
        const shared_const_buffer digest = VRLCommonUtil::sha256(block);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(dict) + counter * 32, 32), digest.toString()) << counter;
    }
}

// The generator script, the committed file and a reader outside the kit
// (the relay emulator reads scrambled datagrams in Python) agree.
TEST(VRLObfuscate, GeneratorFileAndPythonReaderAgree) {
    vrltest::TestDataDir dir;
    const std::string root = VRL_PROJECT_SOURCE_DIR;
    ASSERT_EQ(vrltest::runCommand({"python3", root + "/scripts/gen_obf_dict.py", dir.file("gen")}), 0);
    // Generator and committed file are compared before the skip, as neither depends on the table
    // compiled in.
    const std::string committed = vrltest::readFile(root + "/VRLSdwan/Utils/data/VRLObfuscateDict.bin");
    EXPECT_EQ(vrltest::readFile(dir.file("gen")), committed);

    if (!VRLObfuscate::dictionaryIsDefaultForTesting()) GTEST_SKIP() << "built with a deployment table";
    vrl::Random::seed(77);
    // 9000 bytes are more than the table holds, so the Python reader has to wrap its index at
    // least once.
    const std::string data = randomText(9000);
    ASSERT_TRUE(vrltest::writeFile(dir.file("in"), text(VRLObfuscate::ObfuscateData(bytesOf(data)))));
    // The script takes the table, the scrambled file and the output path in that order. It
    // restates the format on its own, so a change to the byte order, the XOR or the modulus in the
    // C++ code shows up as a mismatch.
    const std::string code =
        "import sys\nd=open(sys.argv[1],'rb').read()\nf=open(sys.argv[2],'rb').read()\ns=(f[0]<<8)|f[1]\n"
        "open(sys.argv[3],'wb').write(bytes(b^d[(s+i)%8192] for i,b in enumerate(f[2:])))";
    ASSERT_EQ(vrltest::runCommand({"python3", "-c", code, dir.file("gen"), dir.file("in"), dir.file("out")}), 0);
    EXPECT_EQ(vrltest::readFile(dir.file("out")), data);
}

}  // namespace
