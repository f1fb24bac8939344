// The compiled tables against the data files they were generated from, and
// the derived GF(256) tables against ISA-L.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <isa-l/erasure_code.h>

#include "VRLExternal/Raptor/RaptorTables.h"
#include "VRLExternal/Raptor/gf256.h"

namespace {

// The path starts from the source directory the build passes in, so the tests find the data
// whatever directory they run from.
std::string dataPath(const char* name) {
    return std::string(VRL_PROJECT_SOURCE_DIR) + "/VRLExternal/Raptor/data/" + name;
}

// A file that cannot be opened gives no rows, so the callers' size checks fail before they index
// anything.
std::vector<std::vector<uint64_t>> readTsv(const char* name) {
    std::ifstream f(dataPath(name));
    std::string line;
    std::getline(f, line);  // header
    std::vector<std::vector<uint64_t>> rows;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        std::istringstream in(line);
        std::vector<uint64_t> row;
        // Extraction ends at the first token that is not a number, so a malformed line yields a
        // short row.
        uint64_t v;
        while (in >> v) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

// These lists have no header line; numbers are split at any white space, and a missing file gives
// an empty list.
std::vector<uint32_t> readList(const char* name) {
    std::ifstream f(dataPath(name));
    std::vector<uint32_t> out;
    uint32_t v;
    while (f >> v) out.push_back(v);
    return out;
}

}  // namespace

TEST(RaptorTables, SystematicIndicesMatchTheDataFile) {
    const auto rows = readTsv("systematic-indices.tsv");
    // Fatal, because the loop below indexes the compiled tables by the file's row count.
    ASSERT_EQ(rows.size(), raptor_tables::kSystematicRows);
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 5u);
        EXPECT_EQ(raptor_tables::K_padded[i], rows[i][0]) << i;
        EXPECT_EQ(raptor_tables::J_K_padded[i], rows[i][1]) << i;
        EXPECT_EQ(raptor_tables::S_H_W[i][0], rows[i][2]) << i;
        EXPECT_EQ(raptor_tables::S_H_W[i][1], rows[i][3]) << i;
        EXPECT_EQ(raptor_tables::S_H_W[i][2], rows[i][4]) << i;
    }
}

TEST(RaptorTables, RandTablesMatchTheDataFile) {
    const auto rows = readTsv("rand-tables.tsv");
    ASSERT_EQ(rows.size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(rows[i][0], i);
        EXPECT_EQ(raptor_tables::V0[i], rows[i][1]) << i;
        EXPECT_EQ(raptor_tables::V1[i], rows[i][2]) << i;
        EXPECT_EQ(raptor_tables::V2[i], rows[i][3]) << i;
        EXPECT_EQ(raptor_tables::V3[i], rows[i][4]) << i;
    }
}

TEST(RaptorTables, ExpAndLogMatchTheDataFilesAndEachOther) {
    const auto exp = readList("gf256-oct-exp.txt");
    const auto log = readList("gf256-oct-log.txt");
    ASSERT_EQ(exp.size(), 510u);
    ASSERT_EQ(log.size(), 255u);
    // 510 entries are two periods of 255, so a sum of two logarithms, at most 254 + 254 = 508, is
    // still a valid index.
    for (size_t i = 0; i < 510; ++i) EXPECT_EQ(raptor_tables::OCT_EXP[i], exp[i]) << i;
    // Zero has no logarithm, so the file starts at value 1 and entry v stands at v - 1.
    for (size_t v = 1; v < 256; ++v) {
        EXPECT_EQ(raptor_tables::OCT_LOG[v], log[v - 1]) << v;
        EXPECT_EQ(raptor_tables::OCT_EXP[raptor_tables::OCT_LOG[v]], v);
    }
    // Doubling 128 gives 256, which the field polynomial 285 reduces to 256 ^ 285 = 29.
    EXPECT_EQ(raptor_tables::OCT_EXP[8], 29);
}

TEST(RaptorGf256, NibbleTablesAndInversesAgreeWithIsal) {
    using namespace raptor_gf;
    for (unsigned a = 0; a < 256; ++a) {
        // The leading :: picks the ISA-L function; the using directive alone would leave names
        // such as gf_inv ambiguous.
        for (unsigned b = 0; b < 256; ++b)
            ASSERT_EQ(raptor_gf::gf_mult(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                      ::gf_mul(static_cast<unsigned char>(a), static_cast<unsigned char>(b)))
                << a << "*" << b;
        // Zero has no inverse; its table entry is pinned to 0 after the loop.
        if (a) {
            EXPECT_EQ(raptor_gf::gf_inv(static_cast<uint8_t>(a)), ::gf_inv(static_cast<unsigned char>(a))) << a;
        }
    }
    EXPECT_EQ(OCT_INV[0], 0);
    // 2 * 142 = 284, and 284 ^ 285 = 1, so 142 is the inverse of 2.
    EXPECT_EQ(OCT_INV[2], 142);
    // Products of 2 with the high nibble x << 4. From x = 8 they overflow eight bits and are
    // reduced: 2 * 144 = 288, and 288 ^ 285 = 61.
    const uint8_t hi2[16] = {0, 32, 64, 96, 128, 160, 192, 224, 29, 61, 93, 125, 157, 189, 221, 253};
    for (unsigned x = 0; x < 16; ++x) {
        // The low nibble gives at most 2 * 15 = 30, so no reduction takes place.
        EXPECT_EQ(OCT_MUL_LO[2][x], 2 * x);
        EXPECT_EQ(OCT_MUL_HI[2][x], hi2[x]);
    }
}
