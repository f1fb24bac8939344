// Two members behind port-restricted NATs confirm a direct path while one
// streams audio; then the path between their NATs fails while the relays stay
// reachable. Audio keeps arriving over the relays, and the members give the
// silent direct path up (the peer layer's keep-alive check) instead of
// keeping a dead one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/VRLSdwan/Relay/NatLabMemberProcess.h"
#include "tests/support/NatLab.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using natlabtest::MemberProcess;
using vrltest::NatLab;
using vrltest::NatType;

constexpr int kRelayCount = 3;
constexpr int kRatio = 50;
constexpr int64_t kUidA = 7101, kUidB = 7102, kSession = 990;
constexpr int kAudioEveryMs = 20;
constexpr int kEnoughAudio = 25;  // messages, to call the audio flowing
constexpr auto kWait = std::chrono::seconds(20);
constexpr auto kAnswerWait = std::chrono::seconds(5);
// A member gives up a direct path that carried nothing for 30 s; it checks
// every ten seconds. Kit timers, so not scaled.
constexpr auto kGiveUpWait = std::chrono::seconds(50);
constexpr auto kStayRelayed = std::chrono::seconds(3);

int count(const nlohmann::json& media, const char* path) { return media.is_object() ? media.value(path, 0) : 0; }

}  // namespace

TEST(NatPathFallback, AudioKeepsFlowingOverTheRelaysWhenTheDirectPathFails) {
    NatLab lab;
    if (!lab.ok()) GTEST_SKIP() << "no NAT lab here: " << lab.error();
    auto* service = lab.startService(vrltest::TestCertificates::shared().serverCert(),
                                     vrltest::TestCertificates::shared().serverKey());
    ASSERT_NE(service, nullptr) << lab.error();
    std::string relayError;
    const std::string relayList = natlabtest::startTurnRelays(*service, kRelayCount, relayError);
    ASSERT_FALSE(relayList.empty()) << relayError;
    const std::string members = std::to_string(kUidA) + "," + std::to_string(kUidB);
    MemberProcess a(lab, NatType::PortRestricted, kUidA, kSession, relayList, members, kRatio);
    ASSERT_GE(a.index, 0) << lab.error();
    MemberProcess b(lab, NatType::PortRestricted, kUidB, kSession, relayList, members, kRatio);
    ASSERT_GE(b.index, 0) << lab.error();

    auto waitUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) {
            a.poll();
            b.poll();
        }
        return done();
    };
    const auto wait = vrl::test::scaledTimeout(kWait);
    ASSERT_TRUE(waitUntil([&] { return !a.pathTo(kUidB).empty() && !b.pathTo(kUidA).empty(); }, wait))
        << "no direct path";

    // A streams audio; B hears it.
    ASSERT_TRUE(a.proc.writeLine(nlohmann::json{{"cmd", "stream"}, {"every_ms", kAudioEveryMs}}.dump()));
    nlohmann::json media;
    auto total = [](const nlohmann::json& m) { return count(m, "relay") + count(m, "peer"); };
    ASSERT_TRUE(waitUntil(
        [&] {
            media = b.mediaFrom(kUidA, kAnswerWait);
            return total(media) >= kEnoughAudio;
        },
        wait))
        << "no audio: " << media.dump();

    // The path between the two NATs fails; each still reaches the relays.
    const auto cut = lab.natCommand(a.index, {{"cmd", "block"}, {"on", true}, {"ip", lab.member(b.index).publicIp}});
    ASSERT_TRUE(cut.is_object()) << "NAT did not answer";
    const auto atCut = b.mediaFrom(kUidA, kAnswerWait);
    ASSERT_TRUE(atCut.is_object());
    ASSERT_TRUE(waitUntil(
        [&] {
            media = b.mediaFrom(kUidA, kAnswerWait);
            return count(media, "relay") >= count(atCut, "relay") + kEnoughAudio;
        },
        wait))
        << "audio stopped with the direct path: " << atCut.dump() << " then " << media.dump();

    // Both members give the dead path up (it stays silent), try it again and
    // fail; audio goes on over the relays.
    ASSERT_TRUE(waitUntil([&] { return a.pathTo(kUidB).empty() && b.pathTo(kUidA).empty(); }, kGiveUpWait))
        << "the dead direct path was kept" << natlabtest::logTail(vrltest::readFile(a.logFile(lab)));
    const auto atGiveUp = b.mediaFrom(kUidA, kAnswerWait);
    ASSERT_TRUE(atGiveUp.is_object());
    EXPECT_FALSE(waitUntil([&] { return !a.pathTo(kUidB).empty() || !b.pathTo(kUidA).empty(); }, kStayRelayed))
        << "a direct path through a failed link";
    media = b.mediaFrom(kUidA, kAnswerWait);
    EXPECT_GE(count(media, "relay"), count(atGiveUp, "relay") + kEnoughAudio) << atGiveUp.dump() << " then " << media.dump();
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}
