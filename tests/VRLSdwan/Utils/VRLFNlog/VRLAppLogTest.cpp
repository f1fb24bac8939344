#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLAppLog.h"

namespace {

std::vector<std::string> storedLines() {
    char* all = VRLGetAllLogs();
    std::vector<std::string> out;
    std::string text = all != nullptr ? all : "";
    free(all);
    for (size_t p = 0; p < text.size();) {
        const size_t e = text.find('\n', p);
        out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// The part after the date: "[I]<M>|             tag:12|message".
std::string afterDate(const std::string& line) { return line.substr(24); }

class VRLAppLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        VRLClearAllLogs();
        gEnableConsoleLog = 0;
    }
    void TearDown() override {
        VRLClearAllLogs();
        gEnableConsoleLog = 0;
    }
};

TEST_F(VRLAppLogTest, KeepsTheLastLinesOldestFirst) {
    for (int i = 0; i < 3500; ++i) VRLPrintLogC(2, "net", i, "line %d", i);
    const auto lines = storedLines();
    ASSERT_EQ(lines.size(), kVRLAppLogMaxLines);
    EXPECT_NE(lines.front().find("|line 499"), std::string::npos);
    EXPECT_NE(lines.back().find("|line 3499"), std::string::npos);
    EXPECT_EQ(VRLClearAllLogs(), 0);
    EXPECT_STREQ(VRLGetAllLogsC(), "");
}

TEST_F(VRLAppLogTest, LineLayout) {
    VRLPrintLog(0, "tag", 12, "first");                      // main thread of the test process
    std::thread([]() { VRLPrintLog(1, "averyveryverylongtagname", 7, "second"); }).join();
    VRLPrintLog(-1, nullptr, 1, "odd level");
    const auto lines = storedLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        lines[0].substr(0, 24), ::testing::internal::RE("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} ")))
        << lines[0];
    EXPECT_EQ(afterDate(lines[0]), "[E]<M>|             tag:12|first");
    EXPECT_EQ(afterDate(lines[1]), "[W]<.>|averyveryverylongtagname:7|second");
    EXPECT_EQ(afterDate(lines[2]), "[?]<M>|                :1|odd level");
}

TEST_F(VRLAppLogTest, DebugAndVerboseNeedTheConsoleSwitch) {
    VRLPrintLog(3, "t", 1, "debug hidden");
    VRLPrintLog(4, "t", 1, "verbose hidden");
    EXPECT_TRUE(storedLines().empty());
    gEnableConsoleLog = 1;
    VRLPrintLog(3, "t", 1, "debug shown");
    VRLPrintLog(4, "t", 1, "verbose shown");
    const auto lines = storedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[D]"), std::string::npos);
    EXPECT_NE(lines[1].find("[V]"), std::string::npos);
}

TEST_F(VRLAppLogTest, LongAndInvalidTexts) {
    const std::string long_text(40000, 'x');
    VRLPrintLogC(2, "t", 1, "%s", long_text.c_str());
    // Cut at 65,535 UTF-16 units: 65,534 ASCII letters and a character outside
    // the basic plane (two units) would pass it, so that character goes.
    const std::string over = std::string(65534, 'y') + "\xF0\x9F\x98\x80";
    VRLPrintLog(2, "t", 1, over.c_str());
    VRLPrintLog(2, "t", 1, "bad \xC3 utf-8");
    const auto lines = storedLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 40000), long_text);
    EXPECT_EQ(lines[1].substr(lines[1].rfind('|') + 1), std::string(65534, 'y'));
    EXPECT_EQ(lines[2].substr(lines[2].rfind('|') + 1), "(null)");
}

}  // namespace
