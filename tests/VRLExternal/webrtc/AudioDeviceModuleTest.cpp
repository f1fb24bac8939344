// The module core over a spy device and the dummy device, and the facade
// over the module.

#include <cstring>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/CreateAudioDevice.h"
#include "VRLExternal/webrtc/OXAudioDeviceModule.h"
#include "VRLExternal/webrtc/modules/audio_device/audio_device_impl.h"
#include "VRLExternal/webrtc/modules/audio_device/dummy/audio_device_dummy.h"
#include "VRLExternal/webrtc/rtc_base/event.h"
#include "VRLExternal/webrtc/rtc_base/logging.h"
#include "VRLExternal/webrtc/rtc_base/platform_thread.h"
#include "VRLExternal/webrtc/rtc_base/task_queue.h"
#include "tests/support/LogCapture.h"

namespace {

using webrtc::AudioDeviceModule;
using webrtc::AudioDeviceModuleImpl;

// Counts every call that reaches it; answers are scriptable.
struct SpyDevice : webrtc::AudioDeviceDummy {
    // makeSpy stores the newest spy here, because the module creates its device internally and a
    // test has no other way to reach it. It is not cleared between tests, so a test must call
    // make() before it reads this pointer.
    static inline SpyDevice* last = nullptr;
    // Raised by Init, Terminate, PlayoutDevices, InitPlayout, StartPlayout, StopPlayout,
    // SetStereoPlayout and PlayoutDeviceName. State queries, SpeakerVolume and AttachAudioBuffer
    // leave it alone, so the exact counts in the tests do not depend on how often the module asks
    // for state.
    int calls = 0;
    InitStatus initStatus = InitStatus::OK;
    bool playInitialized = false;
    bool playing = false;
    int32_t stereoPlayoutResult = 0;
    int32_t startPlayoutResult = 0;
    webrtc::AudioDeviceBuffer* buffer = nullptr;

    InitStatus Init() override {
        ++calls;
        return initStatus;
    }
    int32_t Terminate() override {
        ++calls;
        return 0;
    }
    int16_t PlayoutDevices() override {
        ++calls;
        return 3;
    }
    int32_t InitPlayout() override {
        ++calls;
        // The module sees this through PlayoutIsInitialized(), which lets a second InitPlayout
        // succeed without another device call and makes a later SetStereoPlayout fail.
        playInitialized = true;
        return 0;
    }
    bool PlayoutIsInitialized() const override { return playInitialized; }
    int32_t StartPlayout() override {
        ++calls;
        // A scripted failure also leaves Playing() false: with startPlayoutResult at -1 the device
        // reports both the error and that it is not running.
        playing = startPlayoutResult == 0;
        return startPlayoutResult;
    }
    int32_t StopPlayout() override {
        ++calls;
        // playInitialized stays set, so PlayoutIsInitialized() still answers true after a stop.
        playing = false;
        return 0;
    }
    bool Playing() const override { return playing; }
    int32_t SetStereoPlayout(bool) override {
        ++calls;
        return stereoPlayoutResult;
    }
    int32_t SpeakerVolume(uint32_t& v) const override {
        // The fixed 77 differs from the 5 and the 0 that tests put in beforehand, so a value that
        // was filled in can be told from one left untouched.
        v = 77;
        return 0;
    }
    int32_t PlayoutDeviceName(uint16_t, char* name, char*) override {
        ++calls;
        // Copies nine bytes with the terminator, so the caller's array must hold at least that
        // many; the tests pass 128. The third argument is not written.
        std::strcpy(name, "Speakers");
        return 0;
    }
    void AttachAudioBuffer(webrtc::AudioDeviceBuffer* b) override { buffer = b; }
};

// Ignores the requested layer and gives a spy for any of them. The factory hook is a plain
// function pointer with no context argument, which is why the result is also published through a
// static.
webrtc::AudioDeviceGeneric* makeSpy(AudioDeviceModule::AudioLayer) {
    SpyDevice::last = new SpyDevice();
    return SpyDevice::last;
}

// Installs makeSpy as the device factory for the length of each test. The hook is static state
// shared by the process, so TearDown must clear it, or the tests outside this fixture that build
// real modules would get spies. A test that needs the module's own choice of device clears it
// earlier itself.
class AudioDeviceModuleTest : public ::testing::Test {
protected:
    void SetUp() override { AudioDeviceModuleImpl::SetPlatformDeviceFactoryForTest(&makeSpy); }
    void TearDown() override { AudioDeviceModuleImpl::SetPlatformDeviceFactoryForTest(nullptr); }
    rtc::scoped_refptr<webrtc::AudioDeviceModuleForTest> make() {
        // CreateForTest gives the extended interface, whose restart and sample rate methods are
        // exercised below.
        return AudioDeviceModule::CreateForTest(AudioDeviceModule::kPlatformDefaultAudio, factory_.get());
    }

    // Declared before factory_, so it is destroyed after it. Modules held in a test body are
    // released before either member, which is why their destructor messages can still be checked.
    vrltest::LogCapture logs_;
    // Modules receive just the raw pointer, so the factory has to outlive them; as a fixture
    // member it does.
    std::unique_ptr<webrtc::TaskQueueFactory> factory_ = webrtc::CreateDefaultTaskQueueFactory();
};

TEST_F(AudioDeviceModuleTest, GuardedOperationsRefuseBeforeInitWithoutReachingTheDevice) {
    auto adm = make();
    ASSERT_TRUE(adm);
    uint32_t volume = 5;
    char name[128] = {};
    EXPECT_EQ(adm->PlayoutDevices(), -1);
    EXPECT_EQ(adm->InitPlayout(), -1);
    EXPECT_EQ(adm->StartPlayout(), -1);
    EXPECT_EQ(adm->StopPlayout(), -1);
    EXPECT_EQ(adm->SetStereoPlayout(true), -1);
    EXPECT_EQ(adm->SpeakerVolume(&volume), -1);
    // The spy's SpeakerVolume is not counted in calls, so the unchanged 5 is what shows that the
    // device was not asked; it would have written 77.
    EXPECT_EQ(volume, 5u);
    EXPECT_EQ(adm->PlayoutDeviceName(0, name, nullptr), -1);
    EXPECT_FALSE(adm->Playing());
    EXPECT_FALSE(adm->PlayoutIsInitialized());
    EXPECT_FALSE(adm->BuiltInAECIsAvailable());
    // The refusals above came from the module's own check for initialisation. A guard removed from
    // one of the counted operations would show up here.
    EXPECT_EQ(SpyDevice::last->calls, 0);
    // These work before Init.
    EXPECT_EQ(adm->RegisterAudioCallback(nullptr), 0);
    AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
    EXPECT_EQ(adm->ActiveAudioLayer(&layer), -1);  // the spy is a dummy: no layer to report
    EXPECT_EQ(layer, AudioDeviceModule::kDummyAudio);
}

TEST_F(AudioDeviceModuleTest, InitAndTerminateCallTheDeviceOnlyWhenTheStateChanges) {
    auto adm = make();
    // Terminating a module that was never initialised is a success with nothing to do, so the
    // device is not told.
    EXPECT_EQ(adm->Terminate(), 0);
    EXPECT_EQ(SpyDevice::last->calls, 0);

    SpyDevice::last->initStatus = webrtc::AudioDeviceGeneric::InitStatus::RECORDING_ERROR;
    EXPECT_EQ(adm->Init(), -1);
    EXPECT_TRUE(logs_.contains("Audio device initialization failed."));
    EXPECT_FALSE(adm->Initialized());
    SpyDevice::last->initStatus = webrtc::AudioDeviceGeneric::InitStatus::OK;
    // The failed Init must leave the module uninitialised, otherwise this retry would return early
    // and never reach the device.
    EXPECT_EQ(adm->Init(), 0);
    EXPECT_EQ(adm->Init(), 0);
    EXPECT_EQ(SpyDevice::last->calls, 2);  // the failed Init and the first successful one
    EXPECT_TRUE(adm->Initialized());
    EXPECT_EQ(adm->Terminate(), 0);
    EXPECT_FALSE(adm->Initialized());
}

TEST_F(AudioDeviceModuleTest, StartPlayoutStartsTheBufferFirstAndOnlyOnce) {
    auto adm = make();
    ASSERT_EQ(adm->Init(), 0);
    ASSERT_EQ(adm->InitPlayout(), 0);
    EXPECT_EQ(adm->InitPlayout(), 0);  // already initialised: the device is not asked again
    // One Init and one InitPlayout.
    EXPECT_EQ(SpyDevice::last->calls, 2);
    ASSERT_EQ(adm->StartPlayout(), 0);
    EXPECT_EQ(adm->StartPlayout(), 0);
    // The second StartPlayout succeeded without a device call, because the spy already reports
    // Playing() as true: Init, InitPlayout and one StartPlayout make three.
    EXPECT_EQ(SpyDevice::last->calls, 3);
    // The buffer's playout side runs: a transport cannot be registered now.
    EXPECT_EQ(adm->RegisterAudioCallback(nullptr), -1);
    EXPECT_EQ(adm->StopPlayout(), 0);
    // Registration works again, so StopPlayout stopped the buffer's side as well as the device.
    EXPECT_EQ(adm->RegisterAudioCallback(nullptr), 0);

    // A device that fails to start leaves the buffer's side started.
    SpyDevice::last->startPlayoutResult = -1;
    // The spy's playing flag is false after this failure, so the refusal that follows comes from
    // the buffer's state and not from the device's.
    EXPECT_EQ(adm->StartPlayout(), -1);
    EXPECT_EQ(adm->RegisterAudioCallback(nullptr), -1);
}

TEST_F(AudioDeviceModuleTest, StereoPlayoutIsRefusedOnceInitialisedAndKeepsTheBufferChannels) {
    auto adm = make();
    ASSERT_EQ(adm->Init(), 0);
    // The buffer is reached through the implementation class, so the test can compare its channel
    // count with what the device accepted.
    auto* impl = static_cast<AudioDeviceModuleImpl*>(adm.get());
    EXPECT_EQ(adm->SetStereoPlayout(false), 0);
    EXPECT_EQ(impl->GetAudioDeviceBuffer()->PlayoutChannels(), 1u);
    // First refusal: playout is not initialised yet, and the device itself says no.
    SpyDevice::last->stereoPlayoutResult = -1;
    EXPECT_EQ(adm->SetStereoPlayout(true), -1);
    EXPECT_TRUE(logs_.contains("stereo playout is not supported"));
    // Second refusal: the device would now accept, so the -1 after InitPlayout is the module's own
    // decision, which the different log line confirms.
    SpyDevice::last->stereoPlayoutResult = 0;
    ASSERT_EQ(adm->InitPlayout(), 0);
    EXPECT_EQ(adm->SetStereoPlayout(true), -1);
    EXPECT_TRUE(logs_.contains("unable to set stereo mode while playing side is initialized"));
    // Neither refused request may move the buffer from one channel to two, or it would disagree
    // with the device about the sample layout.
    EXPECT_EQ(impl->GetAudioDeviceBuffer()->PlayoutChannels(), 1u);
}

TEST_F(AudioDeviceModuleTest, DeviceNamesQueriesAndTheExtendedInterface) {
    auto adm = make();
    // Refused whether or not initialised.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(adm->RestartPlayoutInternally(), -1);
        EXPECT_EQ(adm->RestartRecordingInternally(), -1);
        EXPECT_EQ(adm->SetPlayoutSampleRate(48000), -1);
        EXPECT_EQ(adm->SetRecordingSampleRate(48000), -1);
        EXPECT_FALSE(adm->IsRestartPlayout());
        EXPECT_FALSE(adm->IsRestartRecording());
        // The first round runs before this call and the second after it. The second Init is a
        // success without effect, and the module is left initialised for the queries below.
        ASSERT_EQ(adm->Init(), 0);
    }
    char name[128] = {};
    // The null name has to be stopped in the module, since the spy copies into the pointer it is
    // given.
    EXPECT_EQ(adm->PlayoutDeviceName(0, nullptr, nullptr), -1);
    EXPECT_EQ(adm->PlayoutDeviceName(0, name, nullptr), 0);
    EXPECT_TRUE(logs_.contains("output: name = Speakers"));
    // No guid buffer was passed, so there is nothing to log for it, even though the name query
    // succeeded.
    EXPECT_FALSE(logs_.contains("output: guid = "));
    uint32_t volume = 0;
    EXPECT_EQ(adm->SpeakerVolume(&volume), 0);
    EXPECT_EQ(volume, 77u);
    EXPECT_EQ(adm->PlayoutDevices(), 3);
    EXPECT_EQ(adm->EnableBuiltInAEC(true), -1);
    EXPECT_TRUE(logs_.contains("EnableBuiltInAEC: Not supported on this platform"));
    EXPECT_EQ(adm->GetPlayoutUnderrunCount(), -1);
}

TEST_F(AudioDeviceModuleTest, LayersWithoutADeviceGiveNoModule) {
    // makeSpy would supply a device for any layer, so the hook has to go before the layer can
    // decide the outcome.
    AudioDeviceModuleImpl::SetPlatformDeviceFactoryForTest(nullptr);
    EXPECT_FALSE(AudioDeviceModule::Create(AudioDeviceModule::kWindowsCoreAudio2, factory_.get()));
    EXPECT_TRUE(logs_.contains(
        "Use the CreateWindowsCoreAudioAudioDeviceModule() factory method instead for this option."));
    // Both layers yield a null module but for different logged reasons: the one above points to
    // another factory method, this one reports the general creation failure.
    EXPECT_FALSE(AudioDeviceModule::Create(AudioDeviceModule::kAndroidJavaAudio, factory_.get()));
    EXPECT_TRUE(logs_.contains("Failed to create the platform specific ADM implementation."));
}

TEST_F(AudioDeviceModuleTest, DummyLayerInitialisesButCannotPlayOrRecord) {
    AudioDeviceModuleImpl::SetPlatformDeviceFactoryForTest(nullptr);
    auto adm = AudioDeviceModule::Create(AudioDeviceModule::kDummyAudio, factory_.get());
    ASSERT_TRUE(adm);
    EXPECT_TRUE(logs_.contains("Dummy Audio APIs will be utilized."));
    EXPECT_EQ(adm->Init(), 0);
    EXPECT_TRUE(adm->Initialized());
    EXPECT_EQ(adm->InitPlayout(), -1);
    EXPECT_EQ(adm->StartPlayout(), -1);
    EXPECT_EQ(adm->StartRecording(), -1);
    // Stopping a side that never started counts as success, unlike starting it, so cleanup code
    // can stop without asking first.
    EXPECT_EQ(adm->StopRecording(), 0);
}

TEST_F(AudioDeviceModuleTest, ReferencesAreCountedAndTheLastReleaseDestroys) {
    auto adm = make();
    // The count lives in the RefCountedObject wrapper around the implementation. This raw pointer
    // adds no reference of its own, so it does not disturb the count, and it must not be used once
    // adm is cleared.
    auto* counted = static_cast<rtc::RefCountedObject<AudioDeviceModuleImpl>*>(adm.get());
    EXPECT_TRUE(counted->HasOneRef());
    {
        rtc::scoped_refptr<AudioDeviceModule> second = adm;
        EXPECT_FALSE(counted->HasOneRef());
    }
    EXPECT_TRUE(counted->HasOneRef());
    // Drops the last reference. Destruction is observed through the log, because the object can no
    // longer be asked.
    adm = nullptr;
    EXPECT_TRUE(logs_.contains("~AudioDeviceModuleImpl"));
    EXPECT_TRUE(logs_.contains("AudioDeviceBuffer::~dtor"));
}

TEST(AudioParametersTest, TextForm) {
    struct Case {
        Corbalith::AudioParameters p;
        const char* text;
    };
    // Rows give the sample rate, channels, frames per buffer and frames per 10 ms. In the first, 2
    // channels of 2 bytes make 4 bytes per frame, 480 frames make 1920 bytes, and 480 / 48000 is
    // 10 ms. The second has a rate of 0, which must print size_in_ms=0 and not divide by it.
    const Case cases[] = {
        {{48000, 2, 480, 480},
         "AudioParameters: sample_rate=48000, channels=2, frames_per_buffer=480, frames_per_10ms_buffer=480, "
         "bytes_per_frame=4, bytes_per_buffer=1920, bytes_per_10ms_buffer=1920, size_in_ms=10"},
        {{0, 1, 441, 441},
         "AudioParameters: sample_rate=0, channels=1, frames_per_buffer=441, frames_per_10ms_buffer=441, "
         "bytes_per_frame=2, bytes_per_buffer=882, bytes_per_10ms_buffer=882, size_in_ms=0"},
        {{44100, 1, 441, 441},
         "AudioParameters: sample_rate=44100, channels=1, frames_per_buffer=441, frames_per_10ms_buffer=441, "
         "bytes_per_frame=2, bytes_per_buffer=882, bytes_per_10ms_buffer=882, size_in_ms=10"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.p.ToString(), c.text);
}

TEST(OXAudioDeviceModuleTest, OnlyThePlatformLayerMakesAFacade) {
    EXPECT_EQ(Corbalith::OXAudioDeviceModule::Create(Corbalith::OXAudioDeviceModule::kDummyAudio), nullptr);
    EXPECT_EQ(Corbalith::OXAudioDeviceModule::Create(Corbalith::OXAudioDeviceModule::kLinuxPulseAudio), nullptr);
    auto facade = Corbalith::OXAudioDeviceModule::Create();
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(facade->SetPlayoutSampleRate(48000), -1);
    EXPECT_EQ(facade->SetRecordingSampleRate(48000), -1);
    EXPECT_FALSE(facade->IsRestartPlayout());
    EXPECT_EQ(facade->RestartRecordingInternally(), -1);
    // Over a system without devices the module initialises and lists nothing.
    EXPECT_EQ(facade->Init(), 0);
    EXPECT_EQ(facade->PlayoutDevices(), 0);
    // With an empty list even index 0 is out of range.
    EXPECT_EQ(facade->SetPlayoutDevice(0), -1);
    EXPECT_EQ(facade->Terminate(), 0);
}

TEST(CreateAudioDeviceTest, PlatformLayerOnly) {
    auto factory = webrtc::CreateDefaultTaskQueueFactory();
    // Carries the queue factory as a raw pointer, so the factory is declared first and outlives
    // it.
    ADM_CREATE_OBJ obj;
    obj.taskQueueFactory = factory.get();
    EXPECT_TRUE(CreateAudioDevice(AudioDeviceModule::kPlatformDefaultAudio, obj));
    // Refused here although AudioDeviceModule::Create does build a module for the dummy layer.
    EXPECT_FALSE(CreateAudioDevice(AudioDeviceModule::kDummyAudio, obj));
}

}  // namespace

namespace {

// The device module's classes share names with the echo canceller's library;
// their mangled names carry the module's own inline namespace, so the two
// sets can be linked into one binary without being mixed up.
TEST(DeviceModuleNamespaceTest, SharedNamesLiveInTheModulesOwnNamespace) {
    // The list is kept by hand: a class that comes to share its name with the other library needs
    // a line here to be covered.
    const char* names[] = {
        typeid(webrtc::AudioDeviceBuffer).name(),   typeid(webrtc::AudioDeviceModule).name(),
        typeid(webrtc::AudioTransport).name(),      typeid(webrtc::AudioDeviceGeneric).name(),
        typeid(webrtc::TaskQueueBase).name(),       typeid(webrtc::QueuedTask).name(),
        typeid(webrtc::TaskQueueFactory).name(),    typeid(webrtc::Mutex).name(),
        typeid(rtc::TaskQueue).name(),              typeid(rtc::Event).name(),
        typeid(rtc::LogMessage).name(),             typeid(rtc::RefCountInterface).name(),
        typeid(rtc::PlatformThread).name(),
    };
    // With GCC and Clang, type_info::name() returns the mangled name, which includes inline
    // namespaces that ordinary source code never has to spell. The streamed name tells which type
    // failed.
    for (const char* n : names) EXPECT_NE(std::string(n).find("vrl_adm"), std::string::npos) << n;
}

}  // namespace
