// The stack the kit object assembles, from production parts only: every
// port that a lower module defines and a higher one implements has its
// production implementation installed. A port left empty or to a test's
// fake fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/FFMpegExternalAudioStream.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/assembly/LiveCallCamera.h"
#include "OXKit/OXLiveMuexerPush.h"
#include "OXKit/assembly/RecorderCallAudio.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/support/TestWait.h"

using kittest::KitTest;
using kittest::Stack;

namespace {

// Ports whose production implementation a later part of the kit brings.
// Wiring one removes it from here; a listed port found wired fails too, so
// the list cannot go stale.
const std::vector<std::string> kNotYetBuilt = {};

}  // namespace

TEST_F(KitTest, EveryPortOfTheAssembledStackHasItsProductionImplementation) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    const auto audio = stack.audioEngine();
    const auto video = stack.videoEngine();
    ASSERT_TRUE(stack.manager) << "the call manager is not the production one";
    ASSERT_TRUE(audio) << "the call manager's audio port is not the engine adapter";
    ASSERT_TRUE(video) << "the call manager's video port is not the engine adapter";
    const auto devices = std::dynamic_pointer_cast<VRLDeviceManagerImpl>(kit.getDeviceManager());
    ASSERT_TRUE(devices);

    std::vector<std::string> unwired;
    const auto check = [&](bool wired, const char* port) {
        if (!wired) unwired.push_back(port);
    };
    check(video->audioPort() != nullptr, "video engine's audio sequences");
    check(video->m_decoderImplFactory == FFmpegVideoDecoderImplFactory, "video decoder");
    check(video->m_encoderImplFactory == FFmpegVideoEncoderImplFactory, "video encoder");
    check(video->m_captureImplFactory == FFmpegVideoCaptureImplFactory, "camera capture");
    check(video->m_deviceManager.lock() == devices, "video engine's device manager");
    check(audio->externalStreamFactory == FFMpegExternalAudioStreamImplFactory, "external audio streams");
    check(audio->deviceManager.lock() == devices, "audio engine's device manager");
    check(audio->micVolumePort.lock() == devices->micVolumePort(), "level checker's microphone volume");
    check(getInstalledOXAudioDeviceCImpl()->Create == getSDLOXAudioDeviceCImpl().Create, "audio back-end");
    check(FFmpegVideoCaptureCameraCatalog() != nullptr, "camera catalog");
    check(ScreenCaptureImpl::HasHardwareEncodeQuery(), "screen capture's hardware encoding answer");
    const auto livePush = std::dynamic_pointer_cast<OXLiveMuexerPush>(kit.getLivePushMgr());
    check(livePush && livePush->muexer(), "live push");
    const auto liveAudio =
        livePush ? std::dynamic_pointer_cast<RecorderCallAudio>(livePush->muexer()->ports().audio) : nullptr;
    check(liveAudio && liveAudio->engine() == audio, "live push's call audio");
    check(livePush && std::dynamic_pointer_cast<LiveCallCamera>(livePush->muexer()->ports().camera) != nullptr,
          "live push's call camera");

    std::vector<std::string> missing;
    for (const auto& port : unwired) {
        bool pending = false;
        for (const auto& p : kNotYetBuilt) pending = pending || p == port;
        if (!pending) missing.push_back(port);
    }
    EXPECT_TRUE(missing.empty()) << "unwired: " << ::testing::PrintToString(missing);
    EXPECT_EQ(unwired.size() - missing.size(), kNotYetBuilt.size())
        << "a port listed as not yet built is wired now: take it off the list";

    // The device manager reaches the engine the call manager runs: a
    // microphone picked by the user goes to the open audio device.
    audio->deviceTable = getMemoryOXAudioDeviceCImpl();
    ASSERT_TRUE(audio->PrepareAudioSession());
    ASSERT_TRUE(audio->getAudioDevice());
    VRLDeviceId headset;
    for (const auto& m : devices->getMicrophoneList()) {
        if (m.name == "Headset Mic") headset = m;
    }
    ASSERT_FALSE(headset.id.empty());
    EXPECT_TRUE(devices->selectMicrophone(headset));
    EXPECT_TRUE(vrl::test::waitUntil([&] { return log_.contains("prepare restarting audiodevice by set microphone"); }));
    audio->CloseAudioSession();
}

// The device the engine opens on the installed back-end hears the device
// manager's change notices: a new system default reaches the running SDL
// device (under the dummy driver here; a private sound server in the
// device-switch call test).
TEST_F(KitTest, TheRunningSdlDeviceObservesTheDeviceManager) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    const auto audio = stack.audioEngine();
    ASSERT_TRUE(audio);
    const auto devices = std::dynamic_pointer_cast<VRLDeviceManagerImpl>(kit.getDeviceManager());
    ASSERT_TRUE(devices);
    ASSERT_EQ(getInstalledOXAudioDeviceCImpl()->Create, getSDLOXAudioDeviceCImpl().Create);

    // Turning the speaker on creates and starts the engine's device through
    // the call manager's engine port.
    ASSERT_TRUE(devices->setSpeakerOn());
    ASSERT_TRUE(audio->getAudioDevice());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return audio->getAudioDevice()->isRunning(); }));
    const size_t opened = log_.count("-------end restart audio device-------");
    devices->onDefaultOutputChange();
    EXPECT_TRUE(log_.contains("speaker default device changed"))
        << "the running device is not among the device manager's observers";
    // The speaker follows the default here, so the device reopens; it is
    // closed once that is over.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return log_.count("-------end restart audio device-------") > opened; }));
    // Logged after the restart notice, which follows the end of the reopen.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return log_.contains("restart audio device success."); }));
    audio->CloseAudioSession();
}
