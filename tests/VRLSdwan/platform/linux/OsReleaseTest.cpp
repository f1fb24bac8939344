// os-release parsing: the shell-like quoting the format allows.

#include <gtest/gtest.h>

#include "VRLSdwan/platform/linux/OsRelease.h"

namespace {

TEST(OsRelease, UnquotesValuesAndSkipsMalformedLines) {
    const char* text =
        "# comment\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME='Debian GNU/Linux'\n"
        "VERSION_ID=12\n"
        "VERSION=\"12 \\\"bookworm\\\" \\\\ \\$x\"\r\n"
        "  ID=debian  \n"
        "lower=bad\n"
        "NOEQUALS\n"
        "OPEN=\"never closed\n"
        "EMPTY=\n";
    auto m = vrl::platform::parseOsRelease(text);
    EXPECT_EQ(m["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(m["NAME"], "Debian GNU/Linux");
    EXPECT_EQ(m["VERSION_ID"], "12");
    // Inside double quotes a backslash gives up the quote, backslash or dollar sign after it, and
    // the carriage return at the line's end is dropped.
    EXPECT_EQ(m["VERSION"], "12 \"bookworm\" \\ $x");
    EXPECT_EQ(m["ID"], "debian");
    // count() is used for absent keys because operator[] would insert them and spoil the size
    // check below. That total is also what shows NOEQUALS was skipped.
    EXPECT_EQ(m.count("lower"), 0u);
    EXPECT_EQ(m.count("OPEN"), 0u);
    EXPECT_EQ(m.count("EMPTY"), 1u);
    EXPECT_EQ(m.size(), 6u);
}

}  // namespace
