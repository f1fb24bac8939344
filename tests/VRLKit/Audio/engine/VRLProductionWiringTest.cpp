// The media stack put together from production parts only, as the kit will
// put it together: every port that an earlier subsystem defined for a later
// one has its production implementation behind it. A port left to tests alone
// fails here.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <memory>

#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Video/VRLAudioEngineVideoPort.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

using namespace sessiontest;

namespace {

constexpr long long kSid = 778;
constexpr int kMicrophonePercent = 40;
constexpr int kSpeakerPercent = 50;
constexpr int kLowEndMinFrameMs = 20;

}  // namespace

TEST(ProductionWiring, EveryPortOfTheMediaStackHasItsProductionImplementation) {
    setenv("TZ", "UTC", 0);
    tzset();
    VRLDispatch::sharedInst().init(2);
    // Headless machines are low-end; the facts say so here on any machine.
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::lowEnd());
    vrltest::LogCapture log;
    const auto& certs = vrltest::TestCertificates::shared();
    vrltest::TestService service(certs.serverCert(), certs.serverKey());
    ASSERT_TRUE(service.ok()) << service.error();

    FakeSessionLink link(0.0, 1);
    link.socket(0)->keepSent = false;
    Member a(1, kSid, link.socket(0));
    a.session->init();
    OXMemoryAudioDevice::setVolumesForTesting(kMicrophonePercent, kSpeakerPercent);
    auto quality = std::make_shared<VRLCallQuality>();
    auto engine = VRLAudioEngine::init();
    // The device back-end and manager are the parts a later subsystem brings.
    engine->deviceTable = getMemoryOXAudioDeviceCImplForTesting();
    auto manager = std::make_shared<vrltest::FakeDeviceManager>();
    engine->deviceManager = manager;
    engine->setNetQuality(quality);
    engine->mediaType = 1;
    engine->setTransportSession(a.session);
    engine->Start();

    // The low-end hook answers from the device facts: frames of 20 ms at least.
    ASSERT_TRUE(waitFor([&] { return engine->lastFrameMs() != 0; }, std::chrono::seconds(10)));
    EXPECT_GE(engine->lastFrameMs(), kLowEndMinFrameMs);

    // The microphone level checker runs, over the device's own volume.
    ASSERT_TRUE(engine->captureSession()->levelChecker);
    EXPECT_TRUE(waitFor([&] { return log.contains("end_get_mic_volume. 0.400000"); }, std::chrono::seconds(10)));

    // The video streams reach the engine's sequences through the adapter.
    VRLAudioEngineVideoPort videoPort(engine);
    ASSERT_TRUE(waitFor([&] { return engine->getCurrentRecordingSeqid() != 0; }, std::chrono::seconds(10)));
    const auto before = static_cast<uint16_t>(engine->getCurrentRecordingSeqid());
    const uint16_t seen = videoPort.getCurrentRecordingSeqid();
    const auto after = static_cast<uint16_t>(engine->getCurrentRecordingSeqid());
    EXPECT_LE(static_cast<uint16_t>(seen - before), static_cast<uint16_t>(after - before));

    // The real-time report leaves through the kit's own datagram socket.
    auto report = quality->realTimeReport;
    ASSERT_EQ(report->setServerAddr("127.0.0.1:" + std::to_string(service.realtimePort())), 0);
    report->start(kSid);
    report->sendCallData();
    EXPECT_EQ(service.realtimeReports(1, 20000).size(), 1u);
    report->stop();
    engine->Stop();
}
