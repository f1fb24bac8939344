// Microphone and speaker lists and their selection over a scripted server.

#include <gtest/gtest.h>

#include "VRLKit/DeviceUtil/NativeAudioDeviceManager.h"
#include "VRLKit/DeviceUtil/OXDeviceConfig.h"
#include "tests/VRLKit/DeviceUtil/FakePulseAudio.h"
#include "tests/support/TestDataDir.h"

namespace {

using vrltest::FakePulseAudio;

// Puts a scripted server in place as the shared port before a test makes its managers. Tests go on
// changing fake_ afterwards, and the managers see the change because they talk to the same object.
// The default sink is index 0 and the default source index 5.
class AudioManagers : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = std::make_shared<FakePulseAudio>();
        fake_->sinks = {FakePulseAudio::device(0, "base", "Null Output"),
                        FakePulseAudio::device(4, "usb", "USB Speaker   ")};
        fake_->sources = {FakePulseAudio::device(0, "base.monitor", "Monitor of Null Output", true),
                          FakePulseAudio::device(2, "mic_a", "Desk Mic"),
                          FakePulseAudio::device(5, "mic_b", "Headset Mic")};
        fake_->defaultSink = "base";
        fake_->defaultSource = "mic_b";
        PulseAudioPort::installSharedForTesting(fake_);
    }
    // Takes the fake out again so that it does not stay the shared port after the test.
    void TearDown() override { PulseAudioPort::installSharedForTesting(nullptr); }
    std::string dataDir() const { return dir_.path().substr(0, dir_.path().size() - 1); }
    // Reads the file through a new config object each time, so the checks see what was really
    // saved and not what a manager holds in memory.
    std::string field(size_t at) { return OXDeviceConfig::fieldOf(OXDeviceConfig(dataDir()).read_dev_set(), at); }

    vrltest::TestDataDir dir_;
    std::shared_ptr<FakePulseAudio> fake_;
};

TEST_F(AudioManagers, ListsHoldTheFollowDefaultEntryFirstAndNoMonitors) {
    NativeMicrophoneManager mics(dataDir());
    mics.updateDeviceInfoList(true);
    const auto list = mics.getDeviceInfoList();
    // Three sources less the monitor, plus the follow-default entry, make three.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->device.id, "vrlkit-99");
    EXPECT_EQ(list[0]->device.name, "default_mic_device");
    // The entry stands for no device of its own, so it carries -1 where a server index would be.
    EXPECT_EQ(list[0]->index, -1);
    EXPECT_EQ(list[1]->device.name, "Desk Mic");
    // The id is the server's index as text, which is what gets saved and later matched.
    EXPECT_EQ(list[1]->device.id, "2");
    EXPECT_FALSE(list[1]->device.isSystemDefault);
    EXPECT_EQ(list[2]->device.id, "5");
    EXPECT_TRUE(list[2]->device.isSystemDefault);

    NativeSpeakerManager speakers(dataDir());
    speakers.updateDeviceInfoList(true);
    const auto out = speakers.getDeviceInfoList();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2]->device.name, "USB Speaker");  // trailing spaces removed
    EXPECT_EQ(out[0]->device.name, "default_speaker_device");
}

TEST_F(AudioManagers, AFreshDirectoryFollowsTheDefaultAndSavesThatChoice) {
    NativeMicrophoneManager mics(dataDir());
    // Nothing was initialized or listed before this call, so asking for the selection has to load
    // it. With true the answer is the entry the user chose, here follow-default; with false it is
    // the real device to open.
    const auto api = mics.getSelectedDevice(true);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->device.id, "vrlkit-99");
    const auto concrete = mics.getSelectedDevice(false);
    ASSERT_TRUE(concrete);
    EXPECT_EQ(concrete->device.id, "5");
    EXPECT_EQ(field(OXDeviceConfig::kMicNameAt), "default_mic_device");
    EXPECT_EQ(field(OXDeviceConfig::kMicIdAt), "vrlkit-99");
    // Saving the microphone's choice leaves the speaker's fields alone.
    EXPECT_EQ(field(OXDeviceConfig::kSpeakerNameAt), "");
}

TEST_F(AudioManagers, ASavedDeviceIsFoundOrFallsBackToTheDefault) {
    // The last argument picks the pair to write: true for the microphone, false for the speaker.
    ASSERT_TRUE(OXDeviceConfig(dataDir()).write_dev_set("Desk Mic", "2", true));
    {
        NativeMicrophoneManager mics(dataDir());
        mics.initialize();
        EXPECT_FALSE(mics.useSystemDefaultNow());
        const auto e = mics.getSelectedDevice(true);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->device.id, "2");
    }
    // The saved device is gone: the file is rewritten with the follow-default
    // pair and later managers keep following.
    fake_->sources.erase(fake_->sources.begin() + 1);
    // A new manager has to resolve the saved pair afresh, and now finds no source with index 2.
    NativeMicrophoneManager mics(dataDir());
    const auto e = mics.getSelectedDevice(true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device.id, "vrlkit-99");
    EXPECT_TRUE(mics.useSystemDefaultNow());
    EXPECT_EQ(field(OXDeviceConfig::kMicIdAt), "vrlkit-99");
}

// Sound-server indexes restart with the server, so a saved index alone may
// name another device now: it counts only when the device listed under it
// bears the saved name (cut as the file's field cuts it). Other devices of
// that name do not matter, the index tells them apart: the resolution takes
// the saved one, while a view of the selection, found by name, shows the
// first of them.
TEST_F(AudioManagers, ASavedDeviceIsTakenOnlyWhenItsIndexAndNameAgree) {
    // One byte of the field is not available for the name. Both long names share their first kept
    // characters, so the file stores the same text for both and only the index tells them apart.
    const size_t kept = OXDeviceConfig::kFieldBytes - 1;
    const std::string longName = std::string(kept, 'a') + std::string(51, 'b');
    const std::string twinName = std::string(kept, 'a') + std::string(51, 'c');
    const std::vector<PulseDeviceInfo> twins = {FakePulseAudio::device(2, "usb_a", "USB Audio Device"),
                                                FakePulseAudio::device(3, "usb_b", "USB Audio Device")};
    const std::vector<PulseDeviceInfo> longTwins = {FakePulseAudio::device(2, "mic_l", longName),
                                                    FakePulseAudio::device(3, "mic_t", twinName)};
    struct Case {
        const char* what;
        std::string savedName, savedId;
        std::vector<PulseDeviceInfo> listed;  // beside the monitor and the default "Headset Mic" (5)
        // Kept apart from openedId because the two differ when twins share a name: with "USB Audio
        // Device" and 3 saved, the resolution gives 3, but the search by name meets index 2 first.
        // The long twins do not differ so, since their full listed names are still distinct.
        std::string resolvedId;               // the device the selection stands for
        std::string openedId, shownId;        // getSelectedDevice(false), getSelectedDevice(true)
        bool followsDefault;
        std::string fileId;  // the saved id afterwards
    };
    const std::vector<Case> cases = {
        {"same index and name", "Desk Mic", "2", {FakePulseAudio::device(2, "mic_a", "Desk Mic")}, "2", "2", "2",
         false, "2"},
        {"same index, another device's name", "Desk Mic", "2", {FakePulseAudio::device(2, "cam", "Webcam Mic")},
         "5", "5", "vrlkit-99", true, "vrlkit-99"},
        {"the name under another index", "Desk Mic", "2", {FakePulseAudio::device(7, "mic_a", "Desk Mic")}, "5",
         "5", "vrlkit-99", true, "vrlkit-99"},
        {"a name longer than the field", longName, "2", {FakePulseAudio::device(2, "mic_l", longName)}, "2", "2",
         "2", false, "2"},
        {"two of one name, the first saved", "USB Audio Device", "2", twins, "2", "2", "2", false, "2"},
        {"two of one name, the second saved", "USB Audio Device", "3", twins, "3", "2", "2", false, "3"},
        {"two of one name, neither saved", "USB Audio Device", "7", twins, "5", "5", "vrlkit-99", true,
         "vrlkit-99"},
        {"two names the field cannot tell apart, the first saved", longName, "2", longTwins, "2", "2", "2", false,
         "2"},
        {"two names the field cannot tell apart, the second saved", twinName, "3", longTwins, "3", "3", "3", false,
         "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt for each row so that no device of the row before remains. The default comes
        // ahead of the row's own devices.
        fake_->sources = {FakePulseAudio::device(0, "base.monitor", "Monitor of Null Output", true),
                          FakePulseAudio::device(5, "mic_b", "Headset Mic")};
        fake_->sources.insert(fake_->sources.end(), c.listed.begin(), c.listed.end());
        ASSERT_TRUE(OXDeviceConfig(dataDir()).write_dev_set(c.savedName, c.savedId, true));
        NativeMicrophoneManager mics(dataDir());
        // In the fallback rows the first pass has already rewritten the file, so the second starts
        // from the follow-default pair and must reach the same answers.
        for (int open = 1; open <= 2; ++open) {  // a later open decides alike
            SCOPED_TRACE(open);
            const auto opened = mics.getSelectedDevice(false);
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->device.id, c.openedId);
            const auto shown = mics.getSelectedDevice(true);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->device.id, c.shownId);
            EXPECT_EQ(mics.useSystemDefaultNow(), c.followsDefault);
            EXPECT_EQ(field(OXDeviceConfig::kMicIdAt), c.fileId);
        }
        OXDeviceConfig config(dataDir());
        bool followsDefault = false;
        // Runs after the managers, so in the fallback rows it reads the rewritten pair and
        // resolves to the default, 5. In the other rows the saved pair is still there.
        EXPECT_EQ(get_default_audio_endpoint_device(true, config, followsDefault).id, c.resolvedId);
    }
    // The speaker's pair is read and checked the same way.
    fake_->sinks = {FakePulseAudio::device(4, "other", "Built-in Speaker")};
    // The default is the very sink that now holds the saved index, so an id of 4 would prove
    // nothing. The name, the follow-default state and the rewritten file show that the saved pair
    // was refused.
    fake_->defaultSink = "other";
    ASSERT_TRUE(OXDeviceConfig(dataDir()).write_dev_set("USB Speaker", "4", false));
    NativeSpeakerManager speakers(dataDir());
    const auto e = speakers.getSelectedDevice(false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device.name, "Built-in Speaker");
    EXPECT_TRUE(speakers.useSystemDefaultNow());
    EXPECT_EQ(field(OXDeviceConfig::kSpeakerIdAt), "vrlkit-99");
}

TEST_F(AudioManagers, SelectingAnUnpluggedDeviceFollowsTheDefaultAndKeepsTheFile) {
    NativeSpeakerManager speakers(dataDir());
    // The comma expression initializes first and only then copies the list. The copy keeps its
    // entries alive, so list[2] can still be selected after the sink is gone.
    auto list = (speakers.initialize(), speakers.getDeviceInfoList());
    ASSERT_EQ(list.size(), 3u);
    // Entry 0 is follow-default and 1 is "base", so this is the USB speaker, index 4.
    speakers.selectDevice(list[2]);
    EXPECT_FALSE(speakers.useSystemDefaultNow());
    EXPECT_EQ(field(OXDeviceConfig::kSpeakerIdAt), "4");
    fake_->sinks.pop_back();
    speakers.selectDevice(list[2]);
    EXPECT_TRUE(speakers.useSystemDefaultNow());
    // Only the state in memory has changed. A saved device found missing when the selection is
    // loaded does rewrite the file; an explicit choice of a missing device does not.
    EXPECT_EQ(field(OXDeviceConfig::kSpeakerIdAt), "4");
}

TEST_F(AudioManagers, SelectingFollowDefaultWithAnEmptyListStoresThePair) {
    NativeSpeakerManager speakers(dataDir());
    speakers.initialize();
    // With the list emptied, the selection cannot depend on finding the follow-default entry
    // there.
    speakers.cleanDeviceInfoList();
    auto follow = std::make_shared<NativeSpeakerInfo>();
    // Only the id is set, so the name checked in the file below has to come from the manager.
    follow->device.id = "vrlkit-99";
    speakers.selectDevice(follow);
    EXPECT_TRUE(speakers.useSystemDefaultNow());
    EXPECT_EQ(field(OXDeviceConfig::kSpeakerNameAt), "default_speaker_device");
    EXPECT_EQ(field(OXDeviceConfig::kSpeakerIdAt), "vrlkit-99");
}

TEST_F(AudioManagers, TwoDevicesOfOneNameAreBothMarkedAndTheFirstIsChosen) {
    // Added last, so the list reads follow-default, 2, 5, 9. The default is marked by its
    // displayed name, which is why both 5 and 9 carry the mark though the server's default is
    // "mic_b" alone.
    fake_->sources.push_back(FakePulseAudio::device(9, "mic_c", "Headset Mic"));
    NativeMicrophoneManager mics(dataDir());
    const auto e = mics.getSelectedDevice(false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device.id, "5");
    const auto list = mics.getDeviceInfoList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[2]->device.isSystemDefault);
    EXPECT_TRUE(list[3]->device.isSystemDefault);
}

TEST_F(AudioManagers, NoServerGivesOnlyTheFollowDefaultEntryAndNoConcreteDevice) {
    fake_->serverUp = false;
    NativeMicrophoneManager mics(dataDir());
    EXPECT_EQ(mics.getSelectedDevice(true)->device.id, "vrlkit-99");
    // Callers that want a device to open must be ready for null when the server is down, even
    // though the follow-default entry is still offered.
    EXPECT_EQ(mics.getSelectedDevice(false), nullptr);
    EXPECT_EQ(mics.getDeviceInfoList().size(), 1u);
}

TEST_F(AudioManagers, VolumeAndMuteFollowTheRules) {
    struct Case {
        const char* what;
        bool mutedBefore;
        float volume;
        // Compared whole, so order and number matter. At 0.005 on a muted device only the mute
        // state is read, and no level is written. At 0.5 the unmute comes before the level. At 0.0
        // on an unmuted device the mute comes first and the level is still written.
        std::vector<std::string> calls;
        bool result;
    };
    const std::vector<Case> cases = {
        {"quiet on a muted device changes nothing", true, 0.005f, {"getMute in 5"}, true},
        {"a level unmutes, then sets", true, 0.5f, {"getMute in 5", "setMute in 5 0", "setVolume in 5 0.50"}, true},
        {"quiet mutes an unmuted device", false, 0.0f, {"getMute in 5", "setMute in 5 1", "setVolume in 5 0.00"}, true},
    };
    NativeMicrophoneManager mics(dataDir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row sets its own starting state, because the row before may have changed the mute.
        fake_->mutes[{true, 5}] = c.mutedBefore;
        // Drops whatever was logged earlier, so the comparison below sees this row's calls alone.
        // Finding the default source adds nothing, as the fake does not log lookups.
        fake_->takeCalls();
        VRLDeviceId d;
        d.id = "vrlkit-99";  // the default source, index 5
        EXPECT_EQ(mics.setVolume(d, c.volume), c.result);
        EXPECT_EQ(fake_->takeCalls(), c.calls);
    }
    fake_->mutes[{true, 5}] = true;
    VRLDeviceId d;
    d.id = "5";
    // A muted device reports 0.
    EXPECT_EQ(mics.getVolume(d), 0.0f);
    fake_->mutes[{true, 5}] = false;
    // Written straight into the table, so it takes effect without a setVolume call. With the mute
    // cleared, this level is what getVolume returns.
    fake_->volumes[{true, 5}] = 0.25f;
    EXPECT_FLOAT_EQ(mics.getVolume(d), 0.25f);
}

TEST_F(AudioManagers, HostileIdsAddressNoDevice) {
    NativeSpeakerManager speakers(dataDir());
    // None of these may reach a device: no text, no leading digit, a sign (even before the valid
    // 4), a number too large for 32 bits, and the largest 32-bit value, which PulseAudio keeps for
    // "no index".
    for (const char* id : {"", "abc", "-1", "+4", "99999999999999999999", "4294967295", "\xff\xfe", "$(reboot)"}) {
        SCOPED_TRACE(id);
        fake_->takeCalls();
        VRLDeviceId d;
        d.id = id;
        EXPECT_FALSE(speakers.setVolume(d, 0.5f));
        EXPECT_EQ(speakers.getVolume(d), 0.0f);
        // The refusal has to come before the mute state is read, since even a failed getMute would
        // leave a line in the log.
        EXPECT_TRUE(fake_->takeCalls().empty());
    }
    // The number is read up to its first non-digit, in the base its prefix names.
    for (const char* id : {"4", "4abc", "0x4", "04"}) {
        // 0x4 is read as hexadecimal, 04 as octal, and 4abc stops at the a, so all four mean sink
        // 4, the USB speaker.
        SCOPED_TRACE(id);
        fake_->takeCalls();
        VRLDeviceId d;
        d.id = id;
        EXPECT_TRUE(speakers.setVolume(d, 0.5f));
        // Only the last call is compared, because the mute state is read before the level is set.
        EXPECT_EQ(fake_->takeCalls().back(), "setVolume out 4 0.50");
    }
}

}  // namespace
