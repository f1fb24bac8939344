// The text form of transform commands: the exact JSON written, strict
// reading of what a member sends (wrong kinds, missing members, numbers
// that do not fit, deep or oversized payloads), and what reaches the log of
// a refused payload.
#include <gtest/gtest.h>

#include <string>

#include "VRLKit/Video/OXVideoTransformMetaCommandSede.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"

namespace {

// The matrix values are filled in whether or not the matrix flag is set, so a test can tell that
// the flag alone decides if they are written. mh is left at its default.
OXVideoTransformMetaCommand command(const std::string& op, bool mv, bool withMatrix) {
    OXVideoTransformMetaCommand c;
    c.op = op;
    c.opuid = 1001;
    c.tuid = 1002;
    c.mv = mv;
    c.matrix = withMatrix;
    c.m = {{1.0f, 0.5f, 0.1f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
    return c;
}

std::string text(const shared_const_buffer& b) { return b.toString(); }

// Compares whole strings, so member order, number formatting and the presence of each flag are all
// fixed. The matrix object appears only when its flag is set, while mh and mv are written even
// when false.
TEST(OXVideoTransformMetaCommandSede, ExactTextWithAndWithoutMatrix) {
    OXVideoTransformMetaCommandSede sede;
    EXPECT_EQ(text(sede.serialize(command("change", true, false))),
              R"({"mh":false,"mv":true,"op":"change","opuid":1001,"tuid":1002})");
    // Floats are widened to double: 0.1f shows its full double value.
    EXPECT_EQ(text(sede.serialize(command("confirm", false, true))),
              R"({"matrix":{"m00":1.0,"m01":0.5,"m02":0.10000000149011612,"m10":0.0,"m11":1.0,"m12":0.0,)"
              R"("m20":0.0,"m21":0.0,"m22":1.0},"mh":false,"mv":false,"op":"confirm","opuid":1001,"tuid":1002})");

    vrltest::LogCapture log;
    // The byte 0xff can never occur in valid UTF-8, so the operation name cannot be written as
    // JSON. The result is an empty buffer and a log line, not an exception that reaches the
    // caller.
    EXPECT_TRUE(sede.serialize(command(std::string("bad\xff", 4), false, false)).empty());
    EXPECT_TRUE(log.contains("Should not happen: OXVideoTransformMetaCommand to json failed."));
}

TEST(OXVideoTransformMetaCommandSede, ReadsBackWhatItWrites) {
    OXVideoTransformMetaCommandSede sede;
    const auto sent = command("repeat", true, true);
    std::unique_ptr<OXVideoTransformMetaCommand> got;
    ASSERT_TRUE(sede.deserialize(sede.serialize(sent), got));
    EXPECT_EQ(got->op, "repeat");
    EXPECT_EQ(got->opuid, 1001);
    EXPECT_EQ(got->tuid, 1002);
    EXPECT_TRUE(got->mv);
    EXPECT_FALSE(got->mh);
    EXPECT_TRUE(got->matrix);
    // Exact equality is intended: widening a float to double loses nothing, so even 0.1f must come
    // back as the same float.
    EXPECT_EQ(got->m, sent.m);
    EXPECT_EQ(got->inactive, 0) << "the leading flag does not travel";

    // Only the three identifying members are required; any JSON number
    // names a member.
    ASSERT_TRUE(sede.deserialize(shared_const_buffer(std::string(R"({"opuid":1.0e3,"tuid":2,"op":"reset"})")), got));
    EXPECT_EQ(got->opuid, 1000);
    EXPECT_FALSE(got->mh);
    EXPECT_FALSE(got->mv);
    EXPECT_FALSE(got->matrix);
    // The same pointer held a command whose first matrix element was 1.0. Reading zero here shows
    // that a successful read starts from a fresh command and carries nothing over.
    EXPECT_EQ(got->m[0], 0.0f);
}

// What a hostile member may send: each is refused whole, the previous
// command is left in place, and the log says why.
TEST(OXVideoTransformMetaCommandSede, RefusesMalformedPayloads) {
    // The required members are all present and valid, so only the hundred nested arrays in the
    // extra member can cause the refusal.
    const std::string deep = R"({"opuid":1,"tuid":2,"op":"x","pad":)" + std::string(100, '[') + std::string(100, ']') + "}";
    // 26 bytes before the name, 5000 letters and 2 closing bytes make the 5028 that the expected
    // log text names.
    const std::string huge = R"({"opuid":1,"tuid":2,"op":")" + std::string(5000, 'a') + R"("})";
    struct Case {
        const char* name;
        std::string payload;
        const char* why;
    };
    // Each payload breaks one rule, and the last column is a fragment of the reason expected in
    // the log. The numeric rows sit past different limits: 18446744073709551615 fits an unsigned
    // 64-bit integer but not a signed one, and 1e300 fits a double but not a float.
    const Case cases[] = {
        {"a flag that is a number", R"({"opuid":1,"tuid":2,"op":"x","mv":1})", "type must be boolean"},
        {"a matrix without m22",
         R"({"opuid":1,"tuid":2,"op":"x","matrix":{"m00":1,"m01":0,"m02":0,"m10":0,"m11":1,"m12":0,"m20":0,"m21":0}})",
         "key 'm22' not found"},
        {"no operation", R"({"opuid":1,"tuid":2})", "key 'op' not found"},
        {"no target", R"({"opuid":1,"op":"x"})", "key 'tuid' not found"},
        {"an operation that is a number", R"({"opuid":1,"tuid":2,"op":7})", "type must be string"},
        {"not an object", "[1,2]", "cannot use at() with array"},
        {"not JSON", "opuid=1", "parse error"},
        {"empty", "", "parse error"},
        {"a sender beyond 64 bits", R"({"opuid":1e300,"tuid":2,"op":"x"})", "opuid out of range"},
        {"an unsigned sender beyond 64 bits", R"({"opuid":18446744073709551615,"tuid":2,"op":"x"})",
         "opuid out of range"},
        {"a matrix element beyond a float",
         R"({"opuid":1,"tuid":2,"op":"x","matrix":{"m00":1e300,"m01":0,"m02":0,"m10":0,"m11":1,"m12":0,"m20":0,"m21":0,"m22":1}})",
         "m00 out of range"},
        {"nesting deeper than any command", deep, "nested deeper than"},
        {"longer than any command", huge, "payload of 5028 bytes"},
    };
    OXVideoTransformMetaCommandSede sede;
    // A peer can send refused payloads at will: one line per interval.
    vrl::ScopedManualClock manual;
    for (const auto& c : cases) {
        // Moves past the sampling interval before each case; otherwise the line from the previous
        // refusal could suppress this one and the log checks would fail.
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        // A new capture for each case keeps an earlier case's message from satisfying this one's
        // checks.
        vrltest::LogCapture log;
        auto kept = std::make_unique<OXVideoTransformMetaCommand>(command("kept", false, false));
        // The address shows that the caller's pointer was neither replaced nor cleared, and the op
        // check below shows that the object behind it was not partly overwritten.
        const auto* before = kept.get();
        EXPECT_FALSE(sede.deserialize(shared_const_buffer(c.payload), kept)) << c.name;
        EXPECT_EQ(kept.get(), before) << c.name;
        EXPECT_EQ(kept->op, "kept") << c.name;
        EXPECT_TRUE(log.contains("failed to prase rawdata as OXVideoTransformMetaCommand json. raw:")) << c.name;
        EXPECT_TRUE(log.contains(c.why)) << c.name;
    }
}

TEST(OXVideoTransformMetaCommandSede, RefusedPayloadIsEscapedAndCutInTheLog) {
    OXVideoTransformMetaCommandSede sede;
    vrl::ScopedManualClock manual;
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    vrltest::LogCapture log;
    std::unique_ptr<OXVideoTransformMetaCommand> out;
    // A raw line break would let the payload start what looks like a separate log record, and the
    // escape byte would reach a terminal as a control sequence. The long tail gives the length
    // limit something to cut.
    const std::string forged = "x\nW forged line\x1b[0m" + std::string(1000, 'z');
    EXPECT_FALSE(sede.deserialize(shared_const_buffer(forged), out));
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    bool found = false;
    for (const auto& r : records) {
        // These two checks apply to every captured record, not just the one about the payload.
        EXPECT_EQ(r.text.find('\n'), std::string::npos);
        EXPECT_EQ(r.text.find('\x1b'), std::string::npos);
        // The expected text holds a literal backslash followed by n and by x1b, the escaped form
        // of the two control bytes.
        if (r.text.find("raw:x\\nW forged line\\x1b[0m") == std::string::npos) continue;
        found = true;
        // The payload ends in 1000 letters z, so the absence of a run of 300 proves that the tail
        // was shortened.
        EXPECT_EQ(r.text.find(std::string(300, 'z')), std::string::npos) << "the payload is cut";
    }
    // Without this the loop would also pass when no record mentioned the payload at all.
    EXPECT_TRUE(found);
}

}  // namespace
