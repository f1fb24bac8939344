// The DoH answer reader on hostile answers: no undefined conversion, no
// half-kept answer, bounded output, no deep nesting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"
#include "support/LogCapture.h"

namespace {

using Strings = std::vector<std::string>;

// Both arguments go in as raw JSON text, so a case can put a float, a quoted string or an
// oversized integer where a small number belongs.
std::string answer(const std::string& status, const std::string& records) {
    return R"({"Status": )" + status + R"(, "Answer": [)" + records + "]}";
}

// A status that is not an in-range integer refuses the answer, while a bad TTL only changes the
// lifetime: too large becomes INT32_MAX, negative or float becomes 0. The type 4294967297 is 2^32
// + 1, which would pass for type 1 if cut to 32 bits. A bad record does not discard the good one
// before it, and a thousand good ones yield 16 addresses.
TEST(OXCustomDNSAnswerTest, HostileAnswersAreReadWithoutUndefinedConversionsOrPartialResults) {
    std::string many;
    for (int i = 0; i < 1000; ++i) many += std::string(i ? "," : "") + R"({"type": 1, "data": "127.0.0.1", "TTL": 5})";
    struct Case {
        const char* name;
        std::string body;
        int64_t ttl;  // -1: refused
        size_t addresses;
    } cases[] = {
        {"plain", answer("0", R"({"type": 1, "data": "127.0.0.5", "TTL": 30})"), 30, 1},
        {"status beyond int64", answer("18446744073709551615", R"({"type": 1, "data": "127.0.0.5"})"), -1, 0},
        {"status as a float", answer("1e300", R"({"type": 1, "data": "127.0.0.5"})"), -1, 0},
        {"status as text", answer("\"0\"", R"({"type": 1, "data": "127.0.0.5"})"), -1, 0},
        {"type beyond int", answer("0", R"({"type": 4294967297, "data": "127.0.0.5"})"), -1, 0},
        {"type as a float", answer("0", R"({"type": 1.5e30, "data": "127.0.0.5"})"), -1, 0},
        {"TTL beyond int64", answer("0", R"({"type": 1, "data": "127.0.0.5", "TTL": 18446744073709551615})"),
         INT32_MAX, 1},
        {"negative TTL", answer("0", R"({"type": 1, "data": "127.0.0.5", "TTL": -5})"), 0, 1},
        {"TTL as a float", answer("0", R"({"type": 1, "data": "127.0.0.5", "TTL": 1e300})"), 0, 1},
        {"bad record after a good one",
         answer("0", R"({"type": 1, "data": "127.0.0.5", "TTL": 9}, {"type": 1, "data": 7})"), 9, 1},
        {"no usable address", answer("0", R"({"type": 5, "data": "x.test.", "TTL": 30})"), -1, 0},
        {"a thousand records", answer("0", many), 5, 16},
        {"answer not a list", R"({"Status": 0, "Answer": 5})", -1, 0},
        {"nested a million deep", std::string(1000000, '[') + std::string(1000000, ']'), -1, 0},
        {"answer nested deep",
         answer("0", std::string(70000, '[') + std::string(70000, ']')), -1, 0},
    };
    for (const auto& c : cases) {
        vrltest::LogCapture logs;
        // The leftover entry shows that the parser empties the list itself, even on refusal;
        // otherwise an expected 0 would come out as 1.
        Strings out{"stale"};
        // The deeply nested bodies have balanced brackets, so depth itself must be bounded: a
        // reader recursing once per level could run out of stack.
        EXPECT_EQ(Corbalith::parseDohAnswer(c.body, "h.test.invalid", out), c.ttl) << c.name;
        EXPECT_EQ(out.size(), c.addresses) << c.name;
        // Logged answer text is escaped and short.
        for (const auto& r : logs.records()) EXPECT_LT(r.text.size(), 1024u) << c.name;
    }
}

TEST(OXCustomDNSAnswerTest, AnswerTextInTheLogCannotStartALine) {
    vrltest::LogCapture logs;
    Strings out;
    // The bare text after the newline is not valid JSON. Logged raw, it would start a line that
    // looks like a separate log entry.
    const std::string body = "{\"Status\": 0,\n2026-01-01 00:00:00 forged\n \"Answer\": [{\"type\": 5}]}";
    EXPECT_EQ(Corbalith::parseDohAnswer(body, "h.test.invalid", out), -1);
    // This body is valid JSON, with line breaks as mere white space, and fails later because type
    // 5 is a CNAME, not an address. The loop below covers the log of both calls.
    const std::string clean = "{\"Status\": 0,\r\n\"Answer\": [{\"type\": 5, \"data\": \"x\"}]}\n";
    EXPECT_EQ(Corbalith::parseDohAnswer(clean, "h.test.invalid", out), -1);
    EXPECT_TRUE(logs.contains("Cannot find any valid answer from"));
    for (const auto& r : logs.records()) EXPECT_EQ(r.text.find_first_of("\r\n"), std::string::npos) << r.text;
}

}  // namespace
