// Two facades in one process, each a logged-in user, create their call's
// media session through newTransportSession and exchange audio, video and
// data frames over the test service's relays on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/VRLSdwan/Core/FacadeTestSupport.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestService.h"

using namespace sessiontest;

namespace {

constexpr long long kSessionId = 424242;
constexpr long long kUidA = 5001;
constexpr long long kUidB = 5002;

struct Party {
    Party(long long uid, const std::string& dir, const VRLSdwan::RelayList& relays)
        : factory(std::make_shared<facadetest::ScriptedFactory>(uid)),
          sdwan(VRLSdwan::createWithEnv(VRLOption("media-test", ""), factory, dir)) {
        session = sdwan->newTransportSession(kSessionId, relays, VRLTransportSessionTypeDefault, true);
        if (session) {
            session->setAudioDelegate(engines);
            session->setVideoDelegate(engines);
            session->setDataDelegate(engines);
            session->setDelegate(engines);
        }
    }
    ~Party() {
        if (session) session->close();
        sdwan->close();
    }
    std::shared_ptr<facadetest::ScriptedFactory> factory;
    std::shared_ptr<VRLSdwan> sdwan;
    std::shared_ptr<RecordingEngines> engines = std::make_shared<RecordingEngines>();
    std::shared_ptr<VRLTransportSession> session;
};

size_t exactOf(RecordingEngines& e, int stream) {
    size_t exact = 0;
    for (const auto& r : e.of(stream)) exact += r.exact;
    return exact;
}

// A receiver takes one video stream of each sender (main or thumbnails), so
// video counts when either arrived; audio and both data forms always count.
bool allStreamsArrived(RecordingEngines& e) {
    if (exactOf(e, kMain) + exactOf(e, kThumb) == 0) return false;
    for (int s : {kAudio, kBroadcast, kUnicast}) {
        if (exactOf(e, s) == 0) return false;
    }
    return true;
}

}  // namespace

TEST(VRLSdwanMedia, TwoFacadesExchangeAudioVideoAndDataOverLoopbackRelays) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    VRLSdwan::RelayList relays;
    for (const auto& r : service.relayAdd(2, true)) {
        relays.emplace_back("127.0.0.1:" + std::to_string(r["port"].get<int>()), r["pub"].get<std::string>());
    }
    VRLSdwan::setAllowLocalRelays(true);
    vrltest::TestDataDir dirA, dirB;
    Party a(kUidA, dirA.path(), relays);
    Party b(kUidB, dirB.path(), relays);
    VRLSdwan::setAllowLocalRelays(false);
    ASSERT_TRUE(a.session && b.session);
    EXPECT_TRUE(a.session->isStarted());

    // Frames go out until every stream of each side has arrived at the
    // other: the relays admit each member once its registration is through.
    const shared_const_buffer audioCtx = buf(std::string("\xA0\x00\x07", 3));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    short seq = 0;
    while (std::chrono::steady_clock::now() < deadline &&
           !(allStreamsArrived(*a.engines) && allStreamsArrived(*b.engines))) {
        for (Party* from : {&a, &b}) {
            const long long to = from == &a ? kUidB : kUidA;
            auto& s = *from->session;
            s.sendAudioData(buf(frameBytes(kAudio, seq, frameSize(kAudio, seq))), audioCtx, seq);
            s.sendVideoData(buf(frameBytes(kMain, seq, frameSize(kMain, seq))), buf("main!!"), seq, true, false);
            s.sendVideoData(buf(frameBytes(kThumb, seq, frameSize(kThumb, seq))), buf("thumb!"), seq, true, true);
            s.sendData(buf(frameBytes(kBroadcast, seq, frameSize(kBroadcast, seq))), buf("bro"), seq);
            s.sendData(buf(frameBytes(kUnicast, seq, frameSize(kUnicast, seq))), buf("uni"), seq, to);
        }
        ++seq;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (Party* p : {&a, &b}) {
        for (int s : {kAudio, kBroadcast, kUnicast}) {
            SCOPED_TRACE(s);
            EXPECT_GT(exactOf(*p->engines, s), 0u);
        }
        EXPECT_GT(exactOf(*p->engines, kMain) + exactOf(*p->engines, kThumb), 0u);
    }
}
