// Outside text in log lines: no byte of it can end the line, and it is cut.
#include <gtest/gtest.h>

#include <string>

#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

TEST(VRLLogTextTest, ControlBytesAreEscapedAndLongTextIsCut) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"plain text", 512, "plain text"},
        {"a\nb\rc\td", 512, "a\\nb\\rc\\td"},
        {std::string("x\0y\x1b[31m\x7f", 9), 512, "x\\x00y\\x1b[31m\\x7f"},
        {"back\\slash", 512, "back\\\\slash"},
        {"\xe4\xb8\xad", 512, "\xe4\xb8\xad"},
        {"abcdef", 3, "abc...(6 bytes)"},
        {"", 512, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(VRLLogText::escape(c.in, c.max), c.out) << c.in;
    const std::string forged = "ok\n2026-01-01 00:00:00.000 [INFO ] forged";
    EXPECT_EQ(VRLLogText::escape(forged).find('\n'), std::string::npos);
    EXPECT_EQ(VRLLogText::escape(nullptr, 5), "");
}

}  // namespace
