// The recorder an application makes over a kit's call manager: it records
// the screen of a private Xvfb with the audio of that call manager's engine,
// and setCallManager hands the next recording another call manager's engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/OXKit.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "VRLKit/Call/VRLCallManagerProtocol.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/OXKit/recording/RecordEvents.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXServer.h"

using kittest::KitTest;

namespace {

constexpr int kRecordedScreenW = 640;
constexpr int kRecordedScreenH = 360;
// The second kit's engine runs at a rate of its own, which names it in the
// recorded file's audio stream.
constexpr int kKitRate = 48000;
constexpr int kOtherKitRate = 16000;
// Generous: a busy machine is slow to start the capture and the encoder.
constexpr auto kRecorderWait = std::chrono::seconds(60);

std::string recordedAudioRate(const std::string& path) {
    return vrltest::runFfprobe(
        {"-select_streams", "a", "-show_entries", "stream=sample_rate", "-of", "csv=p=0", path});
}

}  // namespace

// Each recording runs until its file is open (the first key frame) and is
// stopped then: the file is whole, and its audio stream has the rate of the
// engine the recording started with. The second call manager, named while
// the first recording runs, gives the second recording its audio.
TEST_F(KitTest, ARecorderOverTheKitsCallManagerRecordsAndTheNextRecordingTakesANewOnesAudio) {
    vrltest::TestXServer x(kRecordedScreenW, kRecordedScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::TestDataDir otherDir;
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    OXKit other;
    other.registerWithOption(kittest::kAppId, kittest::kSecret, "", otherDir.path());
    const std::shared_ptr<VRLCallManagerProtocol> calls = kit.getCallManager();
    const std::shared_ptr<VRLCallManagerProtocol> otherCalls = other.getCallManager();
    ASSERT_EQ(calls->getAudioSampleRate(), kKitRate);
    otherCalls->setAudioSampleRate(kOtherKitRate);
    ASSERT_EQ(otherCalls->getAudioSampleRate(), kOtherKitRate);

    const auto recorder = RecorderManagerProtocol::init(calls);
    ASSERT_TRUE(recorder);
    const auto events = std::make_shared<recordtest::RecordEvents>();
    recorder->addDelegate(events);
    const std::string first = dir_.file("first.mkv");
    const std::string second = dir_.file("second.mkv");

    recorder->start(first, "");
    ASSERT_TRUE(recorder->isStarted());
    recorder->setCallManager(otherCalls);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return std::filesystem::exists(first); }, kRecorderWait));
    recorder->stop();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"state 1", "finished 3 " + first}));
    EXPECT_EQ(recordedAudioRate(first), std::to_string(kKitRate) + "\n");

    recorder->start(second, "");
    ASSERT_TRUE(recorder->isStarted());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return std::filesystem::exists(second); }, kRecorderWait));
    recorder->stop();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"state 1", "finished 3 " + second}));
    EXPECT_EQ(recordedAudioRate(second), std::to_string(kOtherKitRate) + "\n");
}
