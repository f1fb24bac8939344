// The settings declaration: the values the kit starts with, the public
// setters writing where the code reads, and the ranges the setters apply.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Login/VRLLoginManagerNative.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "tests/support/LogCapture.h"

namespace {

namespace settings = vrl::settings;

// Puts every process-wide setting back to its declared default.
void restoreDefaults() {
#define VRL_TEST_RESTORE(section, name, ...) settings::section::name.set(settings::section::name.initial());
    VRL_PROCESS_SETTINGS(VRL_TEST_RESTORE)
#undef VRL_TEST_RESTORE
}

class KitSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { restoreDefaults(); }
    void TearDown() override { restoreDefaults(); }
};

// The defaults the README promises: the process starts with them, and a
// VRLHttpSettings made afresh carries them.
TEST_F(KitSettingsTest, StartsAtTheDeclaredDefaults) {
    EXPECT_EQ(settings::http::defaultConnectMs.get(), 8000);
    EXPECT_EQ(settings::http::defaultIoMs.get(), 15000);
    EXPECT_EQ(settings::http::maxApiReplyBytes.get(), 4 * 1024 * 1024);
    EXPECT_EQ(settings::http::liveServerPort.get(), 443);
    EXPECT_TRUE(settings::http::devHost.get().empty());
    EXPECT_EQ(settings::http::probeSite.get().port, 443);
    EXPECT_TRUE(settings::http::probeSite.get().empty());
    EXPECT_EQ(settings::relay::fixedAccountToken.get(), "MORVA");
    EXPECT_TRUE(settings::relay::requireEncryptedMedia.get());
    EXPECT_FALSE(settings::relay::allowLocal.get());
    EXPECT_EQ(settings::login::verifyWord.get(), "vrlkit");
    EXPECT_EQ(settings::login::debugSwitch.get(), -1);
    EXPECT_EQ(settings::device::platformName.initial(), "Linux");
    EXPECT_EQ(settings::live::ioTimeoutSeconds.initial(), 10);

    const VRLHttpSettings fresh;
    EXPECT_EQ(fresh.defaultConnectMs, 8000);
    EXPECT_EQ(fresh.maxDnsReplyBytes, 64u * 1024u);
    EXPECT_EQ(fresh.probeIntervalMs, 3600000);
    EXPECT_EQ(fresh.dohResolverA.port, 443);
    const VRLHttpSettings now = VRLHttpSettings::current();
    EXPECT_EQ(now.dohIoMs, fresh.dohIoMs);
    EXPECT_EQ(now.publicIpQuery.port, fresh.publicIpQuery.port);
}

// Each public setter writes the declaration's store, and what the code reads
// there is what was set.
TEST_F(KitSettingsTest, PublicSettersWriteWhereTheCodeReads) {
    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<bool()> seen;
    };
    const std::vector<Case> cases = {
        {"http struct", [] {
             auto s = VRLHttpSettings::current();
             s.defaultConnectMs = 1234;
             s.prodHost = "api.example.test";
             s.httpDnsPlain = {{"192.0.2.1", 80}};
             VRLHttpSettings::set(s);
         },
         [] {
             return settings::http::defaultConnectMs.get() == 1234 &&
                    settings::http::prodHost.get() == "api.example.test" &&
                    settings::http::httpDnsPlain.get().size() == 1 &&
                    VRLHttpSettings::current().defaultConnectMs == 1234;
         }},
        {"local relays", [] { VRLSdwan::setAllowLocalRelays(true); },
         [] { return settings::relay::allowLocal.get() && VRLSdwan::allowLocalRelays(); }},
        {"relay keys", [] { VRLSdwan::setRequireRelayKeys(true); },
         [] { return settings::relay::requireKey.get(); }},
        {"encrypted media", [] { VRLSdwan::setRequireEncryptedMedia(false); },
         [] { return !settings::relay::requireEncryptedMedia.get(); }},
        {"built-in session relays", [] { VRLSdwan::setBuiltInSessionRelays({"192.0.2.1:19001"}, {"192.0.2.2:19001"}); },
         [] {
             return settings::relay::builtInSessionRelaysProd.get() == std::vector<std::string>{"192.0.2.1:19001"} &&
                    initSessionRelayByFixed(false, "dev") == std::vector<std::string>{"192.0.2.2:19001"};
         }},
        {"verify word", [] { VRLCorApi::setVerifyWord("abcdef"); },
         [] { return settings::login::verifyWord.get() == "abcdef" && VRLCorApi::verifyWord() == "abcdef"; }},
        {"debug switch", [] { VRLLoginManagerNative::setDebugSwitch(true); },
         [] { return settings::login::debugSwitch.get() == 1 && VRLLoginManagerNative::debugSwitch(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        EXPECT_TRUE(c.seen());
    }
}

// A number out of range is refused with a warning and the setting keeps its
// value; the other fields of the same VRLHttpSettings still apply.
TEST_F(KitSettingsTest, OutOfRangeNumbersAreRefusedOrClamped) {
    vrltest::LogCapture log;
    auto s = VRLHttpSettings::current();
    s.liveServerPort = 70000;
    s.defaultIoMs = 0;
    s.requestDeadlineMs = 5000;
    VRLHttpSettings::set(s);
    EXPECT_EQ(settings::http::liveServerPort.get(), 443);
    EXPECT_EQ(settings::http::defaultIoMs.get(), 15000);
    EXPECT_EQ(settings::http::requestDeadlineMs.get(), 5000);
    EXPECT_TRUE(log.contains("http.liveServerPort: 70000 is outside 1..65535"));
    EXPECT_TRUE(log.contains("http.defaultIoMs: 0 is outside"));
    EXPECT_FALSE(settings::login::debugSwitch.set(2));
    EXPECT_EQ(settings::login::debugSwitch.get(), -1);

    // Rows that clamp above their range: the live push's bounds (whose
    // microseconds must fit an int) and the console level.
    struct Bound {
        int64_t in;
        bool taken;
        int64_t out;
    };
    for (const Bound& b : {Bound{30, true, 30}, Bound{1000000, true, 2147}, Bound{0, false, 0}, Bound{-5, false, -5}}) {
        int64_t v = b.in;
        EXPECT_EQ(settings::live::ioTimeoutSeconds.admit(v), b.taken) << b.in;
        EXPECT_EQ(v, b.out) << b.in;
    }
    int64_t level = 9;
    EXPECT_TRUE(settings::log::stdoutLevel.admit(level));
    EXPECT_EQ(level, 5);
}

}  // namespace
