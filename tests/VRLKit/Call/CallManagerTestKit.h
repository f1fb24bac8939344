/*
 * CallFixture builds a facade around a recording signal manager, creates the call manager on top
 * and hands it scripted audio and video ports. Tests fill the call record, fire state machine
 * events and then read what the fakes noted. Counters and switches are atomics or change under a
 * mutex, so a test can look while the manager's threads run. On destruction the fixture ends a
 * running call, waits for the queues, tears the manager down and closes the facade, in that order.
 */
#pragma once
// A call manager over a facade with scripted login and signalling, and
// scripted audio and video engines that count what call control asks of
// them. Time runs on the settable kit clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/VRLSdwan/Core/FacadeTestSupport.h"
#include "tests/support/TestDataDir.h"

// Reaches the manager's queue and its notification procedure.
class VRLCallManagerTestPeer {
public:
    // Loads the pointer atomically, so the caller gets its own reference even if another thread
    // swaps the member meanwhile. The result can be null and has to be checked.
    static std::shared_ptr<VRLStrand> queue(VRLCallManager& m) { return std::atomic_load(&m.queue); }
    static std::shared_ptr<VRLCallQuality> quality(VRLCallManager& m) { return m.callQuality; }
    static void armTask(VRLCallManager& m, const std::string& name, unsigned long long ms,
                        std::function<void()> task) {
        m.armTask(name, ms, std::move(task));
    }
    static void cancelAllTimers(VRLCallManager& m) { m.cancelAllTimers(); }
    static std::shared_ptr<VRLTransportSession> session(VRLCallManager& m) { return m.session(); }
    // Goes through the manager's own notification path without a call having to be set up first.
    // The id is captured by value, so the callback does not depend on this stack frame.
    static void notifyEstablished(VRLCallManager& m, long long sid) {
        m.notifyDelegates([sid](VRLCallManagerDelegate& d) { d.onCallEstablished(sid); });
    }
};

namespace calltest {

// What happened on the signalling side, in order: "send <name> t=<to>
// s=<sid>", "register <category>", "unregister <category>", "logout".
class CallSignalManager : public facadetest::RecordingSignalManager {
public:
    // Counts as initialised from the start, with no login needed; onLogout clears the flag again.
    CallSignalManager() { inited = true; }
    bool registerSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol> h, VRLSignalCategory c) override {
        // A signal may arrive at once: the manager must be able to post.
        if (const auto m = std::dynamic_pointer_cast<VRLCallManager>(h)) {
            // Has to be checked at the moment of registration, because a look afterwards could not
            // tell that the queue came too late. Handlers of other types fail the cast and are
            // just logged.
            if (!VRLCallManagerTestPeer::queue(*m)) ++registeredWithoutQueue;
        }
        add("register " + std::to_string(c));
        return true;
    }
    bool unregisterSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol>, VRLSignalCategory c) override {
        add("unregister " + std::to_string(c));
        return true;
    }
    void sendSignal(VRLSignalPacket& p) override {
        {
            std::lock_guard<std::mutex> lk(mutex);
            // Keeps the text and not the packet, so later changes to the caller's object don't
            // alter the record. It is stored before the log line is added, so a test that has seen
            // the line in events() finds the text in sentTexts().
            sent.push_back(p.toString());
        }
        // Runs with the mutex released, so the hook may read the record or send another packet
        // without deadlock. Whatever the hook causes to be logged stands before the line for this
        // packet.
        if (onSend) onSend(p);
        add("send " + std::to_string(p.type) + " t=" + std::to_string(p.to) + " s=" + std::to_string(p.sessionId));
    }
    void onLogout() override {
        inited = false;
        add("logout");
    }
    // Returns a copy, so the caller can go through it while further events are added.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lk(mutex);
        return log;
    }
    // Compares whole lines: "send 3" does not match "send 3 t=42 s=123456789". It must not be
    // called with the mutex held, since events() locks it.
    size_t count(const std::string& e) {
        size_t n = 0;
        for (const auto& x : events()) n += x == e;
        return n;
    }
    // Guarded by mutex; use sentTexts() while the manager may still be sending.
    std::vector<std::string> sent;
    std::atomic<int> registeredWithoutQueue{0};
    // Set before the first call: where sent packets go besides the record.
    std::function<void(const VRLSignalPacket&)> onSend;
    std::vector<std::string> sentTexts() {
        std::lock_guard<std::mutex> lk(mutex);
        return sent;
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lk(mutex);
        log.push_back(e);
    }
    std::vector<std::string> log;
};

// Setters note their argument or are ignored, and getters answer from a field a test can set or
// with a fixed value. No real device is opened.
class FakeAudio : public VRLCallAudioPort {
public:
    void setNetQuality(std::shared_ptr<VRLCallQuality>) override {}
    // Notes just whether a session was given. Keeping the pointer would prolong the session's life
    // and could hide a missing owner.
    void setTransportSession(std::shared_ptr<VRLTransportSession> s) override { hasSession = s != nullptr; }
    void setCallMediaType(int32_t t) override { mediaType = t; }
    void Start() override {
        running = true;
        ++starts;
    }
    void Stop() override { running = false; }
    void setDelegate(std::shared_ptr<VRLAudioEngineDelegate> d) override { hasDelegate = d != nullptr; }
    void setSpeaker(bool on) override {
        speaker = on;
        ++speakerCalls;
    }
    void setLastAudioTime(int64_t ms) override { lastAudio = ms; }
    int getDenoiseLevel() override { return 1; }
    void setCallMode(int32_t m) override { callMode = m; }
    // A null map is noted as -1 and an empty one as 0, so the two can be told apart; a map of two
    // participants gives 2. The field also starts at -1, so that value alone does not prove a call
    // was made.
    void setActiveParticipants(std::shared_ptr<const std::unordered_map<long long, int>> m) override {
        members = m ? static_cast<int>(m->size()) : -1;
    }
    int64_t getLastAudioTime() override { return lastAudio.load(); }
    int getAudioQuality() override { return 2; }
    int getVoiceActivity() override { return 1; }
    int getJitterBuffersAverageLossRate() override { return jitterLoss.load(); }
    bool PrepareAudioSession() override {
        // Counted before the result is chosen, so refused attempts show up too.
        ++prepares;
        return prepareResult.load();
    }
    void CloseAudioSession() override { ++closes; }
    bool hasAudioDevice() override { return device.load(); }
    // Input and output have separate switches, so a test can let one device fail while the other
    // is created.
    bool createAudioDevice(bool isInput) override { return isInput ? inputOk.load() : outputOk.load(); }
    void startAudioDevice() override { ++deviceStarts; }
    // The pass-through settings: what was set is what is read back.
    int getAudioSampleRate() override { return sampleRate.load(); }
    void setAudioSampleRate(int r) override { sampleRate = r; }
    // Ignored: getAudioQuality keeps answering 2. In the same way getDenoiseLevel stays at 1
    // whatever setDenoiseLevel is given.
    void setAudioQuality(int) override {}
    bool isSpeakerOn() override { return speaker.load(); }
    void setMute(bool m) override { muted = m; }
    void setSpeakerMute(bool m) override { speakerMuted = m; }
    bool getisMuted() override { return muted.load(); }
    bool getisSpeakerMuted() override { return speakerMuted.load(); }
    void setDenoiseLevel(int) override {}
    int getMaxMixNum() override { return maxMix.load(); }
    void setMaxMixNum(int n) override { maxMix = n; }
    void setAudioAcceptList(std::shared_ptr<const std::unordered_set<long long>> l) override {
        // The list and its call count change under one lock, so a reader that holds the mutex sees
        // a matching pair. Both are plain fields and must be read under it.
        std::lock_guard<std::mutex> lk(mutex);
        acceptList = std::move(l);
        ++acceptListCalls;
    }
    // Null when no device manager was set or its owner has let it go.
    std::shared_ptr<VRLDeviceManager> deviceManager() override { return devices.lock(); }

    std::mutex mutex;
    std::shared_ptr<const std::unordered_set<long long>> acceptList;
    int acceptListCalls = 0;
    // Weak, so this fake does not keep the device manager alive past its owner.
    std::weak_ptr<VRLDeviceManager> devices;
    std::atomic<int> sampleRate{48000}, maxMix{5};
    std::atomic<bool> muted{false}, speakerMuted{false};
    std::atomic<bool> hasSession{false}, running{false}, hasDelegate{false}, speaker{false};
    std::atomic<int> mediaType{0}, starts{0}, speakerCalls{0}, prepares{0}, closes{0}, deviceStarts{0};
    std::atomic<int64_t> lastAudio{0};
    std::atomic<int> callMode{0}, jitterLoss{0}, members{-1};
    std::atomic<bool> prepareResult{true}, device{true}, inputOk{true}, outputOk{true};
};

// Besides recording calls, it can play a codec probe that hangs until it is cancelled, which lets
// a test see how the manager stops its probe thread.
class FakeVideo : public VRLCallVideoPort {
public:
    void setAudioEngine(std::shared_ptr<VRLCallAudioPort> a) override { linked = a != nullptr; }
    void setNetQuality(std::shared_ptr<VRLCallQuality>) override {}
    void setTransportSession(std::shared_ptr<VRLTransportSession> s) override { hasSession = s != nullptr; }
    void Start() override { running = true; }
    void Stop() override {
        running = false;
        ++stops;
    }
    void setDelegate(std::shared_ptr<VRLCallVideoEvents> d) override { hasDelegate = d != nullptr; }
    bool StartPreview() override {
        ++previews;
        return previewOk.load();
    }
    bool isCameraOn() override { return cameraOn.load(); }
    bool isCameraValid() override { return true; }
    void preCheckVideoAbilities(bool) override {
        // Raised on entry, while probeEnded is set on the way out, so a test can tell that a probe
        // is under way. The counter is shared by the whole process and not reset here, so compare
        // it with an earlier reading: 3 before and 4 after means one new probe.
        ++probes;
        if (slowProbe.load()) {
            // A probe slower than any bounded join: only a cancel ends it early.
            std::unique_lock<std::mutex> lk(probeMutex);
            // The wait gives up probeMutex, so cancelPreCheck can get in. The predicate is tested
            // before sleeping as well, so a cancel that came first is not lost, and spurious
            // wakeups do not end the probe. As cancelled is not reset, later slow probes on this
            // object end at once.
            probeWake.wait_for(lk, kSlowProbeLimit, [this] { return cancelled; });
        }
        probeEnded = true;
    }
    void cancelPreCheck() override {
        {
            // The flag must change under the lock; otherwise the probe could test it, miss the
            // notification and sleep on to its limit. The notification itself comes after the lock
            // is released, so the woken thread can take it straight away.
            std::lock_guard<std::mutex> lk(probeMutex);
            cancelled = true;
        }
        ++cancels;
        probeWake.notify_all();
    }
    VideoCodecCategory getVideoCodecCategory() override { return VideoCodecCategory{}; }
    int32_t getVideoPreset() override { return preset.load(); }
    void setCallMode(int32_t m) override { callMode = m; }
    // Same convention as in FakeAudio: -1 for a null map, otherwise its size.
    void setActiveParticipants(std::shared_ptr<const std::unordered_map<long long, int>> m) override {
        members = m ? static_cast<int>(m->size()) : -1;
    }

    void setCameraOn(bool on) override {
        cameraOn = on;
        ++cameraCalls;
    }
    void setVideoFramerate(int f) override { framerate = f; }
    int getVideoFramerate() override { return framerate.load(); }
    void setVideoPreset(int32_t p) override { preset = p; }
    VideoCodecMode getVideoEnCodecMode() override { return encodeMode.load(); }
    void setVideoEnCodecMode(VideoCodecMode m) override { encodeMode = m; }
    VideoCodecMode getVideoDeCodecMode() override { return decodeMode.load(); }
    void setVideoDeCodecMode(VideoCodecMode m) override { decodeMode = m; }
    OXVideoSize getMaxVideoSize() override { return OXVideoSize{maxWidth.load(), maxHeight.load()}; }
    void SetMaxVideoSize(const OXVideoSize& s) override {
        maxWidth = s.width;
        maxHeight = s.height;
    }
    void addExcludeEncoder(const std::string& name) override {
        std::lock_guard<std::mutex> lk(mutex);
        excluded.push_back(name);
    }
    void clearExcludeEncoders() override {
        std::lock_guard<std::mutex> lk(mutex);
        excluded.clear();
        // Counts calls on an empty list too, so a test can tell a clear from a list that was never
        // filled.
        ++excludeClears;
    }
    void setVideoTransformMetaCommandHandler(
        std::shared_ptr<OXDataSendRecvHandler<OXVideoTransformMetaCommand>> h) override {
        transformHandler = h;
        // Connects the receiver at once, so commands the handler delivers end up in transforms. A
        // null handler just releases the one held before.
        if (h) h->setRecvDelegate(transforms);
    }
    std::vector<std::string> excludedEncoders() {
        std::lock_guard<std::mutex> lk(mutex);
        return excluded;
    }

    // Records the transform commands the handler delivers.
    class TransformReceiver final : public OXDataHandlerRecvDelegate<OXVideoTransformMetaCommand> {
    public:
        void onReceiveData(const OXVideoTransformMetaCommand& c, long long from) override {
            std::lock_guard<std::mutex> lk(mutex);
            // The sender is stored with its command, so a test can check both, in order of
            // arrival.
            received.emplace_back(c, from);
        }
        std::vector<std::pair<OXVideoTransformMetaCommand, long long>> all() {
            std::lock_guard<std::mutex> lk(mutex);
            return received;
        }

    private:
        // A separate lock from FakeVideo::mutex: the nested class holds no reference to the engine
        // around it.
        std::mutex mutex;
        std::vector<std::pair<OXVideoTransformMetaCommand, long long>> received;
    };
    // Owned here as the engine owns it.
    std::shared_ptr<OXDataSendRecvHandler<OXVideoTransformMetaCommand>> transformHandler;
    std::shared_ptr<TransformReceiver> transforms = std::make_shared<TransformReceiver>();

    std::mutex mutex;
    std::vector<std::string> excluded;
    int excludeClears = 0;
    std::atomic<bool> previewOk{true}, cameraOn{false};
    std::atomic<int> cameraCalls{0}, framerate{15}, maxWidth{0}, maxHeight{0};
    std::atomic<VideoCodecMode> encodeMode{VIDEO_CODEC_MODE_AUTO}, decodeMode{VIDEO_CODEC_MODE_AUTO};

    // Longer than the call manager's bounded join of its threads.
    static constexpr std::chrono::seconds kSlowProbeLimit{90};

    // Every probe of the process, whichever engine ran it.
    static std::atomic<int> probes;
    // Set before a probe starts: it runs until cancelled.
    std::atomic<bool> slowProbe{false}, probeEnded{false};
    std::atomic<int> cancels{0};
    std::mutex probeMutex;
    std::condition_variable probeWake;
    bool cancelled = false;  // under probeMutex
    std::atomic<bool> linked{false}, hasSession{false}, running{false}, hasDelegate{false};
    std::atomic<int> stops{0}, previews{0}, preset{3}, callMode{0}, members{-1};
};

// A delegate that counts established calls and where the callback ran.
class CountingDelegate : public VRLCallManagerDelegate {
public:
    // A callback the test did not provoke raises a counter and does not break off the manager's
    // thread; the test can check for zero afterwards.
    void onReceiveRing(long long, long long) override { ++unexpected; }
    void onCallEstablished(long long sid) override {
        if (onQueue && onQueue()) ++onTheQueue;
        lastSid = sid;
        // Raised last, so a test that waits for this count finds lastSid and onTheQueue already
        // updated.
        ++established;
    }
    std::string nameOfCallerWithUid(long long) override {
        ++unexpected;
        return {};
    }
    std::string phoneNumberOfCallerWithUid(long long) override {
        ++unexpected;
        return {};
    }
    std::string localizedStringOfKey(std::string) override {
        ++unexpected;
        return {};
    }

    // Tells whether the current thread is on the manager's queue. While it is empty, onTheQueue
    // stays 0. It is not synchronised, so set it before callbacks can arrive.
    std::function<bool()> onQueue;
    std::atomic<int> established{0}, onTheQueue{0}, unexpected{0};
    std::atomic<long long> lastSid{0};
};

}  // namespace calltest

namespace calltest {

// The three ids differ, so a mix-up shows in the recorded lines: a packet to the peer in this call
// ends in t=42 s=123456789.
constexpr long long kSelf = 7301;
constexpr long long kPeer = 42;
constexpr long long kSid = 123456789;

struct CallFixture {
    // `registered`: the facade registered (media sessions can be made).
    // `data`: the data engine the manager is made with (none by default).
    // `option`: the registration, whose "env" says where the facade's REST
    // requests go (nowhere by default).
    explicit CallFixture(bool registered = true, long long uid = kSelf, std::shared_ptr<VRLDataEngine> data = nullptr,
                         const VRLOption& option = VRLOption("call-test", "")) {
        // The audio member is already filled here, because default member initialisers run before
        // the constructor body.
        build(registered, uid, std::move(data), option, audio);
    }
    // Registered, with `audioPort` in place of the scripted audio engine.
    explicit CallFixture(std::shared_ptr<VRLCallAudioPort> audioPort) {
        // The manager gets audioPort alone, so the audio member still exists but its counters stay
        // at their starting values.
        build(true, kSelf, nullptr, VRLOption("call-test", ""), std::move(audioPort));
    }
    ~CallFixture() {
        // A torn-down manager has no machine left to wait for.
        if (manager && VRLCallManagerTestPeer::queue(*manager) && !manager->currentCallState().empty()) {
            // A call still in progress is ended first, since waiting for Idle would otherwise have
            // nothing to bring it about.
            if (manager->currentCallState() != "Idle") fire("end");
            waitIdleAndClean();
        }
        // An owner's teardown: the manager's device threads end before the
        // manager is let go, so none outlives the test.
        if (manager) {
            const std::string state = manager->currentCallState();
            // The state is read afresh because the steps above may have changed it. Teardown runs
            // only from Idle or when no machine is left, not in the middle of a call.
            if (state.empty() || state == "Idle") manager->destory();
        }
        // Comes after the manager's teardown, because the manager works on top of this facade.
        if (sdwan) sdwan->close();
    }
    std::shared_ptr<VRLStateMachine> machine() { return manager->stateMachineForTesting(); }
    // The payload is a valid pointer to a JSON null, not a null pointer. A live machine is
    // required; after a teardown there is none, which is why the destructor looks at the state
    // first.
    bool fire(const std::string& event) { return machine()->fireEvent(event, std::make_shared<nlohmann::json>()); }
    // Fills the record as the call flows do before the first event.
    void prepareCall(int mode, int media) {
        // This is the manager's own record and not a copy, so the writes take effect directly and
        // belong before the first event.
        auto info = manager->getCurrentCallInfo();
        info->mode = mode;
        info->uid = kSelf;
        // Only mode 1 has a single peer: prepareCall(1, media) sets 42, while another mode sets
        // -1.
        info->peer = mode == 1 ? kPeer : -1;
        info->sessionId = kSid;
        info->mediaType = media;
    }
    void waitIdleAndClean();
    void waitCollectorIdle();

    // Declared first and therefore destroyed last: the manual clock and the directory exist before
    // build runs and outlast the facade and the manager.
    vrl::ScopedManualClock clock;
    vrltest::TestDataDir dir;
    std::shared_ptr<facadetest::ScriptedFactory> factory;
    std::shared_ptr<CallSignalManager> signals;
    // Shared with the manager, so a test can set switches and read counters through this pointer
    // while the manager uses the same object.
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
    std::shared_ptr<VRLSdwan> sdwan;
    std::shared_ptr<VRLCallManager> manager;

private:
    void build(bool registered, long long uid, std::shared_ptr<VRLDataEngine> data, const VRLOption& option,
               std::shared_ptr<VRLCallAudioPort> audioPort) {
        VRLDispatch::sharedInst().init(2);
        factory = std::make_shared<facadetest::ScriptedFactory>(uid, false);
        signals = std::make_shared<CallSignalManager>();
        // Has to be set before the facade is created, so that the factory already holds the
        // recorder when the facade asks for a signal manager.
        factory->signal = signals;
        if (registered) {
            sdwan = VRLSdwan::createWithEnv(option, factory, dir.path());
        } else {
            // Here the facade is constructed directly with no registration, so the recorder is put
            // in place by hand.
            sdwan = std::make_shared<VRLSdwan>(factory);
            sdwan->signalManager = signals;
        }
        // The facade comes first because the manager is built on it. The video port is passed as a
        // shared copy, which leaves the fixture's own pointer usable.
        manager = VRLCallManager::createWithSdwan(sdwan, std::move(audioPort), video, std::move(data));
    }
};

}  // namespace calltest
