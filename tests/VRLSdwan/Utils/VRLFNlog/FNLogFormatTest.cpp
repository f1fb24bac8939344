// The fast formatter against the C library's vsnprintf on the same formats.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "VRLSdwan/Utils/VRLFNlog/FNLogFormat.h"

namespace {

// Return value and text from each formatter for one call, kept side by side for comparison.
struct Both {
    int fast;
    int libc;
    std::string fast_text;
    std::string libc_text;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// cap is the size told to both formatters and may not exceed the 512 bytes of the buffers.
Both formatBoth(size_t cap, const char* fmt, ...) {
    char a[512];
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    Both r;
    r.fast = FNLog::FastVFormat(a, cap, fmt, ap);
    r.libc = vsnprintf(b, cap, fmt, ap);
    va_end(ap);
    // With a cap of 0 nothing is written, and after a negative result the buffer holds no finished
    // text, so the buffer is not read in either case.
    r.fast_text = cap > 0 && r.fast >= 0 ? std::string(a) : "";
    r.libc_text = cap > 0 ? std::string(b) : "";
    return r;
}
#pragma GCC diagnostic pop

// The ## drops the comma when a format has no arguments. The format goes into the trace because a
// failure inside the macro would not name it.
#define EXPECT_SAME(cap, fmt, ...)                                    \
    do {                                                              \
        const Both r = formatBoth(cap, fmt, ##__VA_ARGS__);           \
        SCOPED_TRACE(fmt);                                            \
        EXPECT_EQ(r.fast, r.libc);                                    \
        EXPECT_EQ(r.fast_text, r.libc_text);                          \
    } while (0)

#define EXPECT_FALLBACK(fmt, ...)                                                  \
    do {                                                                           \
        SCOPED_TRACE(fmt);                                                         \
        EXPECT_EQ(formatBoth(64, fmt, ##__VA_ARGS__).fast, FNLog::kFormatUnsupported); \
    } while (0)

TEST(FNLogFormat, MatchesTheCLibrary) {
    EXPECT_SAME(256, "plain text without conversions");
    EXPECT_SAME(256, "");
    // INT_MIN has no positive counterpart in an int, so a plain negation before printing would
    // overflow.
    EXPECT_SAME(256, "%d %i %d %d", 0, -1, INT_MAX, INT_MIN);
    EXPECT_SAME(256, "%u %x %X %lu %llu", 4000000000u, 0xdeadbeefu, 0xabcu, ULONG_MAX, ULLONG_MAX);
    EXPECT_SAME(256, "%ld %lld %lld %zu %zd", LONG_MIN, LLONG_MIN, LLONG_MAX, static_cast<size_t>(12345),
                static_cast<ssize_t>(-9));
    EXPECT_SAME(256, "%hd %hu %hhd %hhu %jd %td", static_cast<short>(-5), static_cast<unsigned short>(65535),
                static_cast<signed char>(-128), static_cast<unsigned char>(255), static_cast<intmax_t>(-77),
                static_cast<ptrdiff_t>(-3));
    EXPECT_SAME(256, "[%5d][%-5d][%05d][%+d][% d][%+5d][%-+5d][% 05d]", 42, 42, -42, 42, 42, -42, 42, 42);
    // A precision switches off zero padding, so %08.3d of 7 gives five spaces and 007. Zero with
    // precision 0 prints no digits, though %+.0d still prints the sign.
    EXPECT_SAME(256, "[%.3d][%8.3d][%-8.3d][%08.3d][%.0d][%5.0d][%+.0d]", 7, -7, 7, 7, 0, 0, 0);
    // A negative width from an argument means left-aligned, so -6 with 3 gives "3" and five
    // spaces. A negative precision counts as none given.
    EXPECT_SAME(256, "[%*d][%-*d][%*d][%.*d][%.*d]", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6);
    EXPECT_SAME(256, "[%s][%10s][%-10s][%.3s][%10.2s][%.*s]", "abc", "abc", "abc", "abcdef", "abcdef", 2, "xyz");
    EXPECT_SAME(256, "[%c][%3c][%-3c]", 'a', 'b', 'c');
    EXPECT_SAME(256, "%p %%", reinterpret_cast<void*>(0x7ffe1234));
    EXPECT_SAME(256, "ratio (1/250) %s:%d, %s", "relay", 8000, "ok");
    EXPECT_SAME(256, "Chinese 中文 %s %d", "文字", 3);
    // Cut to the buffer exactly as vsnprintf cuts, with the full length returned.
    for (size_t cap : {0u, 1u, 2u, 5u, 9u, 10u, 11u}) {
        EXPECT_SAME(cap, "%s-%05d", "abcd", 12);
    }
}

// These must report kFormatUnsupported rather than print something close. Null pointers are among
// them because their printed form is up to the C library.
TEST(FNLogFormat, LeavesOtherConversionsToTheCLibrary) {
    EXPECT_FALLBACK("%f", 1.5);
    EXPECT_FALLBACK("%g", 1.5);
    EXPECT_FALLBACK("%#x", 1u);
    EXPECT_FALLBACK("%o", 8u);
    EXPECT_FALLBACK("%s", static_cast<const char*>(nullptr));
    EXPECT_FALLBACK("%p", static_cast<void*>(nullptr));
    EXPECT_FALLBACK("%ls", L"w");
    EXPECT_FALLBACK("%1$d", 1);
    EXPECT_FALLBACK("%05s", "a");
    EXPECT_FALLBACK("%5%");
    EXPECT_FALLBACK("trailing %");
}

}  // namespace
