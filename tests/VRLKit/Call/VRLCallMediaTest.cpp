// The call's media, device and data operations: settings reach the engines
// and answer neutral values once the manager is torn down; the camera, the
// accept list, the peer-to-peer ratio and the recording request; the
// engines' reports reaching every delegate; application commands and data
// between two managers' data engines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/VRLKit/Data/FakeDataTransport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::CallFixture;
using nlohmann::json;
using vrl::test::waitUntil;

// Records the media callbacks and whether each ran on the manager's queue.
class MediaDelegate : public calltest::CountingDelegate {
public:
    // Each callback is recorded as one line of text, its kind followed by its arguments, so a test
    // can compare order and values with plain strings. Event 50 about uid 42 becomes "event 50
    // 42".
    void onCallEvent(VRLCallEvent e, long long uid) override { add("event " + n(e) + " " + n(uid)); }
    void onAudioVolume(int level, long long uid) override { add("volume " + n(level) + " " + n(uid)); }
    void onAudioVolumeOfSelf(int level) override { add("self " + n(level)); }
    void onAppCommandReceived(const char* data, unsigned long length, long long uid) override {
        add(app("command", data, length, uid));
    }
    void onAppDataReceived(const char* data, unsigned long length, long long uid) override {
        add(app("data", data, length, uid));
    }
    // Returns a copy made under the lock, so a test can walk through it while callbacks on another
    // thread keep appending.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }
    // Matches a whole entry, not a part of it: the kind, text, length and uid must all agree. It
    // looks through a copy, so it can be polled while the manager's queue is still delivering.
    bool has(const std::string& e) {
        for (const auto& x : seen()) {
            if (x == e) return true;
        }
        return false;
    }
    // Atomic because it is raised on whichever thread runs the callback, outside mutex_.
    std::atomic<int> offQueue{0};

private:
    static std::string n(long long v) { return std::to_string(v); }
    // The thread check comes first and applies only when a test has set onQueue; tests that call
    // the manager directly leave it unset. Two bytes "go" from 6101 give "command go 2 6101". A
    // null pointer is written as "<null>", which keeps it distinct from a non-null pointer with
    // length 0.
    std::string app(const char* what, const char* data, unsigned long length, long long uid) {
        if (onQueue && !onQueue()) ++offQueue;
        return std::string(what) + " " + (data ? std::string(data, length) : std::string("<null>")) + " " + n(length) +
               " " + n(uid);
    }
    void add(std::string e) {
        std::lock_guard<std::mutex> lk(mutex_);
        seen_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Each setting read back through the manager while the engines are there,
// and its neutral answer once they are gone.
TEST(VRLCallMedia, SettingsPassThroughAndAreNeutralAfterTeardown) {
    CallFixture f;
    f.manager->registerSignalHandler();
    VRLCallManager& m = *f.manager;
    struct Case {
        const char* name;
        std::function<void()> set;
        std::function<long long()> get;
        long long value;
    };
    // Every value here is non-zero, so the 0 expected after teardown cannot be mistaken for a
    // setting that survived. The getters are widened to long long: a flag that is on reads as 1,
    // and the size case compares the width alone.
    const Case cases[] = {
        {"frame rate", [&] { m.setVideoFramerate(24); }, [&] { return m.getVideoFramerate(); }, 24},
        {"preset", [&] { m.setVideoPreset(5); }, [&] { return m.getVideoPreset(); }, 5},
        {"max size", [&] { m.SetMaxVideoSize(OXVideoSize{640, 360}); }, [&] { return m.getMaxVideoSize().width; }, 640},
        {"encode mode", [&] { m.setVideoEnCodecMode(VIDEO_CODEC_MODE_SOFTWARE); },
         [&] { return m.getVideoEnCodecMode(); }, 1},
        {"decode mode", [&] { m.setVideoDeCodecMode(VIDEO_CODEC_MODE_SOFTWARE); },
         [&] { return m.getVideoDeCodecMode(); }, 1},
        {"camera", [&] { m.setCameraOn(true); }, [&] { return m.isCameraOn(); }, 1},
        {"sample rate", [&] { m.setAudioSampleRate(16000); }, [&] { return m.getAudioSampleRate(); }, 16000},
        {"mute", [&] { m.setMute(true); }, [&] { return m.isMuted(); }, 1},
        {"speaker mute", [&] { m.setSpeakerMute(true); }, [&] { return m.isSpeakerMuted(); }, 1},
        {"speaker", [&] { m.setSpeaker(true); }, [&] { return m.isSpeakerOn(); }, 1},
        {"mixing", [&] { m.setMaxAudioMixingNumber(3); }, [&] { return m.getMaxAudioMixingNumber(); }, 3},
    };
    // Set and get run in pairs, so a failure names the setting that did not come back.
    for (const auto& c : cases) {
        c.set();
        EXPECT_EQ(c.get(), c.value) << c.name;
    }

    m.destory();
    // An assertion, since the neutral answers below mean something only once the audio engine is
    // really gone.
    ASSERT_FALSE(m.getAudioPort());
    // Capturing starts after the teardown, so the "engine is gone" lines can come only from the
    // calls below.
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        // The setter runs again with its non-zero value: it must tolerate the missing engine, and
        // the getter must still answer 0.
        c.set();
        EXPECT_EQ(c.get(), 0) << c.name;
    }
    EXPECT_TRUE(log.contains("setVideoFramerate: the engine is gone"));
    EXPECT_TRUE(log.contains("getAudioSampleRate: the engine is gone"));
    EXPECT_FALSE(m.addExternalAudioStream(48000, 1));
    EXPECT_EQ(m.GetVirtualBackgroundBackground(), "");
    EXPECT_FALSE(m.networkInfo(calltest::kPeer));
    // The results of these last two calls are not checked; the test asks only that they return
    // with no engine behind them.
    m.sendAppCommand(std::vector<char>{'x'});
    m.setAudioAcceptList(nullptr, 0);
}

TEST(VRLCallMedia, CameraTurnsOnOnlyWithAPreview) {
    CallFixture f;
    vrltest::LogCapture log;
    f.video->previewOk = false;
    f.manager->setCameraOn(true);
    EXPECT_TRUE(log.contains("set_camera_on::YES"));
    EXPECT_TRUE(log.contains("set_camera_on::StartPreview::fail."));
    EXPECT_EQ(f.video->cameraCalls.load(), 0) << "the camera state is left alone";
    EXPECT_FALSE(f.manager->isCameraOn());

    // Taken as a baseline because the failed attempt above may already have counted as a preview.
    const int previews = f.video->previews.load();
    f.manager->setCameraOn(false);
    EXPECT_EQ(f.video->previews.load(), previews) << "turning off never starts the preview";
    // The count is 1 and not 2: the failed turn-on never reached the engine, so turning off is the
    // first camera call it sees.
    EXPECT_EQ(f.video->cameraCalls.load(), 1);

    f.video->previewOk = true;
    f.manager->setCameraOn(true);
    EXPECT_TRUE(f.manager->isCameraOn());
}

TEST(VRLCallMedia, AudioAcceptList) {
    CallFixture f;
    const long long uids[] = {7, 9, 7};
    struct Case {
        const char* name;
        const long long* uids;
        unsigned long count;
        bool cleared;                  // the engine gets no list: everyone is heard
        std::vector<long long> heard;  // otherwise only these
    };
    const Case cases[] = {
        {"null clears whatever the count", nullptr, 3, true, {}},
        {"duplicates merge", uids, 3, false, {7, 9}},
        {"none given: nobody is heard", uids, 0, false, {}},
    };
    // No list and an empty list are different outcomes. A null pointer removes the list even with
    // a count of 3, while a valid pointer with count 0 leaves a list that is present and empty.
    for (const auto& c : cases) {
        f.manager->setAudioAcceptList(c.uids, c.count);
        // Held while the engine's list is read and released at the end of each pass, also through
        // the continue, before the manager is called again.
        std::lock_guard<std::mutex> lk(f.audio->mutex);
        if (c.cleared) {
            EXPECT_FALSE(f.audio->acceptList) << c.name;
            continue;
        }
        ASSERT_TRUE(f.audio->acceptList) << c.name;
        // Both sides go through a set, so the order in which the engine keeps the uids does not
        // matter: 7, 9, 7 is expected as 7 and 9.
        EXPECT_EQ(std::set<long long>(f.audio->acceptList->begin(), f.audio->acceptList->end()),
                  std::set<long long>(c.heard.begin(), c.heard.end()))
            << c.name;
    }
}

TEST(VRLCallMedia, PeerToPeerRatioClamped) {
    CallFixture f;
    // The first element spells out the pair type and the others take theirs from it. Each pair is
    // input and expected result: 150 comes down to 100, -5 goes up to 0, and 40 and the bound 100
    // stay as they are.
    for (const auto& c : {std::pair<int, int>{150, 100}, {-5, 0}, {40, 40}, {100, 100}}) {
        f.manager->setP2pEnabledRatio(c.first);
        EXPECT_EQ(f.manager->p2pEnabledRatio(), c.second) << c.first;
        // The lower layer must receive the clamped number too, not the raw one.
        EXPECT_EQ(f.sdwan->p2pEnabledRatio.load(), c.second) << c.first;
    }
}

TEST(VRLCallMedia, BandwidthLimitNeedsACall) {
    CallFixture f;
    vrltest::LogCapture log;
    f.manager->setBandwidthUpperLimit(900);
    EXPECT_EQ(f.manager->getBandwidthUpperLimit(), 0u);
    // No call was prepared, so the setter and the getter each log the line once, which makes two.
    EXPECT_EQ(log.count("transportSession is null"), 2u);
}

TEST(VRLCallMedia, RecordingRequestToTheService) {
    CallFixture f;
    f.prepareCall(1, 1);
    // The last entry is a value outside the three named ones: the request still goes out, with an
    // empty output type.
    const std::pair<VRLRecordType, const char*> cases[] = {{VRLRecordTypeAudio, "audio"},
                                                           {VRLRecordTypeVideoSeparate, "video_sep"},
                                                           {VRLRecordTypeVideoScreen, "video_screen"},
                                                           {static_cast<VRLRecordType>(3), ""}};
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        const size_t before = f.signals->sentTexts().size();
        f.manager->requestRecord(c.first);
        const auto sent = f.signals->sentTexts();
        // Stops the test before back() could read an older message, or an empty list, when nothing
        // was sent.
        ASSERT_EQ(sent.size(), before + 1) << c.second;
        const json p = json::parse(sent.back());
        EXPECT_EQ(p.at("g").get<int>(), VRLCallSignalExtensionOp);
        EXPECT_EQ(p.at("t").get<long long>(), -1);
        EXPECT_EQ(p.at("s").get<long long>(), calltest::kSid);
        EXPECT_FALSE(p.contains("o"));
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        EXPECT_EQ(p.at("i"), (json{{"extname", "callrecorder"}, {"extargs", {{"outputtype", c.second}}}}));
    }
    EXPECT_TRUE(log.contains("me:7301 action request_record, sessionId: 123456789"));
    // A signal channel that is down takes nothing and nothing is reported.
    f.signals->inited = false;
    const size_t before = f.signals->sentTexts().size();
    f.manager->requestRecord(VRLRecordTypeAudio);
    EXPECT_EQ(f.signals->sentTexts().size(), before);
}

// Levels and call events reach every live delegate directly, on the
// reporting thread; a vanished delegate is skipped.
TEST(VRLCallMedia, EngineReportsReachEveryDelegate) {
    CallFixture f;
    auto first = std::make_shared<MediaDelegate>();
    auto second = std::make_shared<MediaDelegate>();
    f.manager->addDelegate(first);
    f.manager->addDelegate(second);
    f.manager->addDelegate(std::make_shared<MediaDelegate>());  // gone at once
    vrltest::LogCapture log;
    // Passing false produces no event. Only the call with true does, as "event 10 0", so the six
    // calls below leave five entries per delegate.
    f.manager->onStopAcceptVideo(false);
    f.manager->onStopAcceptVideo(true);
    f.manager->onAudioVolume(7, calltest::kPeer);
    f.manager->onAudioVolumeOfSelf(3);
    f.manager->sessionOnEvent(nullptr, VRLDeviceStatusEventCameraOn, calltest::kPeer);
    f.manager->sessionOnEvent(nullptr, VRLDeviceStatusEventUIOfMeChanged, calltest::kSelf);
    for (const auto& d : {first, second}) {
        // Compared at once and without waiting, because delivery has finished by the time each
        // manager call returns.
        EXPECT_EQ(d->seen(), (std::vector<std::string>{"event 10 0", "volume 7 42", "self 3", "event 50 42",
                                                       "event 201 7301"}));
    }
    // Three delegates were added, but the one already destroyed gets no line.
    EXPECT_EQ(log.count("onCallEvent:50 from:42"), 2u) << "one line per delegate";
}

// Camera and microphone events about another member start its stall
// figures; this user's own events reach the delegates only.
TEST(VRLCallMedia, MemberEventsFeedTheQualityModelsOfOthersOnly) {
    CallFixture f;
    f.prepareCall(1, 1);
    auto d = std::make_shared<MediaDelegate>();
    f.manager->addDelegate(d);
    f.manager->sessionOnEvent(nullptr, VRLDeviceStatusEventCameraOn, calltest::kSelf);
    f.manager->sessionOnEvent(nullptr, VRLDeviceStatusEventMicMuted, calltest::kSelf);
    f.manager->sessionOnEvent(nullptr, VRLDeviceStatusEventCameraOn, calltest::kPeer);
    f.manager->sessionOnEvent(nullptr, VRLDeviceStatusEventMicOpen, calltest::kPeer);
    // All four events arrive in the order they were reported, the user's own included, so only the
    // models below tell the two members apart.
    EXPECT_EQ(d->seen(), (std::vector<std::string>{"event 50 7301", "event 60 7301", "event 50 42", "event 61 42"}));
    const auto quality = VRLCallManagerTestPeer::quality(*f.manager);
    // Collects the uids a model reports on and ignores the rate itself.
    auto members = [](VRLQXLACaton& model) {
        std::vector<long long> uids;
        model.lastLostRate([&](int64_t uid, float) { uids.push_back(uid); });
        return uids;
    };
    // Comparing with a one-element list also proves that the user's own uid is absent. The camera
    // event feeds the video model and the microphone event the audio model.
    EXPECT_EQ(members(quality->videoCatonModel), std::vector<long long>{calltest::kPeer});
    EXPECT_EQ(members(quality->audioCatonModel), std::vector<long long>{calltest::kPeer});
}

// Two managers with data engines joined through a relay stand-in: the
// application's commands and data arrive as tasks on the receiver's queue,
// to everyone or to one member, an empty frame as a null pointer.
TEST(VRLCallMedia, AppCommandsAndDataBetweenTwoDataEngines) {
    constexpr long long kA = 6101;
    constexpr long long kB = 6102;
    auto relay = std::make_shared<vrltest::FakeDataRelay>(0.0, 1);
    struct Side {
        // Members are built in the order they are declared below, so data must stay ahead of f,
        // which takes it as an argument.
        Side(long long uid, const std::shared_ptr<vrltest::FakeDataRelay>& relay)
            : data(VRLDataEngine::init()), f(true, uid, data), transport(std::make_shared<vrltest::FakeDataTransport>(uid)) {
            f.manager->registerSignalHandler();
            relay->join(transport);
            data->setTransportSession(std::static_pointer_cast<VRLDataTransport>(transport));
            data->Start();
            data->setDelegate(f.manager);
            const auto q = VRLCallManagerTestPeer::queue(*f.manager);
            // Set before the delegate is added, so no callback can arrive while the thread check
            // is still missing.
            delegate->onQueue = [q] { return q->running_in_this_thread(); };
            f.manager->addDelegate(delegate);
        }
        // The body runs before the members are destroyed, so the engine is stopped and detached
        // while the manager inside f still exists.
        ~Side() {
            // As the call's clean-up does: the engine lets go of the manager.
            data->Stop();
            data->setDelegate(nullptr);
            transport->close();
        }
        std::shared_ptr<VRLDataEngine> data;
        CallFixture f;
        std::shared_ptr<vrltest::FakeDataTransport> transport;
        std::shared_ptr<MediaDelegate> delegate = std::make_shared<MediaDelegate>();
    };
    Side a(kA, relay), b(kB, relay);

    a.f.manager->sendAppCommand(std::vector<char>{'g', 'o'});
    b.f.manager->sendAppData(std::vector<char>{'o', 'k'});
    // An empty frame addressed to one member. The two sends above name no recipient.
    a.f.manager->sendAppData(std::vector<char>(), kB);
    // Delivery is asynchronous, so each expected entry is polled for. The order between entries is
    // not checked.
    EXPECT_TRUE(waitUntil([&] { return b.delegate->has("command go 2 6101"); }));
    EXPECT_TRUE(waitUntil([&] { return a.delegate->has("data ok 2 6102"); }));
    EXPECT_TRUE(waitUntil([&] { return b.delegate->has("data <null> 0 6101"); }));
    relay->drain();
    // The thread check is counted before its entry is recorded, so any entry found above is
    // already included in this sum.
    EXPECT_EQ(a.delegate->offQueue.load() + b.delegate->offQueue.load(), 0);
    // Each frame went out once, typed and numbered by the engine.
    const auto sent = a.transport->sent();
    // Only a's two sends are counted, as b's data leaves through b's own transport. The assertion
    // guards the indexing below.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(VRLDataFrameContext::initWithData(sent[0].context)->frameType, VRLDataFrameContext::kTypeAppCommand);
    // A send without a recipient goes out with target 0, while the directed one carries kB.
    EXPECT_EQ(sent[0].to, 0);
    EXPECT_EQ(VRLDataFrameContext::initWithData(sent[1].context)->frameType, VRLDataFrameContext::kTypeAppData);
    EXPECT_EQ(sent[1].to, kB);
}

}  // namespace
