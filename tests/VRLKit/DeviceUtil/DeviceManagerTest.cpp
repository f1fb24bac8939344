// The device manager's operations, one table row each: the input, what the
// scripted sound server, camera nodes and engines were asked, and the result.

#include <gtest/gtest.h>

#include <mutex>

#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/DeviceUtil/PermissionCheck.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/VRLKit/DeviceUtil/FakePulseAudio.h"
#include "tests/VRLKit/DeviceUtil/FakeV4l2Io.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

using vrltest::FakePulseAudio;

// Every call the engines and the device back-end receive, in order.
std::mutex gCallsMutex;
// Shared by all fakes so that one list shows the order across engines and device. It needs the
// mutex because device switches run on the main strand while the test reads on its own thread.
std::vector<std::string> gCalls;
void called(const std::string& what) {
    std::lock_guard<std::mutex> lock(gCallsMutex);
    gCalls.push_back(what);
}
// Swapping under the lock hands over the calls and empties the log in one step, so nothing
// recorded in between is lost or reported twice.
std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lock(gCallsMutex);
    std::vector<std::string> out;
    out.swap(gCalls);
    return out;
}

// The no-op back-end, with the slots the manager reaches recorded.
OXAudioDeviceCImpl* recordingTable() {
    // Static, because devices made from this table keep using it for as long as they live. It
    // starts as a copy of the no-op table, so a slot that is not replaced below does nothing and
    // leaves no trace in the log. The replacements capture nothing and therefore report through
    // the global log.
    static OXAudioDeviceCImpl table = [] {
        OXAudioDeviceCImpl t = *getNoopImpl();
        t.Create_2 = [](OXAudioDeviceC*, int32_t rate, bool isInput, const char* name) {
            called(std::string("device.Create ") + (isInput ? "in " : "out ") + std::to_string(rate) + " '" + name +
                   "'");
            return true;
        };
        t.Start = [](OXAudioDeviceC*, void*) { called("device.Start"); };
        t.ReStart = [](OXAudioDeviceC*, void*) { called("device.ReStart"); };
        return t;
    }();
    return &table;
}

// Stands in for both the audio engine and the graph a device pulls its sound through. The setters
// record the call and keep the value, so the getters answer as a real engine would and a test can
// see both.
struct FakeAudioEngine : VRLDeviceAudioEngine, VRLAudioGraphDelegate {
    // The answer PrepareAudioSession gives. When it is false the manager has to open the speaker
    // itself.
    bool prepared = true;
    std::shared_ptr<OXAudioDevice> device;
    // Weak, so that the engine does not keep the manager alive. The microphone port test expects
    // the manager to die while this engine still exists.
    std::weak_ptr<VRLDeviceManager> manager;
    bool speakerMuted = false, muted = false;
    std::shared_ptr<VRLAudioDeviceVolumeDelegate> level;

    bool PrepareAudioSession() override {
        called("audio.PrepareAudioSession");
        return prepared;
    }
    std::shared_ptr<OXAudioDevice> getAudioDevice() override { return device; }
    // The rate shows up again in the log as "device.Create out 48000" when the manager opens the
    // speaker.
    int getAudioSampleRate() override { return 48000; }
    std::shared_ptr<VRLDeviceManager> deviceManager() override { return manager.lock(); }
    void setSpeakerMute(bool m) override {
        called(std::string("audio.setSpeakerMute ") + (m ? "1" : "0"));
        speakerMuted = m;
    }
    bool getisSpeakerMuted() override { return speakerMuted; }
    void setMute(bool m) override {
        called(std::string("audio.setMute ") + (m ? "1" : "0"));
        muted = m;
    }
    bool getisMuted() override { return muted; }
    void setLevelDelegate(std::shared_ptr<VRLAudioDeviceVolumeDelegate> l) override {
        called(l ? "audio.setLevelDelegate meter" : "audio.setLevelDelegate none");
        level = l;
    }
    void captureGainLevelChanged() override { called("audio.captureGainLevelChanged"); }
    std::shared_ptr<VRLAudioGraphDelegate> asGraphDelegate() override { return graph.lock(); }
    // Points to this same object and is filled in by make. It lets asGraphDelegate return a shared
    // pointer to the graph side without owning itself.
    std::weak_ptr<VRLAudioGraphDelegate> graph;
    void onNewAudioRecordingData(OXAudioBuffer&) override {}
    uint64_t onRequestAudioPlaybackData(OXAudioBuffer&, OXAudioBuffer*) override { return 0; }
    void onAudioDeviceRestart() override {}
};

struct FakeVideoEngine : VRLDeviceVideoEngine {
    bool previewOk = true;
    bool cameraOn = false;
    bool StartPreview() override {
        // The call is recorded before the answer is given, so a failed preview still appears in
        // the expected calls.
        called("video.StartPreview");
        return previewOk;
    }
    bool setCameraId(const VRLDeviceId& c) override {
        called("video.setCameraId " + c.id);
        return true;
    }
    bool setCameraOn(bool on) override {
        called(std::string("video.setCameraOn ") + (on ? "1" : "0"));
        // Remembered so that getCameraOn of the manager can be checked after a switch.
        cameraOn = on;
        return true;
    }
    bool isCameraOn() override { return cameraOn; }
};

// Either engine pointer may be null, which is how the case of a call manager without engines is
// played.
struct FakeCallManager : VRLDeviceCallManager {
    std::shared_ptr<FakeAudioEngine> audio;
    std::shared_ptr<FakeVideoEngine> video;
    std::shared_ptr<VRLDeviceAudioEngine> deviceAudioEngine() override { return audio; }
    std::shared_ptr<VRLDeviceVideoEngine> deviceVideoEngine() override { return video; }
    void routeEnginesToCallManager() override { called("call.routeEngines"); }
};

// Does nothing with the level. The tests only need a pointer that is not null, which the fake
// engine logs as "meter" and not "none".
struct Meter : VRLAudioDeviceVolumeDelegate {
    void onVolumeLevel(int32_t) override {}
};

// How much stands behind the manager. The first four go from everything present, to no call
// manager, to a call manager with null engines, to engines without an audio device. The last two
// have all parts, but one engine call reports failure.
enum class Wiring { full, noCallManager, noEngines, noDevice, previewFails, notPrepared };

// One operation with everything it may cause. Both call lists are compared exactly, so an empty
// list means that this layer must not be touched at all.
struct Row {
    const char* operation;
    Wiring setup;
    std::function<std::string(VRLDeviceManagerImpl&)> run;  // returns the result as text
    std::vector<std::string> engineCalls;
    std::vector<std::string> serverCalls;
    std::string result;
};

VRLDeviceId idOf(const std::string& id, const std::string& name = "") {
    VRLDeviceId d;
    d.id = id;
    d.name = d.deviceName = name;
    return d;
}

std::string b(bool v) { return v ? "true" : "false"; }

class DeviceManager : public ::testing::Test {
protected:
    // One sound server for the whole process: the audio event monitor is
    // made once, by the first test that needs it, and listens to the port
    // installed then. A server made per test would leave the monitor on the
    // first test's one, so events raised by a later test reached no observer.
    static void SetUpTestSuite() {
        VRLDispatch::sharedInst().init(2);
        // Made on first use and kept in a static for the rest of the process. Later tests reset
        // its contents and do not replace the object.
        if (!suitePulse()) suitePulse() = std::make_shared<FakePulseAudio>();
    }
    static std::shared_ptr<FakePulseAudio>& suitePulse() {
        static std::shared_ptr<FakePulseAudio> pulse;
        return pulse;
    }
    void SetUp() override {
        pulse_ = suitePulse();
        // The server is shared, so devices, volumes and calls left by the previous test have to be
        // cleared before the new state is set up.
        pulse_->reset();
        // The numbers are the ids the tests use: "4" is the USB sink and "2" the desk microphone.
        // The third argument is the display name, and the flag on source 0 marks it as a monitor
        // of an output, which the microphone list leaves out.
        pulse_->sinks = {FakePulseAudio::device(0, "base", "Null Output"), FakePulseAudio::device(4, "usb", "USB")};
        pulse_->sources = {FakePulseAudio::device(0, "base.monitor", "Monitor", true),
                           FakePulseAudio::device(2, "mic", "Desk Mic")};
        pulse_->defaultSink = "base";
        pulse_->defaultSource = "mic";
        // Both fakes are installed before make builds a manager, so its first look at devices
        // already finds them.
        PulseAudioPort::installSharedForTesting(pulse_);
        v4l2_ = std::make_shared<vrltest::FakeV4l2Io>();
        vrltest::FakeV4l2Node cam;
        cam.path = "/dev/video0";
        cam.card = "Cam";
        cam.stableId = "cam-1";
        cam.formats[V4L2_PIX_FMT_YUYV] = {{640, 480, {{1, 30}}}};
        v4l2_->nodes = {cam};
        V4l2Io::installSharedForTesting(v4l2_);
        // Drops whatever an earlier test still recorded.
        takeCalls();
    }
    void TearDown() override {
        // A selection switches the device on the shared main strand; that
        // work finishes here, not during the next test or the process's exit.
        vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ());
        PulseAudioPort::installSharedForTesting(nullptr);
        V4l2Io::installSharedForTesting(nullptr);
    }

    // Builds a manager with the chosen parts behind it. For noCallManager it returns early and
    // leaves cm null, so callers must expect that. Otherwise cm keeps the engines reachable for
    // the test.
    std::shared_ptr<VRLDeviceManagerImpl> make(Wiring setup, std::shared_ptr<FakeCallManager>& cm) {
        auto m = VRLDeviceManagerImpl::create(dir_.path().substr(0, dir_.path().size() - 1));
        if (setup == Wiring::noCallManager) return m;
        cm = std::make_shared<FakeCallManager>();
        if (setup != Wiring::noEngines) {
            cm->audio = std::make_shared<FakeAudioEngine>();
            cm->video = std::make_shared<FakeVideoEngine>();
            cm->audio->manager = m;
            // The engine cannot make a shared pointer to itself in its constructor, so the link is
            // set here once it is owned.
            cm->audio->graph = cm->audio;
            cm->video->previewOk = setup != Wiring::previewFails;
            cm->audio->prepared = setup != Wiring::notPrepared;
            if (setup != Wiring::noDevice) {
                cm->audio->device = OXAudioDevice::init(recordingTable());
                // Opens the output side under the manager. This is itself recorded as a
                // device.Create, which is why the table test empties the log after calling make.
                cm->audio->device->Create(false, "", 48000, m);
            }
        }
        // Done last, so the manager never sees a call manager whose engines are only half set up.
        m->setCallManager(cm);
        return m;
    }

    // The engine holds its device and the device may hold the engine as its
    // graph (as in the kit, where stopping ends that cycle): end it here.
    static void unhook(const std::shared_ptr<FakeCallManager>& cm) {
        // Each link is checked because several wirings leave one of them null.
        if (cm && cm->audio && cm->audio->device) cm->audio->device->setDelegate(nullptr);
    }

    vrltest::TestDataDir dir_;
    std::shared_ptr<FakePulseAudio> pulse_;
    std::shared_ptr<vrltest::FakeV4l2Io> v4l2_;
};

TEST_F(DeviceManager, EachOperationAsksTheRightLayer) {
    auto meter = std::make_shared<Meter>();
    const std::vector<Row> rows = {
        {"selectCamera",
         Wiring::full,
         [](auto& m) { return b(m.selectCamera(idOf("cam-1"))); },
         {"video.StartPreview", "video.setCameraId cam-1"},
         {},
         "true"},
        {"selectCamera, no call manager: saved, false",
         Wiring::noCallManager,
         [](auto& m) {
             // The operation runs in a statement of its own. The operands of + have no fixed
             // order, so in a single expression the selection could be read before it was made.
             // Unlike a speaker, a camera is saved even though the call returns false.
             const auto r = b(m.selectCamera(idOf("cam-1")));
             return r + " " + m.getSelectedCamera().id;
         },
         {},
         {},
         "false cam-1"},
        {"selectCamera, preview fails",
         Wiring::previewFails,
         [](auto& m) { return b(m.selectCamera(idOf("cam-1"))); },
         {"video.StartPreview"},
         {},
         "false"},
        {"selectCamera, no engine",
         Wiring::noEngines,
         [](auto& m) { return b(m.selectCamera(idOf("cam-1"))); },
         {},
         {},
         "false"},
        {"selectDefaultCamera",
         Wiring::full,
         [](auto& m) {
             // Fills the camera list first, so that there is a cam-1 to choose as the default.
             m.getCameraList();
             return b(m.selectDefaultCamera());
         },
         {"video.StartPreview", "video.setCameraId cam-1"},
         {},
         "true"},
        {"getCameraList", Wiring::full, [](auto& m) { return m.getCameraList().at(0).id; }, {}, {}, "cam-1"},
        {"setCameraOn",
         Wiring::full,
         [](auto& m) { return b(m.setCameraOn()); },
         {"video.StartPreview", "video.setCameraOn 1"},
         {},
         "true"},
        {"setCameraOn, no engine", Wiring::noEngines, [](auto& m) { return b(m.setCameraOn()); }, {}, {}, "false"},
        {"setCameraOff",
         Wiring::full,
         [](auto& m) {
             // Switching off needs no preview, so StartPreview must not appear. The state is then
             // read back from the engine.
             m.setCameraOff();
             return b(m.getCameraOn());
         },
         {"video.setCameraOn 0"},
         {},
         "false"},
        {"selectSpeaker: saved, device switched on the main strand",
         Wiring::full,
         [](auto& m) {
             // The device switch is queued on the main strand. Waiting for the strand puts
             // "device.ReStart" in the log before the row is compared.
             const bool r = m.selectSpeaker(idOf("4", "USB"));
             vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ());
             return b(r) + " " + m.getSelectedSpeaker().id;
         },
         {"device.ReStart"},
         {},
         "true 4"},
        {"selectSpeaker, empty id",
         Wiring::full,
         [](auto& m) { return b(m.selectSpeaker(idOf(""))); },
         {},
         {},
         "false"},
        {"selectSpeaker, no call manager",
         Wiring::noCallManager,
         [](auto& m) {
             // Without a call manager a speaker is not even saved: the selection still reads
             // vrlkit-99, the id that follows the system default.
             const auto r = b(m.selectSpeaker(idOf("4")));
             return r + " " + m.getSelectedSpeaker().id;
         },
         {},
         {},
         "false vrlkit-99"},
        {"selectSpeaker, no engine: saved",
         Wiring::noEngines,
         [](auto& m) {
             // With a call manager the choice is saved and the call succeeds, although there is no
             // engine and so no device to restart.
             const auto r = b(m.selectSpeaker(idOf("4")));
             return r + " " + m.getSelectedSpeaker().id;
         },
         {},
         {},
         "true 4"},
        {"selectDefaultSpeaker",
         Wiring::full,
         [](auto& m) {
             // There is no wait for the strand here, so the restart has to be done by the time the
             // call returns. Selecting the default stores the following id and not the number of
             // the current sink.
             const auto r = b(m.selectDefaultSpeaker());
             return r + " " + m.getSelectedSpeaker().id;
         },
         {"device.ReStart"},
         {},
         "true vrlkit-99"},
        {"selectMicrophone",
         Wiring::full,
         [](auto& m) {
             // Microphone "2" goes the same way as a speaker: saved at once, with the device
             // restarted on the strand.
             const bool r = m.selectMicrophone(idOf("2"));
             vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ());
             return b(r) + " " + m.getSelectedMicrophone().id;
         },
         {"device.ReStart"},
         {},
         "true 2"},
        {"selectDefaultMicrophone, no call manager",
         Wiring::noCallManager,
         [](auto& m) { return b(m.selectDefaultMicrophone()); },
         {},
         {},
         "false"},
        {"setSpeakerOn, prepared",
         Wiring::full,
         [](auto& m) { return b(m.setSpeakerOn()); },
         {"audio.PrepareAudioSession", "audio.setSpeakerMute 0", "device.Start"},
         {},
         "true"},
        {"setSpeakerOn, not prepared: opens the speaker only",
         Wiring::notPrepared,
         [](auto& m) { return b(m.setSpeakerOn()); },
         {"audio.PrepareAudioSession", "device.Create out 48000 ''", "audio.setSpeakerMute 0", "device.Start"},
         {},
         "true"},
        {"setSpeakerOn, not prepared, no device",
         Wiring::noDevice,
         [](auto& m) { return b(m.setSpeakerOn()); },
         {"audio.PrepareAudioSession", "audio.setSpeakerMute 0"},
         {},
         "true"},
        {"setMicrophoneOn",
         Wiring::full,
         [meter](auto& m) { return b(m.setMicrophoneOn(meter)); },
         {"audio.PrepareAudioSession", "audio.setLevelDelegate meter", "audio.setMute 0", "device.Start"},
         {},
         "true"},
        {"setMicrophoneOn, no engine",
         Wiring::noEngines,
         [](auto& m) { return b(m.setMicrophoneOn(nullptr)); },
         {},
         {},
         "false"},
        {"setSpeakerOff",
         Wiring::full,
         [](auto& m) {
             // The manager derives "on" from the engine's mute flag. The fake stores the 1 it was
             // given, so the answer is false.
             m.setSpeakerOff();
             return b(m.getSpeakerOn());
         },
         {"audio.setSpeakerMute 1"},
         {},
         "false"},
        {"setMicrophoneOff",
         Wiring::full,
         [](auto& m) {
             // As with the speaker, the answer comes back through the mute flag the fake has just
             // stored.
             m.setMicrophoneOff();
             return b(m.getMicrophoneOn());
         },
         {"audio.setMute 1"},
         {},
         "false"},
        {"getSpeakerVolume needs no call manager",
         Wiring::noCallManager,
         [](auto& m) { return std::to_string(m.getSpeakerVolume(idOf("4"))); },
         {},
         {"getMute out 4", "getVolume out 4"},
         "1.000000"},
        {"setSpeakerVolume",
         Wiring::full,
         [](auto& m) {
             // The id that follows the default is resolved to the default sink, number 0, before
             // the server is asked. The sink is unmuted and then given the volume 0.50, and the
             // engine is told last.
             m.setSpeakerVolume(idOf("vrlkit-99"), 0.5f);
             return std::string();
         },
         {"audio.captureGainLevelChanged"},
         {"getMute out 0", "setMute out 0 0", "setVolume out 0 0.50"},
         ""},
        {"getMicrophoneVolume fills the cache",
         Wiring::full,
         [](auto& m) {
             // A cached value of -1 means that no volume is known. Reading the volume of the
             // selected microphone stores the 1.0 the server reported.
             const float before = m.getCachedSelectedMicVolume();
             m.getMicrophoneVolume(idOf("2"));
             return std::to_string(before) + " " + std::to_string(m.getCachedSelectedMicVolume());
         },
         {},
         {"getMute in 2", "getVolume in 2"},
         "-1.000000 1.000000"},
        {"setMicrophoneVolume clears the cache",
         Wiring::full,
         [](auto& m) {
             // The first read fills the cache, so that the -1 at the end proves it was cleared. In
             // the server's calls the first two belong to this read and the other three to the
             // write.
             m.getMicrophoneVolume(idOf("2"));
             m.setMicrophoneVolume(idOf("2"), 0.25f);
             return std::to_string(m.getCachedSelectedMicVolume());
         },
         {"audio.captureGainLevelChanged"},
         {"getMute in 2", "getVolume in 2", "getMute in 2", "setMute in 2 0", "setVolume in 2 0.25"},
         "-1.000000"},
        {"testSpeakerStart outside test mode",
         Wiring::full,
         [](auto& m) { return b(m.testSpeakerStart("/nonexistent", nullptr, nullptr)); },
         {},
         {},
         "false"},
        {"testMicrophoneStart outside test mode",
         Wiring::full,
         [](auto& m) { return b(m.testMicrophoneStart("/nonexistent")); },
         {},
         {},
         "false"},
        {"setDeviceTestMode, no call manager",
         Wiring::noCallManager,
         [](auto& m) {
             // Without a call manager the request has no effect. The microphone test is refused
             // afterwards just as it is outside test mode.
             m.setDeviceTestMode(true);
             return b(m.testMicrophoneStart("/dev/null"));
         },
         {},
         {},
         "false"},
        {"setDeviceTestMode: own modules cleaned, engines routed",
         Wiring::full,
         [](auto& m) {
             // Entering test mode reroutes the engines once. A microphone test that is now
             // accepted shows the mode is on.
             m.setDeviceTestMode(true);
             return b(m.testMicrophoneStart("/dev/null"));
         },
         {"call.routeEngines"},
         {},
         "true"},
        {"cleanDeviceInfo empties every list",
         Wiring::noCallManager,
         [](auto& m) {
             // The list is filled first, since an empty list would prove nothing if it had never
             // held an entry.
             m.getSpeakerList();
             m.cleanDeviceInfo();
             return std::to_string(m.property().speakers()->getDeviceInfoList().size());
         },
         {},
         {},
         "0"},
        {"updateDeviceInfo fills every list",
         Wiring::noCallManager,
         [](auto& m) {
             // One camera, then two microphones and three speakers. The fixture has one source
             // that is not a monitor and two sinks, and each audio list has one more entry that
             // follows the default.
             m.updateDeviceInfo();
             return std::to_string(m.property().cameras()->getDeviceInfoList().size()) + " " +
                    std::to_string(m.property().microphones()->getDeviceInfoList().size()) + " " +
                    std::to_string(m.property().speakers()->getDeviceInfoList().size());
         },
         {},
         {},
         "1 2 3"},
        {"getSpeakerList",
         Wiring::noCallManager,
         [](auto& m) { return std::to_string(m.getSpeakerList().size()); },
         {},
         {},
         "3"},
        {"getMicrophoneList",
         Wiring::noCallManager,
         [](auto& m) { return std::to_string(m.getMicrophoneList().size()); },
         {},
         {},
         "2"},
        {"setForceVideoCaptureOutputPixelFormat does nothing",
         Wiring::full,
         [](auto& m) {
             m.setForceVideoCaptureOutputPixelFormat(3);
             return std::string();
         },
         {},
         {},
         ""},
        {"selectDefaultMicrophone",
         Wiring::full,
         [](auto& m) {
             // The result is stored before the selection is read, for the same reason of
             // evaluation order as above. The restart is expected without waiting for the strand.
             const auto r = b(m.selectDefaultMicrophone());
             return r + " " + m.getSelectedMicrophone().id;
         },
         {"device.ReStart"},
         {},
         "true vrlkit-99"},
        {"test mode: the speaker's mute goes to the test graph, not the engine",
         Wiring::full,
         [](auto& m) {
             // The expected calls hold no audio.setSpeakerMute. The session is still prepared and
             // the device started, but muting stays within the test graph, and getSpeakerOn has to
             // answer from there as well.
             m.setDeviceTestMode(true);
             const auto r = b(m.setSpeakerOn());
             m.setSpeakerOff();
             return r + " " + b(m.getSpeakerOn());
         },
         {"call.routeEngines", "audio.PrepareAudioSession", "device.Start"},
         {},
         "true false"},
        {"test mode: a speaker test starts and finishes",
         Wiring::full,
         [](auto& m) {
             // The result is kept while the speaker test is finished. Finishing a microphone test
             // that was never started must be accepted without effect.
             m.setDeviceTestMode(true);
             const auto r = b(m.testSpeakerStart("/dev/null", nullptr, nullptr));
             m.testSpeakerFinish();
             m.testMicrophoneFinish();
             return r;
         },
         {"call.routeEngines"},
         {},
         "true"},
        {"leaving test mode gives the device back to the engine",
         Wiring::full,
         [](auto& m) {
             // Test mode is switched on and off, yet the engines are routed only once, on the way
             // in. Muting the microphone leaves no audio.setMute in the log because it goes to the
             // test graph. The refused microphone test at the end shows the mode is off.
             m.setDeviceTestMode(true);
             m.setMicrophoneOff();  // installs the test graph on the device
             m.setDeviceTestMode(false);
             return b(m.testMicrophoneStart("/dev/null"));
         },
         {"call.routeEngines"},
         {},
         "false"},
        {"cleanAudioPlugin unloads a dead kit's module only",
         Wiring::noCallManager,
         [this](auto& m) {
             // The owner number 2147483646 is above any process id Linux hands out, so that owner
             // counts as dead. Module 8 carries no owner mark and must be left alone. The result
             // is the number of modules unloaded, here 1.
             pulse_->modules = {{7, "module-null-sink", "sink_properties=vrlkit.owner_pid=2147483646"},
                                {8, "module-null-sink", "sink_name=theirs"}};
             return std::to_string(m.cleanAudioPlugin());
         },
         {},
         {"unloadModule 7"},
         "1"},
        {"checkAudioPlugin without the plug-in sink",
         Wiring::noCallManager,
         [](auto& m) { return b(m.checkAudioPlugin()); },
         {},
         {},
         "false"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        std::shared_ptr<FakeCallManager> cm;
        auto m = make(row.setup, cm);
        // Building the manager opens a device and may ask the server for things. Both logs are
        // emptied so that only the row's own operation is compared.
        takeCalls();
        pulse_->takeCalls();
        // The operation has to run before either log is read. A row that queues work waits for it
        // inside its own function.
        EXPECT_EQ(row.run(*m), row.result);
        EXPECT_EQ(takeCalls(), row.engineCalls);
        EXPECT_EQ(pulse_->takeCalls(), row.serverCalls);
        // Must happen while cm is still held. Once the row ends, a device and an engine that own
        // each other could no longer be reached.
        unhook(cm);
        // A fresh selection file for the next row.
        std::remove((dir_.path() + "dev_conf2").c_str());
    }
}

// Counts each kind of event separately, so a test can also show that the wrong kind did not
// arrive. The counters are atomic so that events may come from another thread than the one that
// reads them.
struct Observer final : VRLDeviceNotify {
    std::atomic<int> defaultIn{0}, defaultOut{0}, camera{0}, in{0}, out{0};
    void onDefaultInputChange() override { ++defaultIn; }
    void onDefaultOutputChange() override { ++defaultOut; }
    void onCameraChanged() override { ++camera; }
    void onAudioInputChanged() override { ++in; }
    void onAudioOutputChanged() override { ++out; }
};

// The sound server's events reach every observer (the audio back-ends among
// them) through the audio event monitor; a list change refreshes the list
// first; an observer that died is skipped and dropped.
TEST_F(DeviceManager, ServerEventsReachObserversAfterTheListIsFresh) {
    // The audio event monitor listens to the port installed when it is made.
    ASSERT_NE(AudioEventMonitor::getInstance(), nullptr);
    std::shared_ptr<FakeCallManager> cm;
    auto m = make(Wiring::full, cm);
    auto a = std::make_shared<Observer>();
    auto gone = std::make_shared<Observer>();
    m->addDelegate(a);
    m->addDelegate(a);  // stored once
    m->addDelegate(gone);
    // Dies while still registered. The manager therefore holds its observers weakly, and the
    // events below must pass over this one.
    gone.reset();
    // Reading the list now fixes it at two entries, so the third one found later can only come
    // from the event's refresh.
    EXPECT_EQ(m->getMicrophoneList().size(), 2u);
    pulse_->sources.push_back(FakePulseAudio::device(7, "mic2", "Second Mic"));
    pulse_->emit(PulseEvent::inputListChanged);
    // Exactly one, although the observer was added twice. A duplicate entry would make it two.
    EXPECT_EQ(a->in.load(), 1);
    // Reads the stored list without asking the server again, so the new source must already be in
    // it.
    EXPECT_EQ(m->property().microphones()->getDeviceInfoList().size(), 3u);
    pulse_->emit(PulseEvent::defaultOutputChanged);
    EXPECT_EQ(a->defaultOut.load(), 1);
    // A changed default is not a changed list, so the list counter stays at zero.
    EXPECT_EQ(a->out.load(), 0);
    m->virtualCameraChanged();
    EXPECT_EQ(a->camera.load(), 1);
    m->removeDelegate(a);
    pulse_->emit(PulseEvent::outputListChanged);
    // Still zero because the observer was removed before this event was raised.
    EXPECT_EQ(a->out.load(), 0);
}

TEST_F(DeviceManager, HostileDeviceTextNeverCrashesAndIsEscapedInLogs) {
    std::shared_ptr<FakeCallManager> cm;
    auto m = make(Wiring::full, cm);
    vrltest::LogCapture logs;
    // Combines a line break, printf conversions and a terminal colour sequence: text that could
    // forge a log line, be read as a format or act on a terminal.
    const std::string hostile = "evil\n%s%n\x1b[31m";
    // Selecting does not check that the device exists, so this succeeds. The unknown id is dealt
    // with when the selection is read.
    EXPECT_TRUE(m->selectSpeaker(idOf(hostile, hostile)));
    EXPECT_EQ(m->getSelectedSpeaker().id, "vrlkit-99");  // not a device: follows the default
    // An unknown device reads as silent and not as an error.
    EXPECT_EQ(m->getSpeakerVolume(idOf(hostile)), 0.0f);
    m->setMicrophoneVolume(idOf(hostile), 0.5f);
    m->selectCamera(idOf(hostile));
    EXPECT_TRUE(m->getSelectedCamera().empty());
    // The device text may appear in the log, but with its line break and escape byte made visible
    // and not written raw.
    EXPECT_FALSE(logs.contains("evil\n"));
    EXPECT_FALSE(logs.contains("\x1b"));
}

// Test mode puts the local PCM graph on the engine's device; leaving it
// gives the device back to the engine.
TEST_F(DeviceManager, TestModeSwapsTheDevicesGraphAndBack) {
    std::shared_ptr<FakeCallManager> cm;
    auto m = make(Wiring::full, cm);
    const auto device = cm->audio->device;
    // The engine is set as the device's graph first, so the end of the test can tell whether
    // exactly this graph was put back.
    device->setDelegate(cm->audio);
    m->setDeviceTestMode(true);
    // A mute call in test mode is what puts the test graph on the device.
    m->setMicrophoneOff();
    const auto testGraph = device->currentDelegateForTesting();
    ASSERT_NE(testGraph, nullptr);
    // The fake engine has two base classes, and the graph part is not at the start of the object.
    // The cast gives the address that can be compared with the device's pointer.
    EXPECT_NE(testGraph.get(), static_cast<VRLAudioGraphDelegate*>(cm->audio.get()));
    EXPECT_TRUE(std::dynamic_pointer_cast<VRLLocalPcmAudioGraphDelegate>(testGraph) != nullptr);
    EXPECT_FALSE(m->getMicrophoneOn());
    m->setDeviceTestMode(false);
    EXPECT_EQ(device->currentDelegateForTesting().get(), static_cast<VRLAudioGraphDelegate*>(cm->audio.get()));
    // The device and the engine own each other again after the graph was given back, so that cycle
    // is ended here.
    unhook(cm);
}

// The level checker's port answers from the same manager and cache.
TEST_F(DeviceManager, TheMicVolumePortSharesTheManagersState) {
    std::shared_ptr<FakeCallManager> cm;
    auto m = make(Wiring::full, cm);
    std::shared_ptr<VRLMicVolumePort> port = m->micVolumePort();
    // The key is the direction and the device number: true with 2 is the desk microphone.
    pulse_->volumes[{true, 2}] = 0.4f;
    EXPECT_EQ(port->getSelectedMicrophone(), "2");  // the concrete default, not the follow-default id
    // No volume has been read yet, so the cache holds its marker for an unknown value.
    EXPECT_FLOAT_EQ(port->getCachedSelectedMicVolume(), -1.0f);
    EXPECT_FLOAT_EQ(port->getMicrophoneVolume("2"), 0.4f);
    // Read through the port, yet found in the manager: both use one cache.
    EXPECT_FLOAT_EQ(m->getCachedSelectedMicVolume(), 0.4f);
    port->setMicrophoneVolume("2", 0.6f);
    EXPECT_FLOAT_EQ((pulse_->volumes[{true, 2}]), 0.6f);
    // Writing a volume drops the cached value and does not store the new one, so the next reading
    // has to ask the server.
    EXPECT_FLOAT_EQ(port->getCachedSelectedMicVolume(), -1.0f);
    // The port keeps the manager alive.
    std::weak_ptr<VRLDeviceManagerImpl> weak = m;
    m.reset();
    // The test has given up its own pointer, so only the port can still be holding the manager.
    // Releasing the port must then end it.
    EXPECT_FALSE(weak.expired());
    port.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(Permissions, StatusesMapAndUnknownOnesAreDenied) {
    // Pairs of a raw status and the result wanted. The values 0 to 3 pass through unchanged, and
    // anything else, negative numbers included, becomes 2, which counts as denied.
    const std::vector<std::pair<int, int>> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {-1, 2}, {99, 2}};
    for (const auto& [raw, want] : cases) {
        // The copy in the capture list is needed because a structured binding cannot be captured
        // directly before C++20.
        PermissionCheck::setStatusSourceForTesting([raw = raw](bool, bool) { return raw; });
        EXPECT_EQ(PermissionCheck::hasCameraPermission(false), want) << raw;
        EXPECT_EQ(PermissionCheck::hasMicphonePermission(true), want) << raw;
        // Access is granted for status 3 alone, so an undecided or unknown status does not open
        // the microphone.
        EXPECT_EQ(PermissionCheck::accessMicphone("x"), want == 3) << raw;
    }
    // The status source is process-wide, so it is removed again. The last check shows that without
    // one the camera counts as authorised.
    PermissionCheck::setStatusSourceForTesting(nullptr);
    EXPECT_EQ(PermissionCheck::hasCameraPermission(true), PermissionCheck::kAuthorized);
}

}  // namespace
