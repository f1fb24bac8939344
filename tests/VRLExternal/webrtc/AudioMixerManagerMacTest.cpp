// Volume and mute over the scriptable hardware layer.

#include <unistd.h>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_mixer_manager_mac.h"
#include "tests/support/FakeAudioHal.h"
#include "tests/support/LogCapture.h"

namespace {

using vrl::hal::kScopeInput;
using vrl::hal::kScopeOutput;
using vrltest::FakeAudioHal;

// Runs the mixer manager against a scripted hardware layer. A test describes a device in a
// DeviceSetup, adds it, opens a side with the returned id, and then checks return codes, the
// control values held by the layer, or the logged text. The setup is passed by value, so editing
// it afterwards affects just the devices added later.
class AudioMixerManagerMacTest : public ::testing::Test {
protected:
    vrl::hal::ObjectID add(FakeAudioHal::DeviceSetup setup) { return hal_->addDevice(setup); }
    // The remaining fields keep their defaults, which the tests rely on: a master control is
    // present and channel volumes start at 0.5.
    static FakeAudioHal::DeviceSetup stereo() {
        FakeAudioHal::DeviceSetup s;
        s.inputChannels = 2;
        s.outputChannels = 2;
        return s;
    }

    vrltest::LogCapture logs_;
    std::shared_ptr<FakeAudioHal> hal_ = std::make_shared<FakeAudioHal>();
    // Must stay below hal_: members are initialised in declaration order, and the mixer takes the
    // layer in its constructor.
    webrtc::AudioMixerManagerMac mixer_{hal_};
};

TEST_F(AudioMixerManagerMacTest, EveryControlNeedsAnOpenSide) {
    uint32_t v = 0;
    bool b = false;
    EXPECT_EQ(mixer_.SetSpeakerVolume(10), -1);
    EXPECT_EQ(mixer_.SpeakerVolume(v), -1);
    EXPECT_EQ(mixer_.MicrophoneMute(b), -1);
    EXPECT_EQ(mixer_.StereoPlayoutIsAvailable(b), -1);
    EXPECT_EQ(mixer_.MaxMicrophoneVolume(v), -1);
    // One message for each of the five calls above, which cover both sides as well as volume,
    // mute, stereo and range queries.
    EXPECT_EQ(logs_.count("device ID has not been set"), 5u);
}

TEST_F(AudioMixerManagerMacTest, HogModeOfAnotherProcessFailsTheOpenButKeepsTheId) {
    auto setup = stereo();
    // A process id that is certain to differ from our own is enough; no such process has to exist.
    setup.hogPid = getpid() + 1;
    const auto id = add(setup);
    EXPECT_EQ(mixer_.OpenSpeaker(id), -1);
    EXPECT_TRUE(logs_.contains(") has hogged the output device"));
    // The id is stored although the open returned -1, so a failed open still has to be closed
    // before the side counts as uninitialised.
    EXPECT_TRUE(mixer_.SpeakerIsInitialized());
    mixer_.CloseSpeaker();
    EXPECT_FALSE(mixer_.SpeakerIsInitialized());

    // Our own hold and no hold both open.
    setup.hogPid = getpid();
    EXPECT_EQ(mixer_.OpenSpeaker(add(setup)), 0);
    // -1 means that no process holds the device.
    setup.hogPid = -1;
    EXPECT_EQ(mixer_.OpenMicrophone(add(setup)), 0);
}

TEST_F(AudioMixerManagerMacTest, OnlyTheMicrophoneNeedsTheHogProperty) {
    auto setup = stereo();
    setup.hasHogMode = false;
    const auto id = add(setup);
    EXPECT_EQ(mixer_.OpenSpeaker(id), 0);
    // The same device opened for output a moment ago; on the input side the failed hog query is an
    // error instead of being tolerated.
    EXPECT_EQ(mixer_.OpenMicrophone(id), -1);
    // The text ends with the status as four characters; who? is Core Audio's code for an unknown
    // property.
    EXPECT_TRUE(logs_.contains("Error in AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, "
                               "&size, &hogPid): who?"));
}

TEST_F(AudioMixerManagerMacTest, MasterControlIsWrittenAloneAndScaledToTheByteRange) {
    const auto id = add(stereo());
    ASSERT_EQ(mixer_.OpenSpeaker(id), 0);
    ASSERT_EQ(mixer_.SetSpeakerVolume(255), 0);
    // Element 0 is the master control and channels count from 1. The byte value is divided by 255,
    // so 255 gives 1.0.
    EXPECT_FLOAT_EQ(hal_->volume(id, kScopeOutput, 0), 1.0f);
    EXPECT_FLOAT_EQ(hal_->volume(id, kScopeOutput, 1), 0.5f);  // channels untouched
    // Set behind the mixer's back, so the read below shows that it asks the device and does not
    // repeat the 255 written before.
    hal_->setVolume(id, kScopeOutput, 0, 0.5f);
    uint32_t v = 0;
    ASSERT_EQ(mixer_.SpeakerVolume(v), 0);
    // 0.5 * 255 is 127.5; adding 0.5 before truncation gives 128.
    EXPECT_EQ(v, 128u);
    ASSERT_EQ(mixer_.SetSpeakerMute(true), 0);
    EXPECT_EQ(hal_->mute(id, kScopeOutput, 0), 1u);
    bool muted = false;
    ASSERT_EQ(mixer_.SpeakerMute(muted), 0);
    EXPECT_TRUE(muted);
}

TEST_F(AudioMixerManagerMacTest, PerChannelControlsAverageAndSkipWhatIsMissing) {
    auto setup = stereo();
    setup.masterControls = false;
    // Without a master control the mixer has to go through the channels one by one. Entry 0 of
    // channelControls describes channel 1.
    setup.channelControls = {true, true};
    const auto id = add(setup);
    ASSERT_EQ(mixer_.OpenSpeaker(id), 0);
    hal_->setVolume(id, kScopeOutput, 1, 0.2f);
    hal_->setVolume(id, kScopeOutput, 2, 0.4f);
    uint32_t v = 0;
    ASSERT_EQ(mixer_.SpeakerVolume(v), 0);
    EXPECT_EQ(v, 77u);  // 0.6 * 255 / 2 + 0.5, truncated
    ASSERT_EQ(mixer_.SetSpeakerVolume(51), 0);
    // 51 / 255 is 0.2, and both channels get the same value, so the earlier difference between
    // left and right is lost.
    EXPECT_FLOAT_EQ(hal_->volume(id, kScopeOutput, 1), 0.2f);
    EXPECT_FLOAT_EQ(hal_->volume(id, kScopeOutput, 2), 0.2f);
    bool available = false;
    EXPECT_EQ(mixer_.SpeakerVolumeIsAvailable(available), 0);
    EXPECT_TRUE(available);

    // One channel without a control: writes skip it, availability says no.
    setup.channelControls = {false, true};
    const auto partial = add(setup);
    ASSERT_EQ(mixer_.OpenSpeaker(partial), 0);
    // Success needs just one channel that could be written, here channel 2.
    EXPECT_EQ(mixer_.SetSpeakerVolume(255), 0);
    EXPECT_FLOAT_EQ(hal_->volume(partial, kScopeOutput, 2), 1.0f);
    // Stricter than the write: a single channel without a control makes the answer no. The flag
    // was true from the device before, so the call must overwrite it even when it returns -1.
    EXPECT_EQ(mixer_.SpeakerVolumeIsAvailable(available), -1);
    EXPECT_FALSE(available);
    EXPECT_TRUE(logs_.contains("Volume cannot be set for output channel 1, err="));

    // No control anywhere: reading fails with a warning.
    setup.channelControls = {false, false};
    ASSERT_EQ(mixer_.OpenMicrophone(add(setup)), 0);
    // The average is taken over the channels that could be read; with none there is nothing to
    // divide by, hence the failure.
    EXPECT_EQ(mixer_.MicrophoneVolume(v), -1);
    EXPECT_TRUE(logs_.contains("Unable to get a level on any channel"));
    bool muted = false;
    EXPECT_EQ(mixer_.MicrophoneMute(muted), -1);
    EXPECT_TRUE(logs_.contains("Unable to get mute for any channel"));
}

TEST_F(AudioMixerManagerMacTest, StereoAvailabilityFollowsTheChannelCount) {
    struct Case {
        uint32_t channels;
        bool stereo;
    };
    // Stereo means exactly two channels, so six do not count. Each round opens new devices without
    // closing the old ones, and the answers must follow the latest open.
    for (const Case& c : {Case{1, false}, Case{2, true}, Case{6, false}}) {
        FakeAudioHal::DeviceSetup setup;
        setup.outputChannels = c.channels;
        setup.inputChannels = c.channels;
        const auto id = add(setup);
        ASSERT_EQ(mixer_.OpenSpeaker(id), 0);
        ASSERT_EQ(mixer_.OpenMicrophone(id), 0);
        // Preset to the opposite of the expected answer, as are maxV and minV below, so a call
        // that returns 0 without writing its output is caught.
        bool play = !c.stereo, rec = !c.stereo;
        EXPECT_EQ(mixer_.StereoPlayoutIsAvailable(play), 0);
        EXPECT_EQ(mixer_.StereoRecordingIsAvailable(rec), 0);
        EXPECT_EQ(play, c.stereo) << c.channels;
        EXPECT_EQ(rec, c.stereo) << c.channels;
        uint32_t maxV = 0, minV = 1;
        EXPECT_EQ(mixer_.MaxSpeakerVolume(maxV), 0);
        EXPECT_EQ(mixer_.MinMicrophoneVolume(minV), 0);
        EXPECT_EQ(maxV, 255u);
        EXPECT_EQ(minV, 0u);
    }
}

TEST_F(AudioMixerManagerMacTest, FailedWritesAndReadsReportTheCall) {
    const auto id = add(stereo());
    ASSERT_EQ(mixer_.OpenSpeaker(id), 0);
    // Injected after the open, so that the open succeeds. It hits reads and writes of the volume
    // alike, and the logged call name tells the two apart.
    hal_->failProperty(vrl::hal::kPropertyVolumeScalar, vrl::hal::kUnspecifiedError);
    EXPECT_EQ(mixer_.SetSpeakerVolume(10), -1);
    EXPECT_TRUE(logs_.contains(
        "Error in AudioObjectSetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, size, &vol): what"));
    uint32_t v = 0;
    EXPECT_EQ(mixer_.SpeakerVolume(v), -1);
    EXPECT_TRUE(logs_.contains(
        "Error in AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &vol): what"));
}

}  // namespace
