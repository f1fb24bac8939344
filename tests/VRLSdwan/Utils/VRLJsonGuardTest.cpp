// The depth guard in front of every parser of outside JSON.
#include <gtest/gtest.h>

#include <string>

#include "VRLSdwan/Utils/VRLJsonGuard.h"

namespace {

// Builds balanced nesting around an optional core: nested(2, '[', ']', "1") gives "[[1]]".
std::string nested(size_t depth, char open, char close, const std::string& inner = "") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(VRLJsonGuardTest, DepthIsMeasuredOnTheTextAndStringsDoNotCount) {
    // Taken from the guard itself, so the boundary cases move with the limit if it changes. In
    // "objects mixed in" the arrays use up the whole limit and the single object goes one past it,
    // which shows that both bracket kinds share one count.
    const size_t limit = VRLJsonGuard::kMaxOutsideDepth;
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"flat object", R"({"a": 1, "b": [1, 2]})", true},
        {"at the limit", nested(limit, '[', ']'), true},
        {"one past the limit", nested(limit + 1, '[', ']'), false},
        {"a million arrays", nested(1000000, '[', ']'), false},
        {"objects mixed in", std::string(limit, '[') + R"({"a": 1})" + std::string(limit, ']'), false},
        {"brackets inside strings", R"({"a": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true},
        {"escaped quote keeps the string open", R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
        {"stray closers", "]]]]", false},
        {"not JSON", "<html>", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // A default-constructed value is null, not discarded, so the check below proves that a
        // refused parse marks the output itself.
        nlohmann::json out;
        std::string why;
        EXPECT_EQ(VRLJsonGuard::parse(c.text, out, &why), c.accepted) << c.name;
        EXPECT_EQ(out.is_discarded(), !c.accepted) << c.name;
        EXPECT_EQ(why.empty(), c.accepted) << c.name;
        EXPECT_EQ(VRLJsonGuard::parseOrDiscarded(c.text).is_discarded(), !c.accepted) << c.name;
    }
}

TEST(VRLJsonGuardTest, AcceptedDocumentsCanBeCopiedAndDumped) {
    nlohmann::json out;
    ASSERT_TRUE(VRLJsonGuard::parse(nested(VRLJsonGuard::kMaxOutsideDepth, '[', ']'), out));
    nlohmann::json copy = out;
    // The compact dump adds no spaces, so the size is one opening and one closing bracket for each
    // level.
    EXPECT_EQ(copy.dump().size(), 2 * VRLJsonGuard::kMaxOutsideDepth);
}

}  // namespace
