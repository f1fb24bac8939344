/*
 * Checks the SDK information report and the GPU name joining it uses, by splitting the text into
 * lines and comparing them by position. A report line added, dropped or moved therefore shifts the
 * counts and indexes used here.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "VRLSdwan/Core/VRLSdkInfo.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "tests/support/FakeDeviceFacts.h"

namespace {

// A final newline adds no entry, but an empty line before it does: "a\n\n" gives "a" and "".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Swaps the process-wide offset in and puts the former value back on scope exit, so no later test
// sees it.
struct ServerDelta {
    explicit ServerDelta(int64_t v) : saved(gDeltaOfTimestampWithServer().exchange(v)) {}
    ~ServerDelta() { gDeltaOfTimestampWithServer() = saved; }
    int64_t saved;
};

}  // namespace

TEST(VRLSdkInfo, LinesInOrderWithTheServerOffsetOnlyWhenSet) {
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());
    const std::string id = VRLDeviceInfo::sharedInst().get_device_id();
    for (int64_t delta : {int64_t{0}, int64_t{-1234}}) {
        SCOPED_TRACE(delta);
        ServerDelta d(delta);
        const std::vector<std::string> lines = linesOf(printSDKinfo(nullptr));
        const std::vector<std::string> prefixes = {
            "{\"DeviceId\":", "\tLOGFILEID:\t", "\tCorbalith Kit Version:\t", "\tApp Process Name:\t", "\tPlatform:\t",
            "\tOS:\t", "\tCPU:\t", "\tMem:\t", "\tCurrent screen size:\t", "\tLow-end Device:false"};
        // Ten prefixes, the device id and the closing empty line make 12; a non-zero offset adds
        // one. Stopping here on a mismatch keeps the indexing below in range.
        ASSERT_EQ(lines.size(), delta == 0 ? 12u : 13u);
        // Searching back from position 0 can match only at the line's start.
        for (size_t i = 0; i < prefixes.size(); ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
        size_t next = prefixes.size();
        if (delta != 0) {
            EXPECT_EQ(lines[next++], "\tTime Diff (localtime-server) : -1234");
        }
        EXPECT_EQ(lines[next++], "\tDeviceId: " + id);
        EXPECT_EQ(lines[next], "");
        EXPECT_EQ(lines[0], "{\"DeviceId\":\"" + id + "\"}");
        EXPECT_TRUE(std::regex_match(lines[1], std::regex("\tLOGFILEID:\t[0-9]+-[0-9]+-[1-9][0-9]{3}"))) << lines[1];
        EXPECT_NE(lines[6].find("Test CPU"), std::string::npos);
        EXPECT_NE(lines[8].find("Gpu Info:\tTest GPU"), std::string::npos);
    }
}

TEST(VRLSdkInfo, GpuTextAndHeaderHook) {
    EXPECT_EQ(joinGpuInfo({"One"}), "One");
    // With two names, each gets a trailing semicolon; a single name gets none.
    EXPECT_EQ(joinGpuInfo({"One", "Two"}), "One;Two;");
    EXPECT_EQ(joinGpuInfo({}), "");
    // The header hook and the report differ only in the log-file id line
    // (and in free memory, which moves between two readings).
    auto withoutId = [](std::string t) {
        std::vector<std::string> l = linesOf(t);
        l.erase(l.begin() + 7);
        l.erase(l.begin() + 1);
        return l;
    };
    EXPECT_EQ(withoutId(getLogHeader()), withoutId(printSDKinfo(nullptr)));
}
