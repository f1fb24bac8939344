// Integer fields read from outside JSON: whole numbers within the field's
// range, nothing for anything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "VRLSdwan/Utils/VRLJsonNumber.h"

TEST(VRLJsonNumberTest, OnlyWholeNumbersWithinTheRangeAreRead) {
    using Limits32 = std::numeric_limits<int32_t>;
    constexpr int64_t kLo = Limits32::min(), kHi = Limits32::max();
    const struct {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"5", 5},
        {"-7", -7},
        {"5.0", 5},
        {"2147483647", kHi},
        {"-2147483648", kLo},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"4294967298", std::nullopt},  // would wrap to 2
        {"18446744073709551615", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"9.3e18", std::nullopt},
        {"1.5", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[5]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VRLJsonNumber::wholeIn(nlohmann::json::parse(c.text), kLo, kHi), c.value);
    }
    // The widest range still refuses reals beyond every 64-bit integer.
    constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min(), kMax64 = std::numeric_limits<int64_t>::max();
    // This real is 2^63, one more than kMax64. Converting kMax64 to double also rounds it up to
    // 2^63, so a plain "not greater than" comparison in doubles would let it through. The negative
    // counterpart, -2^63, is exactly kMin64 and is read.
    EXPECT_EQ(VRLJsonNumber::wholeIn(nlohmann::json(9223372036854775808.0), kMin64, kMax64), std::nullopt);
    EXPECT_EQ(VRLJsonNumber::wholeIn(nlohmann::json(-9223372036854775808.0), kMin64, kMax64), kMin64);
    // Stored as unsigned, this is 2^63 again; a cast to int64_t before the range check would turn
    // it into kMin64.
    EXPECT_EQ(VRLJsonNumber::wholeIn(nlohmann::json(uint64_t{1} << 63), kMin64, kMax64), std::nullopt);
}
