#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLAppLog.h"
#include "tests/support/TestProcess.h"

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

// Past the small-string buffer, so the text the kit keeps is on the heap.
constexpr const char* kLongLine = "a line long enough to leave the small-string buffer of std::string";
constexpr const char* kHookLine = "a line from the exit hook";

// Set before exit; a plain value, so the hook meets nothing destroyed.
size_t gMainThreadLength = 0;

// Child scenario (run only through the test below): the main thread reads
// the text, then an exit hook (run by glibc after the main thread's
// thread_local objects are gone) reads it, adds a line and reads it again,
// clears it and reads it once more.
TEST(VRLAppLogChild, DISABLED_AnExitHookReadsAfterTheMainThread) {
    VRLClearAllLogs();
    VRLPrintLog(0, "app", 1, kLongLine);
    gMainThreadLength = std::strlen(VRLGetAllLogsC());
    std::atexit([] {
        const size_t whole = std::strlen(VRLGetAllLogsC());
        VRLPrintLog(0, "hook", 2, kHookLine);
        const std::string more = VRLGetAllLogsC();
        VRLClearAllLogs();
        const size_t cleared = std::strlen(VRLGetAllLogsC());
        std::printf("hook read %zu of %zu characters; then %s; then %zu\n", whole, gMainThreadLength,
                    more.find(kLongLine) != std::string::npos && more.find(kHookLine) != std::string::npos
                        ? "both lines"
                        : "not both lines",
                    cleared);
    });
}

TEST(VRLAppLog, AnExitHookReadsTheWholeTextAfterTheMainThreadDid) {
    std::string out;
    const int status = vrltest::runChildCase("VRLAppLogChild.DISABLED_AnExitHookReadsAfterTheMainThread", &out);
    EXPECT_EQ(status, 0) << out;
    const size_t at = out.find("hook read ");
    ASSERT_NE(at, std::string::npos) << out;
    size_t whole = 0, ofMain = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "hook read %zu of %zu", &whole, &ofMain), 2) << out;
    EXPECT_GT(ofMain, std::strlen(kLongLine));
    EXPECT_EQ(whole, ofMain) << out;
    EXPECT_NE(out.find("; then both lines; then 0\n"), std::string::npos) << out;
}

// What each thread's late read should return; set before the threads start.
std::string gExpectedText;
std::atomic<int> gWholeLateReads{0};

// Reads the text from a thread_local destructor. Made before the thread's
// first call, it is destroyed after the thread's own record of the text.
struct LateReader {
    bool armed = false;
    ~LateReader() {
        if (armed && gExpectedText == VRLGetAllLogsC()) ++gWholeLateReads;
    }
};
thread_local LateReader tLateReader;

TEST_F(VRLAppLogTest, ThreadsReadingAtOnceAfterTheirOwnRecordIsGoneEachReadTheWholeText) {
    VRLPrintLog(0, "app", 1, kLongLine);
    gExpectedText = VRLGetAllLogsC();
    gWholeLateReads = 0;
    constexpr int kThreads = 4;
    std::atomic<int> ending{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&ending] {
            tLateReader.armed = true;
            EXPECT_EQ(gExpectedText, VRLGetAllLogsC());
            // The threads end together, so their late reads meet.
            ++ending;
            while (ending.load() < kThreads) std::this_thread::yield();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(gWholeLateReads.load(), kThreads);
}

}  // namespace
