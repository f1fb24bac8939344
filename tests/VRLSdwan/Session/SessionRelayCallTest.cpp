// A call between two members through the test service's relay, with the
// impairment proxy in front of one member's path: every message between them
// crosses the proxy once, so its seeded loss is the call's loss.
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Session/SessionTestSupport.h"
#include "tests/support/FakeDeviceFacts.h"
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestService.h"
#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"

using namespace sessiontest;

namespace {
constexpr long long kSid = 8181;
constexpr int kRelayStepMs = 10;
// Main frames then take 300 to 499 bytes: frame 1 is 300 + 331 % 200 = 431. The span is
// process-wide, and the receiver recomputes sizes from it when checking bytes, so it must not
// change while frames are in flight.
constexpr int kRelayMainSpan = 200;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The order of the fields matters. The session is built from the socket, network and metrics of
// `socketMember`, so that comes first. On destruction `member` goes first, closing its session and
// draining its workers while `socketMember` still exists.
struct RelayMember {
    RelayMember(long long uid, const std::string& relay, const std::string& pub)
        : socketMember(uid, kSid, {{relay, pub}}),
          member(uid, kSid,
                 std::make_shared<VRLUdpSocketSessionSocket>(socketMember.socket, socketMember.network),
                 socketMember.metrix) {}
    relaytest::RelaySocketMember socketMember;
    Member member;
};

struct Outcome {
    StreamReport audio, video, broadcast, unicast;
    std::pair<double, double> audioDelay, videoDelay, dataDelay;
};

class SessionRelayCall : public ::testing::Test {
protected:
    SessionRelayCall()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}
    void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }

    // A takes B's main stream, B takes A's thumbnails; returns what A got from B.
    // `waitAll`: the call is lossless and everything is waited for, audio and
    // unicast data included (their repairs may land after the video's).
    Outcome call(double loss, int seed, std::chrono::seconds settle, bool waitAll = false) {
        const auto relay = service.relayAdd(1, true)[0];
        vrltest::Impairment imp;
        imp.loss = loss;
        imp.seed = seed;
        vrltest::TestImpairProxy proxy(service, relay["port"].get<int>(), imp);
        EXPECT_TRUE(proxy.ok());
        // Only A is given the proxy's port; B talks to the relay directly. A message in either
        // direction therefore meets the impairment once. Both use the same `pub`, since the same
        // relay answers behind both ports.
        RelayMember a(11, addr(proxy.port()), relay["pub"]);
        RelayMember b(12, addr(relay["port"].get<int>()), relay["pub"]);
        // Both members must be registered before either session starts, or the first frames, key
        // frames among them, could be sent with no path to the peer.
        EXPECT_TRUE(a.socketMember.waitRegistered({0}, std::chrono::seconds(20)));
        EXPECT_TRUE(b.socketMember.waitRegistered({0}, std::chrono::seconds(20)));
        a.member.session->init();
        b.member.session->init();
        // Real-time-like pacing: the metrics judge the send rate per second.
        mainVideoSpan() = kRelayMainSpan;
        ExchangePlan plan;
        // Audio goes out on each step, video on each third and data on each tenth. With the
        // default plan that is max(1000, 312 * 3) = 1000 steps, so the counted part lasts at least
        // 10 seconds.
        plan.stepMs = kRelayStepMs;
        ExchangePlan fromA = plan, fromB = plan;
        // The first video packet decides which stream a receiver takes. A leads with its
        // thumbnail, so B takes thumbnails; B keeps the default and leads with main.
        fromA.mainFirst = false;
        // True once each counted frame from the first delivered one onwards has arrived
        // byte-exact. Frames before that first key frame don't count as missing: with firstSeq 5
        // and n 300, 295 delivered frames are enough.
        auto whole = [](RecordingEngines& e, int stream, int n) {
            const StreamReport r = reportOf(e, stream, n);
            return r.firstSeq >= 0 && r.delivered + static_cast<size_t>(r.firstSeq) == static_cast<size_t>(n);
        };
        // At heavy loss the stream may never become whole, so the tail is cut to 3 seconds there
        // instead of holding the test for 10.
        const int64_t tail = loss > 0.2 ? 3000 : 10000;
        fromA.tailLimitMs = fromB.tailLimitMs = tail;
        // Runs on the sending thread while the other member is still recording; reading through
        // `reportOf` takes the engines' mutex. Tail frames are numbered from 312 up, past the
        // counted 300, so they drive repair without changing the figures.
        fromA.stillNeeded = [&, n = plan.video] { return !whole(*b.member.engines, kThumb, n); };
        fromB.stillNeeded = [&, n = plan.video] { return !whole(*a.member.engines, kMain, n); };
        // Both directions run at once, as in a real call. The lambdas refer to locals of this
        // function, so both threads are joined before anything else is read.
        std::thread ta([&] { sendPlan(a.member, 12, fromA); });
        std::thread tb([&] { sendPlan(b.member, 11, fromB); });
        ta.join();
        tb.join();
        auto& got = *a.member.engines;
        // The result is ignored on purpose: when `settle` runs out, the figures are gathered as
        // they stand and each test decides what it accepts.
        waitFor(
            [&] {
                const auto v = reportOf(got, kMain, plan.video);
                const bool videoAndBroadcast =
                    v.firstSeq >= 0 && v.delivered + static_cast<size_t>(v.firstSeq) == static_cast<size_t>(plan.video) &&
                    reportOf(got, kBroadcast, plan.data).delivered == static_cast<size_t>(plan.data);
                if (!waitAll || !videoAndBroadcast) return videoAndBroadcast;
                return reportOf(got, kAudio, plan.audio).delivered == static_cast<size_t>(plan.audio) &&
                       reportOf(got, kUnicast, plan.data).delivered == static_cast<size_t>(plan.data);
            },
            settle);
        Outcome o;
        o.audio = reportOf(got, kAudio, plan.audio);
        o.video = reportOf(got, kMain, plan.video);
        o.broadcast = reportOf(got, kBroadcast, plan.data);
        o.unicast = reportOf(got, kUnicast, plan.data);
        // B is the sender here and `got` belongs to A. Both run in one process and stamp times
        // with the same steady clock, so the difference is a true one-way delay.
        o.audioDelay = delayOf(b.member, got, kAudio, plan.audio);
        o.videoDelay = delayOf(b.member, got, kMain, plan.video);
        o.dataDelay = delayOf(b.member, got, kBroadcast, plan.data);
        std::printf("exceeded A %.2f B %.2f max %d, ", a.member.session->maxPermitBitrateExceeded(), b.member.session->maxPermitBitrateExceeded(), b.member.session->maxPermitBitrate());
        std::printf("repair rate A %d B %d, loss up A %d B %d, loss down A %d B %d\n", a.member.session->repairRate(),
                    b.member.session->repairRate(), a.member.session->lossRateUp(), b.member.session->lossRateUp(),
                    a.member.session->lossRateDown(), b.member.session->lossRateDown());
        // Lists the audio numbers that never arrived in any form. A frame that came with wrong
        // bytes is still in `have`, so it is not listed.
        if (std::getenv("VRL_SESSION_DEBUG")) {
            std::set<short> have;
            for (const auto& f : got.of(kAudio)) have.insert(f.seq);
            std::string missing;
            for (int i = 0; i < plan.audio; ++i)
                if (!have.count(static_cast<short>(i))) missing += std::to_string(i) + " ";
            std::printf("missing audio: %s\n", missing.c_str());
        }
        // And the other way: B took A's thumbnails whole.
        const auto thumbs = reportOf(*b.member.engines, kThumb, plan.video);
        EXPECT_EQ(thumbs.corrupted, 0u);
        EXPECT_TRUE(thumbs.inOrder);
        // The totals 1000 and 100 repeat the defaults of `ExchangePlan`, as do the numbers in the
        // tests below; change them together.
        std::printf("loss %.0f%%: audio %zu/1000 (delay median %.0f ms, p99 %.0f ms), main video %zu from key %d "
                    "(%.0f / %.0f ms), thumbnails at B %zu, broadcast %zu/100 (%.0f / %.0f ms), unicast %zu/100\n",
                    loss * 100, o.audio.delivered, o.audioDelay.first, o.audioDelay.second, o.video.delivered,
                    o.video.firstSeq, o.videoDelay.first, o.videoDelay.second, thumbs.delivered, o.broadcast.delivered,
                    o.dataDelay.first, o.dataDelay.second, o.unicast.delivered);
        return o;
    }

    // Declared before `service`, so the device facts are in place before the service starts and
    // stay until after it is gone.
    vrltest::ScopedDeviceFacts machine{vrltest::FakeDeviceFacts::notLowEnd()};
    vrltest::TestService service;
};
}  // namespace

TEST_F(SessionRelayCall, WithoutLossEverythingArrivesExactly) {
    const Outcome o = call(0.0, 1, std::chrono::seconds(20), true);
    EXPECT_EQ(o.audio.delivered, 1000u);
    EXPECT_EQ(o.audio.duplicates, 0u);
    // Must stop the test here: with no video firstSeq is -1, and the cast below would wrap it to a
    // huge unsigned value. With firstSeq 4 the expected count is 296.
    ASSERT_GE(o.video.firstSeq, 0);
    EXPECT_EQ(o.video.delivered, 300u - static_cast<size_t>(o.video.firstSeq));
    EXPECT_TRUE(o.video.inOrder);
    EXPECT_EQ(o.broadcast.delivered, 100u);
    EXPECT_TRUE(o.broadcast.inOrder);
    EXPECT_EQ(o.unicast.delivered, 100u);
    EXPECT_TRUE(o.unicast.inOrder);
}

TEST_F(SessionRelayCall, TenPercentLossIsRepaired) {
    const Outcome o = call(0.10, 7, std::chrono::seconds(30));
    // The seeded 10 % leaves at least 99 % (the lossy-link test holds that
    // bound exactly); the Python relay and proxy add drops of their own when
    // the machine is loaded, hence the margin here.
    EXPECT_GE(o.audio.delivered, 985u);
    EXPECT_EQ(o.audio.duplicates, 0u);
    EXPECT_EQ(o.audio.corrupted, 0u);
    ASSERT_GE(o.video.firstSeq, 0);
    EXPECT_EQ(o.video.delivered, 300u - static_cast<size_t>(o.video.firstSeq));
    EXPECT_TRUE(o.video.inOrder);
    EXPECT_EQ(o.broadcast.delivered, 100u);
    EXPECT_TRUE(o.broadcast.inOrder);
    // Unicast data may have gaps under loss, since `inOrder` only asks that numbers rise. What
    // does arrive must come once and in sequence; the number skipped is printed, not judged.
    EXPECT_TRUE(o.unicast.inOrder);
    EXPECT_EQ(o.unicast.duplicates, 0u);
    std::printf("unicast skips at 10%%: %zu\n", 100 - o.unicast.delivered);
}

TEST_F(SessionRelayCall, ThirtyPercentLossIsReported) {
    // No delivery count is asserted at this loss, so running out the 10 seconds of settling is an
    // accepted result.
    const Outcome o = call(0.30, 11, std::chrono::seconds(10));
    // Figures only: the report carries them.
    EXPECT_EQ(o.audio.corrupted + o.video.corrupted + o.broadcast.corrupted + o.unicast.corrupted, 0u);
    EXPECT_EQ(o.audio.duplicates, 0u);
}
