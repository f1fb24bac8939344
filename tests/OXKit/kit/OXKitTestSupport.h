#pragma once
// A kit object over the real core stack, with the device layer's fakes in
// place of the machine's sound server and cameras, and the loopback test
// service's REST role when a test needs the service.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "OXKit/OXKit.h"
#include "OXKit/OXKitResume.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/Ports/VRLCallVideoEngineAdapter.h"
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/VRLKit/DeviceUtil/FakePulseAudio.h"
#include "tests/VRLKit/DeviceUtil/FakeV4l2Io.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestService.h"

namespace kittest {

constexpr const char* kAppId = "A1";
constexpr const char* kSecret = "app-secret-1";

// The parts of a kit's stack a test looks at, reached through its public API.
struct Stack {
    explicit Stack(const OXKit& kit)
        : manager(std::dynamic_pointer_cast<VRLCallManager>(kit.getCallManager())),
          facade(manager->getSdwan()),
          audio(std::dynamic_pointer_cast<VRLCallAudioEngineAdapter>(manager->getAudioPort())),
          video(std::dynamic_pointer_cast<VRLCallVideoEngineAdapter>(manager->getVideoPort())) {}
    std::shared_ptr<VRLAudioEngine> audioEngine() const { return manager->getAudioEngine(); }
    std::shared_ptr<VRLVideoEngine> videoEngine() const { return manager->getVideoEngine(); }

    std::shared_ptr<VRLCallManager> manager;
    std::shared_ptr<VRLSdwan> facade;
    std::shared_ptr<VRLCallAudioEngineAdapter> audio;
    std::shared_ptr<VRLCallVideoEngineAdapter> video;
};

class KitTest : public ::testing::Test {
protected:
    void SetUp() override {
        VRLDispatch::sharedInst().init(-1);
        installDeviceFakes();
    }
    // The kit's devices are the tests' own, without the dispatch started.
    void installDeviceFakes() {
        // SDL must not reach a sound server of the machine.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        pulse_ = std::make_shared<vrltest::FakePulseAudio>();
        pulse_->sources = {vrltest::FakePulseAudio::device(2, "mic", "Desk Mic"),
                           vrltest::FakePulseAudio::device(3, "mic2", "Headset Mic")};
        pulse_->defaultSource = "mic";
        pulse_->sinks = {vrltest::FakePulseAudio::device(4, "spk", "Speakers")};
        pulse_->defaultSink = "spk";
        PulseAudioPort::installSharedForTesting(pulse_);
        V4l2Io::installSharedForTesting(std::make_shared<vrltest::FakeV4l2Io>());
        OXKitResume::resetForTesting();
    }
    void TearDown() override {
        if (service_) {
            VRLHttpSettings::set(savedHttp_);
            vrltest::clearTestCa();
        }
        PulseAudioPort::installSharedForTesting(nullptr);
        V4l2Io::installSharedForTesting(nullptr);
    }

    // Starts the test service and points the REST client at it; the
    // environment name to register with.
    std::string startService() {
        const auto& certs = vrltest::TestCertificates::shared();
        vrltest::trustTestCa(certs);
        service_ = std::make_unique<vrltest::TestService>(certs.serverCert(), certs.serverKey());
        EXPECT_TRUE(service_->ok()) << service_->error();
        EXPECT_TRUE(service_->restConfig({{"apps", {{kAppId, kSecret}}}}));
        savedHttp_ = VRLHttpSettings::current();
        auto s = savedHttp_;
        s.liveServerPort = service_->restPort();
        VRLHttpSettings::set(s);
        return "127.0.0.1:" + std::to_string(service_->restPort());
    }

    vrltest::TestDataDir dir_;
    vrltest::LogCapture log_;
    std::shared_ptr<vrltest::FakePulseAudio> pulse_;
    std::unique_ptr<vrltest::TestService> service_;
    VRLHttpSettings savedHttp_;
};

}  // namespace kittest
