// Kit commands of the service carried out by the call manager: codec modes
// and excluded encoders kept in the debug configuration and applied again
// at registration, volumes and the microphone restart through the device
// manager, the forced camera pixel format, and commands that change nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/support/LogCapture.h"

namespace {

using calltest::CallFixture;
using nlohmann::json;

// Answers a fixed selection and records what the commands set.
class Devices : public VRLDeviceManager {
public:
    // The two ids differ so that a recorded call shows which device it was aimed at.
    Devices() {
        mic.id = "11";
        speaker.id = "22";
    }
    VRLDeviceId getSelectedMicrophone() override { return mic; }
    std::vector<VRLDeviceId> getMicrophoneList() override { return {mic}; }
    VRLDeviceId getSelectedSpeaker() override { return speaker; }
    std::vector<VRLDeviceId> getSpeakerList() override { return {speaker}; }
    void selectMicrophoneDevice(const VRLDeviceId&) override {}
    void selectSpeakerDevice(const VRLDeviceId&) override {}
    // std::to_string prints six decimals, so 0.5 is recorded as "mic 11 0.500000". The expected
    // strings in the volume table depend on this form.
    void setMicrophoneVolume(const VRLDeviceId& d, float v) override { add("mic " + d.id + " " + std::to_string(v)); }
    void setSpeakerVolume(const VRLDeviceId& d, float v) override { add("speaker " + d.id + " " + std::to_string(v)); }
    // The selection that the restart command is expected to use. The two other select methods
    // record nothing, so a restart through them would fail the test.
    bool selectMicrophone(const VRLDeviceId& d) override {
        add("select " + d.id);
        return true;
    }
    std::vector<std::string> calls;

private:
    void add(std::string c) { calls.push_back(std::move(c)); }
    VRLDeviceId mic, speaker;
};

class KitCommandTest : public ::testing::Test {
protected:
    // The folder is set before the reset, so that the configuration starts afresh from this
    // fixture's directory and not with what an earlier test left in the process.
    void SetUp() override {
        vrl::DataDirectory::set(f.dir.path());
        OXDebugConfig::resetForTesting();
        f.audio->devices = devices;
    }
    // The configuration and the folder are process-wide and outlive the fixture. gtest runs this
    // after a failed assertion too.
    void TearDown() override {
        OXDebugConfig::resetForTesting();
        vrl::DataDirectory::set("");
    }
    void command(int type, const json& info) { commandTo(f, type, info); }
    // The tests check results right after this returns, without waiting, so they rely on the
    // manager carrying out a command within the call.
    static void commandTo(CallFixture& to, int type, const json& info) {
        auto signal = std::make_shared<VRLCustomSignal>();
        signal->type = type;
        signal->from = -1;
        signal->info = std::make_shared<json>(info);
        to.manager->handleSDKCustomSignal(signal);
    }
    // A file that does not exist reads as an empty string, because the stream's iterator is at its
    // end from the start.
    std::string fileText() {
        std::ifstream in(f.dir.file(OXDebugConfig::kFileName));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Nothing saved yet counts as an empty object, so tests can ask for a key at any time. Text
    // that is not JSON throws and fails the test.
    json stored() {
        const std::string t = fileText();
        return t.empty() ? json::object() : json::parse(t);
    }

    CallFixture f;
    std::shared_ptr<Devices> devices = std::make_shared<Devices>();
};

TEST_F(KitCommandTest, CodecModeKeptAndAppliedAgainAtRegistration) {
    vrltest::LogCapture log;
    const json software = {{"type", "all"}, {"software", true}, {"save", true}};
    command(103, software);
    EXPECT_EQ(f.video->encodeMode.load(), VIDEO_CODEC_MODE_SOFTWARE);
    EXPECT_EQ(f.video->decodeMode.load(), VIDEO_CODEC_MODE_SOFTWARE);
    EXPECT_TRUE(log.contains("set video codec mode success, codecType:all, software:1, saveConfig:1"));
    // The command's info is stored whole, "save" included, which is why a replay has to avoid
    // saving again.
    EXPECT_EQ(stored().at("setVideoMode"), software);

    // The next process: a fresh configuration and manager. The replay
    // applies the kept setting and does not write it again (a save would
    // rewrite the compact file indented).
    {
        // The inner block closes the stream, which flushes it, before the file is read back below.
        std::ofstream out(f.dir.file(OXDebugConfig::kFileName), std::ios::trunc);
        out << json{{"setVideoMode", software}}.dump();
    }
    const std::string compact = fileText();
    CallFixture next(true, 7302);
    // Its registration named its own folder: it is given this one.
    vrl::DataDirectory::set(f.dir.path());
    // Drops the settings held in memory, so the replay can only get the mode from the file.
    OXDebugConfig::resetForTesting();
    next.manager->initSDKCustomSignalConfig();
    EXPECT_EQ(next.video->encodeMode.load(), VIDEO_CODEC_MODE_SOFTWARE);
    EXPECT_EQ(next.video->decodeMode.load(), VIDEO_CODEC_MODE_SOFTWARE);
    EXPECT_EQ(fileText(), compact);

    // Recovery restores both modes whatever the type says and forgets the setting.
    command(103, {{"recover", true}, {"type", "encode"}});
    EXPECT_EQ(f.video->encodeMode.load(), VIDEO_CODEC_MODE_AUTO);
    EXPECT_EQ(f.video->decodeMode.load(), VIDEO_CODEC_MODE_AUTO);
    EXPECT_FALSE(stored().contains("setVideoMode"));
}

TEST_F(KitCommandTest, CodecModeWithAnUnknownTypeChangesNothing) {
    struct Case {
        json info;
        const char* line;
    };
    // The type is matched with its case, so "Encode" is refused. A missing type, a type that is
    // not text and an info that is not an object all read as an empty type, and a missing flag
    // reads as false.
    const Case cases[] = {
        {{{"type", "Encode"}, {"software", true}}, "set video codec mode failed, codecType:Encode, software:1, saveConfig:0"},
        {{{"software", true}, {"save", true}}, "set video codec mode failed, codecType:, software:1, saveConfig:1"},
        {{{"type", 3}}, "set video codec mode failed, codecType:, software:0, saveConfig:0"},
        {json::array({"all"}), "set video codec mode failed, codecType:, software:0, saveConfig:0"},
    };
    for (const auto& c : cases) {
        // A new capture for each case: the last two expect the same line, and a shared one would
        // let the first satisfy the second.
        vrltest::LogCapture log;
        command(103, c.info);
        EXPECT_TRUE(log.contains(c.line)) << c.info.dump();
        EXPECT_EQ(f.video->encodeMode.load(), VIDEO_CODEC_MODE_AUTO) << c.info.dump();
        EXPECT_FALSE(stored().contains("setVideoMode")) << c.info.dump();
    }
}

TEST_F(KitCommandTest, ExcludedEncoders) {
    // The 7 is skipped without rejecting the names around it.
    command(104, {{"codec_names", {"x264", 7, "x265"}}, {"save", true}});
    EXPECT_EQ(f.video->excludedEncoders(), (std::vector<std::string>{"x264", "x265"})) << "a name must be a text";
    // A second kept list replaces the first instead of merging with it.
    const json second = {{"codec_names", {"nv"}}, {"save", true}};
    command(104, second);
    EXPECT_EQ(stored().at("excludeEncoder"), second);

    // With clear set, the names in the same command are ignored. Only the list in use is emptied;
    // the stored one goes with recover.
    command(104, {{"clear", true}, {"codec_names", {"late"}}});
    EXPECT_TRUE(f.video->excludedEncoders().empty()) << "clear adds nothing";
    EXPECT_TRUE(stored().contains("excludeEncoder")) << "clear keeps the stored list";

    command(104, {{"recover", true}});
    EXPECT_FALSE(stored().contains("excludeEncoder"));

    // A list too long to keep still applies now.
    vrltest::LogCapture log;
    json names = json::array();
    // 400 names of 14 to 16 characters make about 7,500 characters of JSON, more than is kept
    // under one key.
    for (int i = 0; i < 400; ++i) names.push_back("encoder-name-" + std::to_string(i));
    command(104, {{"codec_names", names}, {"save", true}});
    // The list was emptied above, so these 400 all come from this command.
    EXPECT_EQ(f.video->excludedEncoders().size(), 400u);
    EXPECT_FALSE(stored().contains("excludeEncoder"));
    EXPECT_TRUE(log.contains("applied but not kept under excludeEncoder"));
}

TEST_F(KitCommandTest, VolumesAndMicrophoneRestartThroughTheDeviceManager) {
    struct Case {
        int type;
        json info;
        const char* call;  // what the device manager was asked, or nothing
    };
    // Both ends of the range 0 to 1 are valid, and an integer 1 is as good as 1.0. Values outside
    // it are ignored, not clamped: 1.5 makes no call at all. Text is never converted, and restart
    // acts only on a real true.
    const Case cases[] = {
        {101, {{"volume", 1.5}}, nullptr},
        {101, {{"volume", -0.1}}, nullptr},
        {101, {{"volume", "0.5"}}, nullptr},
        {101, {{"level", 0.5}}, nullptr},
        {101, json::array({0.5}), nullptr},
        {101, {{"volume", 0.0}}, "mic 11 0.000000"},
        {102, {{"volume", 1}}, "speaker 22 1.000000"},
        {105, {{"restart", false}}, nullptr},
        {105, {{"restart", "yes"}}, nullptr},
        {105, {{"restart", true}}, "select 11"},
    };
    for (const auto& c : cases) {
        devices->calls.clear();
        command(c.type, c.info);
        if (c.call) {
            // Compares the whole list, so a second call for the same command would fail as well.
            EXPECT_EQ(devices->calls, (std::vector<std::string>{c.call})) << c.type << " " << c.info.dump();
        } else {
            EXPECT_TRUE(devices->calls.empty()) << c.type << " " << c.info.dump();
        }
    }
    // Without a device manager the commands do nothing.
    auto gone = std::move(devices);
    gone->calls.clear();
    f.audio->devices.reset();
    command(101, {{"volume", 0.5}});
    command(105, {{"restart", true}});
    EXPECT_TRUE(gone->calls.empty());
}

TEST_F(KitCommandTest, CameraPixelFormatOnlyFromItsList) {
    auto& facts = VRLDeviceInfo::sharedInst();
    // The device facts are shared by the whole process, so the old format is put back at the end.
    // The checks between are EXPECT, because a failing ASSERT would return before that.
    const OXPixelFormat before = facts.forceCameraPixFormat();
    command(100, {{"format", 2}});
    EXPECT_EQ(facts.forceCameraPixFormat(), before);
    // The same number as the accepted one, but as text: the value's type is checked as well as the
    // list.
    command(100, {{"format", "1800"}});
    EXPECT_EQ(facts.forceCameraPixFormat(), before);
    command(100, {{"format", 1800}});
    EXPECT_EQ(static_cast<int>(facts.forceCameraPixFormat()), 1800);
    facts.setForceCameraPixFormat(before);
}

TEST_F(KitCommandTest, UnknownCommandsAndEmptyInfo) {
    vrltest::LogCapture log;
    // Built by hand because command() always sets an info. Type 103 is a known command, so it is
    // the info that decides here, not the type.
    auto empty = std::make_shared<VRLCustomSignal>();
    empty->type = 103;
    empty->from = -1;
    f.manager->handleSDKCustomSignal(empty);
    EXPECT_FALSE(log.contains("receive sdk custom signal")) << "an empty info is ignored without a line";

    command(106, {{"any", "thing\nW forged"}});
    // JSON writes the line break as a backslash and n, and the logged text doubles that backslash.
    // The value therefore stays on one line and cannot pass for a log line of its own.
    EXPECT_TRUE(log.contains(R"(receive sdk custom signal:{"any":"thing\\nW forged"})"));
    EXPECT_EQ(f.video->encodeMode.load(), VIDEO_CODEC_MODE_AUTO);
    EXPECT_TRUE(devices->calls.empty());
}

}  // namespace
