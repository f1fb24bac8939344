/*
 * Exercises the VRLRaptorTest helpers: the round-trip self-test, its raw-pointer form and the two
 * dump functions, whose printed text is captured and compared exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VRLSdwan/Fec/VRLRaptorTest.h"

TEST(VRLRaptorSelfTest, RoundTripsOfTheFixedAndRandomSizesPass) {
    const VRLRaptorTest::Summary s = VRLRaptorTest::runSelfTests(10);
    EXPECT_EQ(s.roundTrips, 2 * (4 + 10));
    EXPECT_EQ(s.mismatches, 0);
    EXPECT_EQ(s.failures, 0);
}

TEST(VRLRaptorSelfTest, PointerFormDecodesIntoTheCallersArea) {
    std::vector<unsigned char> in(1000), out(1000, 0);
    // The pattern wraps at 256 and repeats only every 256 bytes, so a small shift in the output
    // would show.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(VRLRaptorTest::testnano(in.data(), in.size(), out.data()), 1000ul);
    EXPECT_EQ(in, out);
    EXPECT_EQ(VRLRaptorTest::testnano(in.data(), 0, out.data()), 0ul);
    const unsigned char one = 0x5A;
    unsigned char back = 0;
    EXPECT_EQ(VRLRaptorTest::testnano(&one, 1, &back), 1ul);
    EXPECT_EQ(back, one);
}

TEST(VRLRaptorSelfTest, DiffAndByteDumps) {
    testing::internal::CaptureStdout();
    printdiff("abc", "abc", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "2 buf is same.\n");

    const std::string a = "0123456789ABCDEFGHIJ", b = "0123X56789ABCDEFGHIJ";
    testing::internal::CaptureStdout();
    printdiff(a.data(), b.data(), static_cast<int>(a.size()));
    // '4' is 52 and 'X' is 88. Both hex rows start at the differing byte and show 10 bytes.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "index 4 differ: 52 vs 88.\n34353637383941424344\n58353637383941424344\n");

    std::string bytes(65, '\x01');
    testing::internal::CaptureStdout();
    printbytes(bytes.data(), 65);
    std::string want;
    for (int i = 0; i < 64; ++i) want += "01";
    // The line break falls between bytes 64 and 65, and the short last row gets none.
    want += "\n01";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}
