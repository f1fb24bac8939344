/*
 * Checks that a failed OX_ASSERT writes one error record naming the file, the line and the
 * condition, then lets the code after it run.
 */
#include <gtest/gtest.h>

#include "VRLSdwan/Utils/OXAssert.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(OXAssert, FailedCheckIsLoggedAndExecutionContinues) {
    vrltest::LogCapture log;
    int reached = 0;
    const int top = 3;
    OX_ASSERT(top == 0);
    ++reached;
    OX_ASSERT(top == 3);
    EXPECT_EQ(reached, 1);
    const auto records = log.records();
    // Two asserts but one record: top is 3, so only the first fails.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, VRL_LOG_ERROR);
    EXPECT_NE(records[0].text.find("assert failed - file: "), std::string::npos);
    EXPECT_NE(records[0].text.find("OXAssertTest.cpp, line: "), std::string::npos);
    EXPECT_NE(records[0].text.find("message: top == 0"), std::string::npos);
}

}  // namespace
