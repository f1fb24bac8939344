// The whiteboard command's wire form: the standard keys laid over the
// application's JSON as an RFC 7396 merge patch, the length-prefixed text and
// binary tail, and the receiving side's refusals of hostile payloads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "VRLKit/Data/VRLWhiteboardCommand.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"

namespace {

using json = nlohmann::json;

// Builds a payload by hand, without the class under test: the text's byte count in two bytes, high
// byte first, then the text, then the tail. A text of 300 bytes gives 300 >> 8 = 1 and 300 & 0xFF
// = 44. The count leaves the tail out. Two bytes hold at most 65535, so a caller must cut a longer
// text first: for 65536 both bytes would be 0.
shared_const_buffer wire(const std::string& text, const std::string& tail = "") {
    std::string w;
    w += static_cast<char>(text.size() >> 8);
    w += static_cast<char>(text.size() & 0xFF);
    return shared_const_buffer(w + text + tail);
}

// A command with a fixed timestamp, so its text is predictable.
VRLWhiteboardCommand fixedCommand() {
    VRLWhiteboardCommand cmd;
    // The constructor stamps the current server time, so this line has to come after construction.
    // It also keeps the length of the text constant, which the length-limit test depends on.
    cmd.ts = 1700000000000;
    return cmd;
}

TEST(VRLWhiteboardCommand, FreshCommandHasTheDefaultsAndServerTime) {
    // The two clock readings bracket the construction. The real clock keeps running, so the
    // timestamp can only be checked as lying between them.
    const int64_t before = vrl::KitClock::serverMs();
    VRLWhiteboardCommand cmd;
    const int64_t after = vrl::KitClock::serverMs();
    EXPECT_EQ(cmd.c, 0);
    EXPECT_EQ(cmd.et, 1);
    EXPECT_EQ(cmd.wbid, 0);
    EXPECT_EQ(cmd.pageid, 0);
    EXPECT_EQ(cmd.eid, 0);
    EXPECT_EQ(cmd.eoe, 0);
    EXPECT_EQ(cmd.sender, 0);
    EXPECT_GE(cmd.ts, before);
    EXPECT_LE(cmd.ts, after);
    EXPECT_TRUE(cmd.jsonObject.is_null());
    // The keys come out in alphabetical order. The sender field is not among them: it exists on
    // the object but is not written to the text.
    EXPECT_EQ(cmd.toString(), "{\"c\":0,\"eid\":0,\"eoe\":0,\"et\":1,\"pageid\":0,\"ts\":" + std::to_string(cmd.ts) +
                                  ",\"wbid\":0}");
}

TEST(VRLWhiteboardCommand, StandardKeysReplaceTheApplicationsAndOtherKeysStay) {
    VRLWhiteboardCommand cmd = fixedCommand();
    // The application's "c" of 7 clashes with a standard key and must give way to 3. The null
    // inside "zz" must survive, because the application's JSON is the base of the merge. Only a
    // null in the patch deletes a member.
    cmd.jsonObject = json{{"c", 7}, {"color", "red"}, {"zz", {{"a", nullptr}}}};
    cmd.c = 3;
    EXPECT_EQ(cmd.toString(),
              "{\"c\":3,\"color\":\"red\",\"eid\":0,\"eoe\":0,\"et\":1,\"pageid\":0,\"ts\":1700000000000,"
              "\"wbid\":0,\"zz\":{\"a\":null}}");
}

// RFC 7396 Appendix A: original, patch, result.
struct MergeCase {
    const char* original;
    const char* patch;
    const char* result;
};
// Each row is compared as parsed JSON, so the order of keys does not matter. The rows cover a null
// in the patch deleting a member, arrays being replaced whole instead of element by element, and a
// patch that is not an object replacing the entire target.
const MergeCase kAppendixA[] = {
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
    {R"({"a":"foo"})", R"(null)", R"(null)"},
    {R"({"a":"foo"})", R"("bar")", R"("bar")"},
    {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
    {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
    {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
};

TEST(VRLWhiteboardCommand, MergePatchPassesTheRfc7396AppendixVectors) {
    for (const auto& t : kAppendixA) {
        // The merge works in place, so the target is parsed anew for each row and doubles as the
        // result.
        json target = json::parse(t.original);
        VRLWhiteboardCommand::mergePatch(target, json::parse(t.patch));
        EXPECT_EQ(target, json::parse(t.result)) << t.original << " + " << t.patch;
    }
}

// Each Appendix A original as the application's JSON: an object keeps its
// keys beside the standard ones, anything else gives way to them.
TEST(VRLWhiteboardCommand, SerialiserLaysTheStandardKeysOverEveryAppendixOriginal) {
    for (const auto& t : kAppendixA) {
        VRLWhiteboardCommand cmd = fixedCommand();
        cmd.jsonObject = json::parse(t.original);
        // Both values differ from the defaults, so a standard key that was dropped or left stale
        // shows up in the comparison.
        cmd.c = 5;
        cmd.eoe = 1;
        const json sent = json::parse(cmd.toString());
        ASSERT_TRUE(sent.is_object()) << t.original;
        // The expected object is built by plain assignment and not by mergePatch, so a fault in
        // the merge cannot hide in both sides of the comparison. Assignment gives the same result
        // here because the standard keys are numbers and hold no null that would delete something.
        json expected = cmd.jsonObject.is_object() ? cmd.jsonObject : json::object();
        const json standard = cmd.standardKeys();
        for (const auto& [k, v] : standard.items()) expected[k] = v;
        EXPECT_EQ(sent, expected) << t.original;
        EXPECT_EQ(json(cmd), expected) << t.original;
        EXPECT_EQ(sent.size(), expected.size());
    }
}

TEST(VRLWhiteboardCommand, WireFormRoundTripsWithItsBinaryTail) {
    VRLWhiteboardCommand cmd = fixedCommand();
    // The accented letter takes two bytes in UTF-8, so the length field is right only if it counts
    // bytes and not characters.
    cmd.jsonObject = json{{"points", {1, 2, 3}}, {"text", "h\u00e9llo"}};
    cmd.c = -4;
    cmd.et = 9;
    cmd.wbid = 17;
    cmd.pageid = 2;
    cmd.eid = 2147483647;
    cmd.eoe = 1;
    // The tail holds a NUL, a byte that is invalid in UTF-8 and an opening brace. It survives only
    // if the reader cuts the payload by the length field and does not look for the end of the text
    // in the content.
    cmd.binaryData = {0x00, 0xff, 0x10, 0x7b};
    const shared_const_buffer data = cmd.toData();
    const std::string text = cmd.toString();
    // Two length bytes, the text, then the four tail bytes with no length of their own: the tail
    // is whatever is left.
    ASSERT_EQ(data.size(), 2 + text.size() + 4);
    EXPECT_EQ(data.bytes()[0], text.size() >> 8);
    EXPECT_EQ(data.bytes()[1], text.size() & 0xFF);
    EXPECT_EQ(std::string(data.data() + 2, text.size()), text);

    const auto back = VRLWhiteboardCommand::initWithData(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->c, -4);
    EXPECT_EQ(back->et, 9);
    EXPECT_EQ(back->wbid, 17);
    EXPECT_EQ(back->pageid, 2);
    EXPECT_EQ(back->eid, 2147483647);
    EXPECT_EQ(back->ts, 1700000000000);
    EXPECT_EQ(back->eoe, 1);
    EXPECT_EQ(back->binaryData, cmd.binaryData);
    EXPECT_EQ(back->jsonObject["text"], "h\u00e9llo");
    // The received object keeps the standard keys too. Laying the same values over it again
    // changes nothing, so a command that is read and sent on yields identical text.
    EXPECT_EQ(back->toString(), text);
}

TEST(VRLWhiteboardCommand, LengthFieldBoundsTheText) {
    // Refusals of received bytes are logged once per interval and call site.
    vrl::ScopedManualClock manual;
    // Moving the clock by a full interval keeps a refusal logged by an earlier test from silencing
    // the ones expected here.
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    vrltest::LogCapture log;
    const std::string text = R"({"c":1})";
    // Length 10 with 9 bytes after it.
    EXPECT_FALSE(VRLWhiteboardCommand::initWithData(shared_const_buffer(std::string("\x00\x0a", 2) + text + "ab")));
    // The text has 7 bytes and "ab" adds 2, so 9 bytes follow the field where 10 are announced.
    // The message gives the bytes after the field, not the full size of 11.
    EXPECT_TRUE(log.contains("invalid whiteboard message data, 9 jsonLen:10"));
    // A single byte cannot hold the length field. The explicit count of 1 is needed because a
    // string built from the bare literal would stop at the NUL and be empty. This refusal is
    // logged although the clock has not moved, so it has a call site of its own.
    EXPECT_FALSE(VRLWhiteboardCommand::initWithData(shared_const_buffer(std::string("\x00", 1))));
    EXPECT_TRUE(log.contains("invalid whiteboard message data, 1"));
    // Exactly 2 + L bytes: no tail.
    const auto exact = VRLWhiteboardCommand::initWithData(wire(text));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->binaryData.empty());
    EXPECT_EQ(exact->c, 1);
}

TEST(VRLWhiteboardCommand, AbsentKeysKeepTheirDefaults) {
    // "et" and "pageid" are absent. The first is the telling one, since its default is 1 and
    // zeroed fields would fail here. A key that is not standard stays readable in jsonObject.
    const auto cmd = VRLWhiteboardCommand::initWithData(wire(R"({"c":2,"wbid":4,"ink":"blue"})"));
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->pageid, 0);
    EXPECT_EQ(cmd->et, 1);
    EXPECT_EQ(cmd->wbid, 4);
    EXPECT_EQ(cmd->jsonObject["ink"], "blue");
}

// Payloads from a hostile or broken peer: each is refused, nothing throws.
TEST(VRLWhiteboardCommand, HostileJsonIsRefusedWithoutThrowing) {
    // Far deeper than a recursive parser's stack should be asked to go. It is cut to 65535
    // brackets below, the most the length field can announce.
    const std::string deep(200000, '[');
    // Forty nested objects around the number 1 are short, complete and valid JSON, so only a limit
    // on nesting depth can refuse them.
    const std::string deepObject = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "{\"a\":";
        s += "1";
        for (int i = 0; i < 40; ++i) s += "}";
        return s;
    }();
    // The groups are broken or empty text, standard keys that are not whole numbers, values one
    // step outside their integer type (2147483648 is one above the 32-bit maximum), numbers too
    // large for a double, invalid UTF-8, and nesting. The 1e999 under "x" shows that such a number
    // is refused under a key that is not standard as well.
    const std::vector<std::string> refused = {
        "",
        "{",
        "not json",
        R"({"c":"3"})",
        R"({"c":1.5})",
        R"({"c":true})",
        R"({"c":null})",
        R"({"wbid":2147483648})",
        R"({"wbid":-2147483649})",
        R"({"ts":9223372036854775808})",
        R"({"eoe":18446744073709551615})",
        R"({"c":1e999})",
        R"({"x":1e999})",
        std::string("{\"s\":\"\xff\xfe\"}"),
        std::string("{\"s\":\"\xc3\"}"),
        deep.substr(0, 65535),
        deepObject,
    };
    vrl::ScopedManualClock manual;
    vrltest::LogCapture log;
    for (const auto& text : refused) {
        // Refusals are logged once per interval, so the clock moves before each payload. Without
        // this the count after the loop would fall short of the number of payloads.
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        std::shared_ptr<VRLWhiteboardCommand> cmd;
        EXPECT_NO_THROW(cmd = VRLWhiteboardCommand::initWithData(wire(text.substr(0, 65535))));
        EXPECT_FALSE(cmd) << text.substr(0, 40);
    }
    EXPECT_GE(log.count("whiteboard command"), refused.size());
}

TEST(VRLWhiteboardCommand, AcceptedOddButValidJson) {
    struct Case {
        std::string text;
        int32_t c;
        int64_t ts;
    };
    // The first two rows sit exactly on the ends of the 32-bit and 64-bit ranges. The 30-digit
    // number fits no integer type but is harmless under a key that is not standard. Arrays,
    // strings and null carry no standard keys, so the fields keep their defaults. In the last row
    // 7 bytes of text, the NUL and "junk" make the 12 bytes given.
    const std::vector<Case> cases = {
        {R"({"c":-2147483648,"ts":-9223372036854775808})", INT32_MIN, INT64_MIN},
        {R"({"c":2147483647,"ts":9223372036854775807})", INT32_MAX, INT64_MAX},
        {R"({"c":1,"big":123456789012345678901234567890})", 1, 0},
        {R"([1,2,3])", 0, 0},
        {R"("text")", 0, 0},
        {R"(null)", 0, 0},
        {" { \"c\" : 6 } ", 6, 0},
        // The parser ends the text at a NUL byte, as it always has for peers.
        {std::string("{\"c\":7}\x00junk", 12), 7, 0},
    };
    for (const auto& t : cases) {
        const auto cmd = VRLWhiteboardCommand::initWithData(wire(t.text));
        ASSERT_TRUE(cmd) << t.text;
        EXPECT_EQ(cmd->c, t.c) << t.text;
        // A zero marks a row whose text has no "ts". Such a command keeps the time of its
        // construction, which cannot be predicted, so it is not compared.
        if (t.ts != 0) {
            EXPECT_EQ(cmd->ts, t.ts) << t.text;
        }
        // Whatever was accepted can be sent again.
        EXPECT_FALSE(cmd->toData().empty()) << t.text;
    }
}

TEST(VRLWhiteboardCommand, RefusedTextLeavesTheCommandUnchanged) {
    VRLWhiteboardCommand cmd = fixedCommand();
    cmd.c = 8;
    cmd.jsonObject = json{{"keep", 1}};
    // "c" is valid and "pageid" is not. The value 9 must not stick: all keys have to be checked
    // before the first field is written.
    EXPECT_FALSE(cmd.readFromString(R"({"c":9,"pageid":"x"})"));
    EXPECT_EQ(cmd.c, 8);
    EXPECT_EQ(cmd.jsonObject, (json{{"keep", 1}}));
    // A successful read replaces jsonObject entirely, so "keep" is gone. A field whose key is
    // absent keeps its current value, here 8, and does not fall back to the constructor's default
    // of 0.
    EXPECT_TRUE(cmd.readFromString(R"({"pageid":3})"));
    EXPECT_EQ(cmd.c, 8);
    EXPECT_EQ(cmd.pageid, 3);
    EXPECT_EQ(cmd.jsonObject, (json{{"pageid", 3}}));
}

TEST(VRLWhiteboardCommand, InvalidUtf8OfTheApplicationIsReplacedOnSend) {
    VRLWhiteboardCommand cmd = fixedCommand();
    // The byte ff occurs nowhere in valid UTF-8, and c3 opens a two-byte sequence that the end of
    // the string cuts off. The literal is split because the hex escape would otherwise take the
    // letter b as another digit.
    cmd.jsonObject = json{{"name", std::string("a\xff" "b\xc3")}};
    std::string text;
    ASSERT_NO_THROW(text = cmd.toString());
    // The bytes ef bf bd are U+FFFD, the replacement character. Each bad byte becomes one of them
    // and the letters around it stay.
    EXPECT_NE(text.find("a\xef\xbf\xbd" "b\xef\xbf\xbd"), std::string::npos) << text;
    const auto back = VRLWhiteboardCommand::initWithData(cmd.toData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->jsonObject["name"], "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(VRLWhiteboardCommand, TextBeyondTheLengthFieldIsNotSent) {
    VRLWhiteboardCommand cmd = fixedCommand();
    // Measured with no application keys. The fixed timestamp keeps this part the same length in
    // the calls below.
    const size_t bare = cmd.toString().size();
    // {"a":"...",<standard keys>: the object adds 7 bytes around the filler.
    const size_t fill = VRLWhiteboardCommand::kMaxJsonBytes - bare - 7;
    cmd.jsonObject = json{{"a", std::string(fill, 'x')}};
    ASSERT_EQ(cmd.toString().size(), VRLWhiteboardCommand::kMaxJsonBytes);
    const shared_const_buffer fits = cmd.toData();
    ASSERT_EQ(fits.size(), 2 + VRLWhiteboardCommand::kMaxJsonBytes);
    // Both bytes at 0xFF announce 255 * 256 + 255 = 65535, the largest text the field can
    // describe.
    EXPECT_EQ(fits.bytes()[0], 0xFF);
    EXPECT_EQ(fits.bytes()[1], 0xFF);
    ASSERT_TRUE(VRLWhiteboardCommand::initWithData(fits));

    vrltest::LogCapture log;
    // One more filler byte makes 65536, which the field cannot express. toData then returns an
    // empty buffer and does not cut the text or send a length that has wrapped round.
    cmd.jsonObject = json{{"a", std::string(fill + 1, 'x')}};
    EXPECT_TRUE(cmd.toData().empty());
    EXPECT_TRUE(log.contains("whiteboard command json too long: 65536 bytes"));
}

// Seeded random and mutated payloads; the libFuzzer form is fuzz/run_fuzz.sh.
TEST(VRLWhiteboardCommand, RandomPayloadsNeverThrow) {
    // The fixed seed makes every run produce the same payloads, so a failing round can be
    // repeated.
    std::mt19937 rng(0x5eed);
    VRLWhiteboardCommand seed = fixedCommand();
    seed.jsonObject = json{{"p", {{"x", 1.5}, {"y", {1, 2}}}}, {"s", "t"}};
    seed.binaryData = {1, 2, 3};
    const std::string valid = seed.toData().toString();
    const std::string alphabet = "{}[]\",:0123456789-+.eE truefalsn\\u\xff\xc3";
    // The rounds alternate between three kinds of payload, each reaching a different depth: raw
    // bytes mostly test the length check, mutations test a nearly valid command, and the last kind
    // gets past the length check to the parser.
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        switch (round % 3) {
            case 0: {  // random bytes
                // Sizes run from 0 to 63, so payloads too short for the length field occur too.
                bytes.resize(rng() % 64);
                for (auto& b : bytes) b = static_cast<char>(rng());
                break;
            }
            case 1: {  // a valid payload with a few bytes changed or cut
                bytes = valid;
                // One to four positions are overwritten. A position may fall in the length field,
                // in the text or in the tail.
                for (int flips = 1 + rng() % 4; flips-- > 0;) bytes[rng() % bytes.size()] = static_cast<char>(rng());
                // About one payload in four is cut to a random shorter size, possibly 0. The cut
                // must follow the overwriting, which takes a remainder by the size and would
                // divide by zero on an empty string.
                if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
                break;
            }
            default: {  // JSON-ish text behind a correct length
                std::string text(rng() % 80, ' ');
                for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
                bytes = wire(text).toString();
            }
        }
        std::shared_ptr<VRLWhiteboardCommand> cmd;
        ASSERT_NO_THROW(cmd = VRLWhiteboardCommand::initWithData(shared_const_buffer(bytes)));
        // A payload that was accepted by chance must also serialise without throwing, whatever
        // values it brought along.
        if (cmd) {
            ASSERT_NO_THROW((void)cmd->toData());
        }
    }
}

}  // namespace
