/*
 * Checks the JSON text of signal packets in both directions. Random packets are written out and
 * compared with what Python's json module makes of the same text, while hand-written documents are
 * parsed, sometimes changed, and written again. Broken documents and text that is not UTF-8 must
 * end in the JSON library's exceptions. The helpers in the unnamed namespace feed these tests: one
 * parses a string, the others build nested random values from the kit's random generator, which
 * the Python comparison seeds first.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

using nlohmann::json;

namespace {

// The asio buffer only points into the string and owns nothing, so the text has to outlive the
// call. A parse failure passes through as an exception, which the bad-document test relies on.
std::shared_ptr<VRLSignalPacket> parse(const std::string& text) {
    return VRLSignalPacket::initWithData(boost::asio::buffer(text));
}

// Python's compact sorted form: the reference the kit's text must equal.
constexpr const char* kPythonOracle = R"PY(
import json, sys, uuid
bad = 0
with open(sys.argv[1], encoding="utf-8") as f:
    for n, line in enumerate(f):
        kind, text = line.rstrip("\n").split("\t", 1)
        if kind == "J":
            again = json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            if again != text:
                bad += 1
                print("line %d differs:\n%s\n%s" % (n, text, again))
        elif uuid.UUID(text).version != 4 or str(uuid.UUID(text)) != text:
            bad += 1
            print("uuid %s is not a version-4 UUID" % text)
print("BAD %d" % bad)
)PY";

// The length counts pieces, not bytes: two emoji pieces make eight bytes. Each piece is a whole
// character, so the result is valid UTF-8 and can be written without raising.
std::string randomText(uint32_t len) {
    // ASCII, control characters, two- to four-byte UTF-8 and the characters
    // JSON must escape.
    static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                                    "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe2\x80\xa8"};
    std::string s;
    for (uint32_t i = 0; i < len; ++i) s += pieces[vrl::Random::fastRandom() % pieces.size()];
    return s;
}

// Containers are drawn only at depths 0 to 2. From depth 3 the modulus is 5, which leaves just the
// scalar cases, so the recursion ends. No floating-point number is drawn, so the comparison does
// not depend on how each side spells one.
json randomValue(int depth) {
    switch (vrl::Random::fastRandom() % (depth > 2 ? 5 : 7)) {
        case 0: return nullptr;
        case 1: return static_cast<int64_t>(vrl::Random::fastRandom()) - (1LL << 31);
        case 2: return (vrl::Random::fastRandom() % 2) == 0;
        case 3: return randomText(vrl::Random::fastRandom() % 8);
        // Widening before the shift keeps the high bits: a draw of 5 becomes 5368709120, which no
        // longer fits in 32 bits.
        case 4: return static_cast<uint64_t>(vrl::Random::fastRandom()) << 30;
        case 5: {
            json a = json::array();
            for (uint32_t i = vrl::Random::fastRandom() % 4; i > 0; --i) a.push_back(randomValue(depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            // A key drawn twice overwrites its earlier value, so the object may hold fewer members
            // than the loop has rounds.
            for (uint32_t i = vrl::Random::fastRandom() % 5; i > 0; --i) o[randomText(1 + vrl::Random::fastRandom() % 4)] = randomValue(depth + 1);
            return o;
        }
    }
}

// The uuid and timestamp stay as the constructor set them. Option, info and raw are each left out
// of some packets, so texts with and without them are compared.
VRLSignalPacket randomPacket() {
    VRLSignalPacket p;
    p.category = static_cast<uint16_t>(vrl::Random::fastRandom());
    p.type = static_cast<int32_t>(vrl::Random::fastRandom());
    p.from = (static_cast<int64_t>(vrl::Random::fastRandom()) << 32) | vrl::Random::fastRandom();
    // Gives 0, -1 or -2.
    p.to = -static_cast<int64_t>(vrl::Random::fastRandom() % 3);
    p.ttl = vrl::Random::fastRandom();
    p.sessionId = static_cast<int64_t>(vrl::Random::fastRandom()) * 1000;
    if (vrl::Random::fastRandom() % 2) p.option = randomValue(0);
    if (vrl::Random::fastRandom() % 2) p.info = randomValue(0);
    if (vrl::Random::fastRandom() % 3 == 0) p.raw = randomValue(0);
    return p;
}

}  // namespace

TEST(VRLSignalPacket, TextEqualsPythonsCompactSortedFormAndUuidsAreVersion4) {
    vrltest::TestDataDir dir;
    vrl::Random::seed(20261213);
    std::string lines;
    std::set<std::string> uuids;
    constexpr int kPackets = 1000;
    for (int i = 0; i < kPackets; ++i) {
        const VRLSignalPacket p = randomPacket();
        // One record per line: a kind, a tab, then the text. Tabs and newlines inside strings are
        // escaped by JSON, so they cannot break a record, and the script splits at the first tab
        // only.
        lines += "J\t" + p.toString() + "\n";
        lines += "U\t" + p.uuid + "\n";
        uuids.insert(p.uuid);
    }
    EXPECT_EQ(uuids.size(), static_cast<size_t>(kPackets));
    ASSERT_TRUE(vrltest::writeFile(dir.file("packets.txt"), lines));
    ASSERT_TRUE(vrltest::writeFile(dir.file("oracle.py"), kPythonOracle));
    std::string out;
    ASSERT_EQ(vrltest::runCommand({"python3", dir.file("oracle.py"), dir.file("packets.txt")}, &out), 0) << out;
    // The script exits with 0 even when it found differences, so the exit status shows only that
    // it ran to its end. The printed count decides; a count such as 10 does not match the searched
    // text.
    EXPECT_NE(out.find("BAD 0"), std::string::npos) << out.substr(0, 4000);
}

TEST(VRLSignalPacket, NewPacketIsStampedAndWritesOnlyItsEightKeys) {
    // With the clock under manual control, the time read here and the packet's own stamp must be
    // equal.
    vrl::ScopedManualClock clock;
    const int64_t before = vrl::KitClock::serverMs();
    VRLSignalPacket p;
    EXPECT_EQ(p.timestamp, before);
    EXPECT_EQ(p.uuid.size(), 36u);
    // In the 36-character form, index 14 is the version digit and index 19 holds the variant,
    // whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(p.uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(p.uuid[19]), std::string::npos);
    EXPECT_EQ(p.source, 0);
    p.category = 1;
    p.to = -1;
    // Keys come in alphabetical order, and the null option and info leave no member behind.
    EXPECT_EQ(p.toString(), "{\"c\":1,\"f\":0,\"g\":0,\"id\":\"" + p.uuid + "\",\"l\":0,\"s\":0,\"t\":-1,\"ts\":" +
                                std::to_string(before) + "}");
}

// The option and info members are applied as a JSON merge patch onto what a
// received document held; the examples are those of the merge-patch RFC.
TEST(VRLSignalPacket, OptionMergesOntoTheReceivedDocumentAsMergePatch) {
    struct Case {
        const char* target;
        const char* patch;
        const char* result;  // nullptr: no "o" member is written
    };
    const Case cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
        {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
        {R"({"a":"foo"})", "null", nullptr},
        {R"({"a":"foo"})", R"("bar")", R"("bar")"},
        {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
        {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " + " + c.patch);
        auto p = parse(std::string(R"({"c":1,"g":2,"ts":3,"s":4,"f":5,"t":6,"l":7,"id":"x","o":)") + c.target + "}");
        // Replaces only the parsed option; the target stays in the received document until writing
        // merges the two. With target {"b":"c"} under "a" and patch {"b":"d","c":null}, b becomes
        // d and the null for c adds nothing.
        p->option = json::parse(c.patch);
        const json written = json::parse(p->toString());
        if (c.result == nullptr) {
            EXPECT_FALSE(written.contains("o"));
        } else {
            // Comparing the dumps is stricter than comparing values, since the library treats 1
            // and 1.0 as equal.
            EXPECT_EQ(written.at("o").dump(), json::parse(c.result).dump());
        }
    }
}

TEST(VRLSignalPacket, ParsedPacketKeepsSendersFieldsAndUnknownMembers) {
    const std::string text =
        R"({"c":70000,"extra":{"k":[1,2]},"f":-9,"g":true,"id":"sender-id","l":2.9,"s":123456789012,"t":8,"ts":1700000000123})";
    auto p = parse(text);
    // 70000 - 65536 = 4464. The next two checks show the other conversions: true becomes 1, and
    // 2.9 is cut to 2.
    EXPECT_EQ(p->category, 4464);  // the low 16 bits
    EXPECT_EQ(p->type, 1);
    EXPECT_EQ(p->ttl, 2u);
    EXPECT_EQ(p->from, -9);
    EXPECT_EQ(p->to, 8);
    EXPECT_EQ(p->sessionId, 123456789012);
    EXPECT_EQ(p->timestamp, 1700000000123);
    EXPECT_EQ(p->uuid, "sender-id");
    EXPECT_TRUE(p->option.is_null());
    EXPECT_TRUE(p->info.is_null());
    EXPECT_EQ(p->source, 0);
    const std::string again = p->toString();
    // A member the packet has no field for survives the round trip, while absent option and info
    // are not added.
    EXPECT_NE(again.find(R"("extra":{"k":[1,2]})"), std::string::npos);
    EXPECT_EQ(again.find("\"o\""), std::string::npos);
    EXPECT_EQ(again.find("\"i\""), std::string::npos);
    EXPECT_NE(again.find(R"("ts":1700000000123)"), std::string::npos);

    auto withNullOption = parse(R"({"c":1,"g":2,"ts":3,"s":4,"f":5,"t":6,"l":7,"id":"x","o":null,"i":{"a":1}})");
    EXPECT_TRUE(withNullOption->option.is_null());
    EXPECT_EQ(withNullOption->info, json::parse(R"({"a":1})"));
}

// The last document is well-formed but nested 100000 arrays deep; it too must end in an exception
// and not exhaust the stack.
TEST(VRLSignalPacket, BadDocumentsRaiseTheJsonError) {
    const std::string full = R"("c":1,"g":2,"ts":3,"s":4,"f":5,"t":6,"l":7)";
    const std::vector<std::string> bad = {
        "",
        "not json",
        "[1,2]",
        "{" + full + "}",                          // no id
        "{" + full + R"(,"id":5})",                // id not a string
        R"({"g":2,"ts":3,"s":4,"f":5,"t":6,"l":7,"id":"x"})",  // no c
        R"({"c":1,"g":2,"ts":true,"s":4,"f":5,"t":6,"l":7,"id":"x"})",  // ts takes no boolean
        R"({"c":"1","g":2,"ts":3,"s":4,"f":5,"t":6,"l":7,"id":"x"})",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_THROW(parse(text), json::exception);
    }
    // The message must also name the missing key. If nothing were thrown this block would pass
    // silently, but the loop above already requires the throw for the same document.
    try {
        parse("{" + full + "}");
    } catch (const json::exception& e) {
        EXPECT_NE(std::string(e.what()).find("id"), std::string::npos);
    }
}

// The bytes 0xff and 0xfe never occur in UTF-8. A json string stores them unchecked, so the error
// appears only when the packet is written.
TEST(VRLSignalPacket, InvalidUtf8RaisesWhenWritten) {
    VRLSignalPacket p;
    p.option = json::object({{"k", std::string("\xff\xfe")}});
    EXPECT_THROW(p.toString(), json::type_error);
}
