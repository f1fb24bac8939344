// The device layer against a private sound server, compared with what pactl
// reports of the same server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VRLKit/DeviceUtil/NativeAudioDeviceManager.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLKit/platform/linux/AudioDeviceFunctions.h"
#include "VRLKit/platform/linux/AudioDeviceNotificationManager.h"
#include "VRLKit/platform/linux/PulseAudioClient.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

using vrltest::PulseAudioServer;

struct Counting : AudioDeviceNotification {
    std::atomic<int> defaultIn{0}, defaultOut{0}, listIn{0}, listOut{0};
    void onDefaultInputChange() override { ++defaultIn; }
    void onDefaultOutputChange() override { ++defaultOut; }
    void onAudioInputChanged() override { ++listIn; }
    void onAudioOutputChanged() override { ++listOut; }
};

class PulseServerDevices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ready());
        // A fresh client for this server (the shared one may know another).
        PulseAudioPort::installSharedForTesting(std::make_shared<PulseAudioClient>());
    }
    void TearDown() override { PulseAudioPort::installSharedForTesting(nullptr); }

    // Module indexes (pactl's JSON leaves them out).
    std::set<int> moduleIndexes() {
        std::string out;
        EXPECT_EQ(server_.pactl({"list", "short", "modules"}, &out), 0);
        std::set<int> s;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) s.insert(std::stoi(line));
        }
        return s;
    }
    nlohmann::json pactlJson(const std::string& what) {
        std::string out;
        EXPECT_EQ(server_.pactl({"-f", "json", "list", what}, &out), 0);
        return nlohmann::json::parse(out);
    }
    std::string dataDir() const { return dir_.path().substr(0, dir_.path().size() - 1); }

    PulseAudioServer server_{PulseAudioServer::Layout::oneNullSink};
    vrltest::TestDataDir dir_;
};

// The kit's list, left out the follow-default head: (name, id) pairs.
template <typename Manager>
std::vector<std::pair<std::string, std::string>> kitList(Manager& m) {
    m.updateDeviceInfoList(true);
    std::vector<std::pair<std::string, std::string>> out;
    const auto list = m.getDeviceInfoList();
    EXPECT_FALSE(list.empty());
    if (list.empty()) return out;
    EXPECT_EQ(list.front()->device.id, "vrlkit-99");
    for (size_t i = 1; i < list.size(); ++i) out.emplace_back(list[i]->device.name, list[i]->device.id);
    return out;
}

// pactl names the sink a source monitors in the source's "monitor_source".
std::vector<std::pair<std::string, std::string>> pactlList(const nlohmann::json& j, bool sources) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : j) {
        if (sources && !d.value("monitor_source", std::string()).empty()) continue;
        out.emplace_back(d["description"].get<std::string>(), std::to_string(d["index"].get<int>()));
    }
    return out;
}

TEST_F(PulseServerDevices, ListsEqualWhatPactlReports) {
    ASSERT_GE(
        server_.loadModule("module-null-sink", "sink_name=second sink_properties=device.description=\"Second\\ Out\""),
        0);
    ASSERT_GE(server_.loadModule("module-null-source", "source_name=mic_one description='Mic One'"), 0);
    ASSERT_GE(server_.loadModule("module-null-source", "source_name=mic_two"), 0);
    NativeSpeakerManager speakers(dataDir());
    NativeMicrophoneManager mics(dataDir());
    EXPECT_EQ(kitList(speakers), pactlList(pactlJson("sinks"), false));
    const auto sources = pactlList(pactlJson("sources"), true);
    EXPECT_EQ(sources.size(), 2u);  // the monitors are left out
    EXPECT_EQ(kitList(mics), sources);
}

TEST_F(PulseServerDevices, AVolumeSetShowsInPactl) {
    const AudioObjectID base = audiounit_get_device_id("base", false);
    ASSERT_NE(base, kNoAudioDevice);
    ASSERT_TRUE(audiounit_set_volume(std::to_string(base), 0.5f, false));
    std::string out;
    ASSERT_EQ(server_.pactl({"get-sink-volume", "base"}, &out), 0);
    EXPECT_NE(out.find("50%"), std::string::npos) << out;
    EXPECT_NEAR(audiounit_get_volume("vrlkit-99", false), 0.5f, 0.01f);
    ASSERT_TRUE(audiounit_set_mute("vrlkit-99", true, false));
    ASSERT_EQ(server_.pactl({"get-sink-mute", "base"}, &out), 0);
    EXPECT_NE(out.find("yes"), std::string::npos) << out;
    EXPECT_TRUE(audiounit_get_mute(std::to_string(base), false));
}

TEST_F(PulseServerDevices, DefaultAndListChangesRaiseOneCallEach) {
    // A microphone of its own keeps the default source from following the
    // default sink's monitor.
    ASSERT_GE(server_.loadModule("module-null-source", "source_name=desk description=Desk"), 0);
    ASSERT_EQ(server_.pactl({"set-default-source", "desk"}), 0);
    Counting counts;
    AudioDeviceNotificationManager manager(counts);
    manager.registerNotification();
    const int second = server_.loadModule("module-null-sink", "sink_name=second");
    ASSERT_GE(second, 0);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return counts.listOut.load() >= 1; }));

    ASSERT_EQ(server_.pactl({"set-default-sink", "second"}), 0);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return counts.defaultOut.load() >= 1; }));
    // A later event marks the end of everything the change raised: events
    // arrive in order.
    const int third = server_.loadModule("module-null-sink", "sink_name=third");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return counts.listOut.load() >= 2; }));
    EXPECT_EQ(counts.defaultOut.load(), 1);

    server_.unloadModule(third);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return counts.listOut.load() >= 3; }));
    ASSERT_EQ(server_.pactl({"set-default-sink", "base"}), 0);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return counts.defaultOut.load() >= 2; }));
    // Load and unload: one list change each, and sink monitors are no microphones.
    EXPECT_EQ(counts.listOut.load(), 3);
    EXPECT_EQ(counts.listIn.load(), 0);
    EXPECT_EQ(counts.defaultIn.load(), 0);

    // Forwarding stops and starts again without re-registering.
    // A watcher subscribed after the manager hears each event after it, so
    // once the watcher saw the events of the pause the manager has let them by.
    std::atomic<int> seen{0};
    auto port = PulseAudioPort::shared();
    const int watcher = port->subscribe([&](PulseEvent e) {
        if (e != PulseEvent::inputChanged) ++seen;
    });
    manager.stopNotify();
    server_.unloadModule(second);
    const int mic = server_.loadModule("module-null-source", "source_name=mic");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return seen.load() >= 2; }));
    manager.registerNotification();
    server_.unloadModule(mic);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return counts.listIn.load() >= 1; }));
    EXPECT_EQ(counts.listOut.load(), 3);
    port->unsubscribe(watcher);

    // A source's own change (here its mute) reaches the subscribers; one
    // that leaves the port where it was is no default change.
    std::atomic<int> sourceChanges{0};
    const int changes = port->subscribe([&](PulseEvent e) {
        if (e == PulseEvent::inputChanged) ++sourceChanges;
    });
    ASSERT_EQ(server_.pactl({"set-source-mute", "desk", "1"}), 0);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return sourceChanges.load() >= 1; }));
    EXPECT_EQ(counts.defaultIn.load(), 0);
    port->unsubscribe(changes);
}

TEST_F(PulseServerDevices, MultiOutputIsACombineSinkAndOnlyOwnModulesGo) {
    const int second = server_.loadModule("module-null-sink", "sink_name=second");
    ASSERT_GE(second, 0);
    // A module of another live kit process (this test's parent shell stands
    // in) and one of a process that has ended.
    const int foreign = server_.loadModule(
        "module-null-sink", "sink_name=foreign sink_properties=vrlkit.owner_pid=" + std::to_string(::getppid()));
    const int stale =
        server_.loadModule("module-null-sink", "sink_name=stale sink_properties=vrlkit.owner_pid=2147483646");
    ASSERT_GE(foreign, 0);
    ASSERT_GE(stale, 0);
    AudioObjectID plugin = kNoAudioDevice;
    AudioObjectID aggregate = kNoAudioDevice;
    ASSERT_TRUE(audiounit_create_multioutput_device(audiounit_get_device_id("base", false),
                                                    audiounit_get_device_id("second", false), &plugin, &aggregate));
    ASSERT_NE(aggregate, kNoAudioDevice);
    std::string shortList;
    ASSERT_EQ(server_.pactl({"list", "short", "modules"}, &shortList), 0);
    EXPECT_NE(shortList.find(std::to_string(plugin) + "\tmodule-combine-sink\t"), std::string::npos) << shortList;
    EXPECT_FALSE(audiounit_destroy_multioutput_device(static_cast<AudioObjectID>(foreign), nullptr));
    EXPECT_TRUE(audiounit_clean_internal_devices());
    const std::set<int> left = moduleIndexes();
    EXPECT_EQ(left.count(static_cast<int>(plugin)), 0u);
    EXPECT_EQ(left.count(stale), 0u);
    EXPECT_EQ(left.count(foreign), 1u);
    EXPECT_EQ(left.count(second), 1u);
    EXPECT_FALSE(audiounit_create_aggregate_device(0, 0, &plugin, &aggregate, false));
}

struct DeviceObserver final : VRLDeviceNotify {
    std::atomic<int> defaultOut{0}, out{0}, in{0};
    void onDefaultInputChange() override {}
    void onDefaultOutputChange() override { ++defaultOut; }
    void onCameraChanged() override {}
    void onAudioInputChanged() override { ++in; }
    void onAudioOutputChanged() override { ++out; }
};

// The server's events reach a device observer (as the audio back-ends
// register) through the audio event monitor and the device manager, which
// has refreshed its list by then; a volume set through the manager is the
// server's volume.
TEST_F(PulseServerDevices, ServerEventsReachTheDeviceManagersObservers) {
    ASSERT_NE(AudioEventMonitor::getInstance(), nullptr);  // listens to this test's client
    auto manager = VRLDeviceManagerImpl::create(dataDir());
    auto observer = std::make_shared<DeviceObserver>();
    manager->addDelegate(observer);
    EXPECT_EQ(manager->getSpeakerList().size(), 2u);
    std::atomic<size_t> listedAtEvent{0};
    std::atomic<bool> snooped{false};
    struct Snoop final : VRLDeviceNotify {
        std::function<void()> onOut;
        void onDefaultInputChange() override {}
        void onDefaultOutputChange() override {}
        void onCameraChanged() override {}
        void onAudioInputChanged() override {}
        void onAudioOutputChanged() override { onOut(); }
    };
    auto snoop = std::make_shared<Snoop>();
    snoop->onOut = [&] {
        listedAtEvent = manager->property().speakers()->getDeviceInfoList().size();
        snooped = true;
    };
    manager->addDelegate(snoop);
    ASSERT_GE(server_.loadModule("module-null-sink", "sink_name=headset"), 0);
    // Observers are told one after the other: wait for both.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return observer->out.load() == 1 && snooped.load(); }));
    EXPECT_EQ(listedAtEvent.load(), 3u);
    ASSERT_EQ(server_.pactl({"set-default-sink", "headset"}), 0);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return observer->defaultOut.load() == 1; }));

    manager->setSpeakerVolume(manager->getSelectedSpeaker(), 0.3f);  // the follow-default entry: headset
    std::string out;
    ASSERT_EQ(server_.pactl({"get-sink-volume", "headset"}, &out), 0);
    EXPECT_NE(out.find("30%"), std::string::npos) << out;
    manager->removeDelegate(snoop);
}

// Callers on several threads at once (a device switch, the capture path
// and the main queue all ask while a call runs) each get their own whole
// answer. Waiting for the server lets another caller in, and the answers
// used to be shared: a list came back empty or in another caller's vector,
// and an empty list made the device layer drop the user's chosen device.
TEST_F(PulseServerDevices, CallsFromSeveralThreadsEachGetTheirOwnAnswer) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    const auto port = PulseAudioPort::shared();
    std::vector<PulseDeviceInfo> sources, sinks;
    std::string defaultSource;
    ASSERT_TRUE(port->listDevices(true, sources));
    ASSERT_TRUE(port->listDevices(false, sinks));
    ASSERT_TRUE(port->defaultDeviceName(true, defaultSource));
    ASSERT_FALSE(sources.empty());
    ASSERT_FALSE(sinks.empty());
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::vector<PulseDeviceInfo> list;
                std::string name;
                switch ((t + i) % 3) {
                    case 0:
                        if (!port->listDevices(true, list) || list.size() != sources.size()) ++wrong;
                        break;
                    case 1:
                        if (!port->listDevices(false, list) || list.size() != sinks.size()) ++wrong;
                        break;
                    default:
                        if (!port->defaultDeviceName(true, name) || name != defaultSource) ++wrong;
                        break;
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kRounds << " calls";
}

TEST_F(PulseServerDevices, AServerThatGoesAwayGivesEmptyAnswers) {
    NativeSpeakerManager speakers(dataDir());
    ASSERT_EQ(kitList(speakers).size(), 1u);
    Counting counts;
    AudioDeviceNotificationManager manager(counts);
    manager.registerNotification();
    server_.stop();
    EXPECT_EQ(kitList(speakers).size(), 0u);
    EXPECT_EQ(audiounit_get_default_device_id(false), kNoAudioDevice);
    EXPECT_FALSE(audiounit_set_volume("vrlkit-99", 0.3f, false));
    EXPECT_EQ(speakers.getSelectedDevice(false), nullptr);
}

}  // namespace
