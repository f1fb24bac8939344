// What of a frame reaches the log. Application data can hold secrets, so
// lines above debug level carry type, size and sequence only; the printable
// head appears at debug level, escaped. The console level is set to debug
// before the logger starts (it reads the level once), so this suite runs in
// an executable of its own.
#include <gtest/gtest.h>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"
#include "tests/VRLKit/Data/DataEngineTestKit.h"

namespace {

using namespace vrltest;

// Console level 1 is the one that lets debug lines through.
const bool kDebugLogging = (setStdoutLevel(1), true);

// Application data can hold secrets: above debug level the log carries type,
// size and sequence, never the bytes (as text or as hex).
TEST_F(DataEngineTest, ApplicationDataStaysOutOfTheLogAboveDebug) {
    ASSERT_TRUE(kDebugLogging);
    vrl::ScopedManualClock manual;
    // The receipt line of a transform command is sampled per interval.
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    vrltest::LogCapture log;
    auto raw = std::make_shared<RawHandler>();
    engine->registerHandler(raw, 2);
    engine->setDelegate(std::make_shared<Delegate>());
    const std::string secret = "token=SECRET-4242";
    std::string hex;
    for (unsigned char ch : std::string("SECRET")) {
        static const char kHex[] = "0123456789abcdef";
        hex += kHex[ch >> 4];
        hex += kHex[ch & 0xF];
    }
    const std::string binarySecret = std::string("\xff\xfe\x00", 3) + secret;
    for (const std::string& payload : {secret, binarySecret}) {
        for (int type : {1, 2, 200, 201}) {
            auto ctx = std::make_shared<VRLDataFrameContext>(type);
            engine->sendData(bytes(payload), ctx);
            vrl::KitClock::advanceMsForTesting(VRLDataEngine::kUnicastSpacingMs);
            engine->sendData(bytes(payload), ctx, 7);
            receive(type, payload, 9, 3);
        }
    }
    size_t debugWithHead = 0;
    for (const auto& r : log.records()) {
        const bool leaks = r.text.find("SECRET") != std::string::npos || r.text.find(hex) != std::string::npos;
        if (r.priority >= VRL_LOG_INFO) {
            EXPECT_FALSE(leaks) << r.text;
        } else if (leaks) {
            ++debugWithHead;
        }
    }
    EXPECT_GE(debugWithHead, 4u);
    EXPECT_TRUE(log.contains("data engine send unicast data size 17, seqid 1, to 7, type 1."));
    EXPECT_TRUE(log.contains("received video transform cmd from 3. size:17, seqid:9"));
}

TEST_F(DataEngineTest, DebugHeadEscapesControlBytes) {
    vrltest::LogCapture log;
    engine->sendData(bytes("line1\nFORGED line"), std::make_shared<VRLDataFrameContext>(201));
    EXPECT_TRUE(log.contains("head 600:line1\\nFORGED line"));
}

}  // namespace
