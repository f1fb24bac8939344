// The video engine over a media session, the fake codecs and a scripted
// camera: settings, lifecycle, the receive path's refusals and bounds,
// key-frame requests, transform commands, load control, and two engines in
// one process carrying video from one to the other.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "VRLKit/Call/Ports/VRLCallVideoEngineAdapter.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/VRLKit/Video/AcceptingCamera.h"
#include "tests/VRLKit/Video/FakeVideoCodec.h"
#include "tests/VRLKit/Video/FakeVideoDecoder.h"
#include "tests/VRLKit/Video/TestImages.h"
#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

using namespace sessiontest;

namespace {

constexpr long long kSid = 4343;
constexpr long long kUidA = 11;
constexpr long long kUidB = 22;
constexpr long long kStranger = 99;

class RecordingDelegate : public VRLVideoEngineDelegate {
public:
    void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>,
                                 long long uid) override {
        std::lock_guard<std::mutex> lock(mutex);
        remote.push_back(uid);
    }
    void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>) override {
        ++local;
    }
    void onStopAcceptVideo(bool stop) override { stopped = stop ? 1 : 0; }
    size_t remoteCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return remote.size();
    }
    std::mutex mutex;
    std::vector<long long> remote;
    std::atomic<int> local{0};
    std::atomic<int> stopped{-1};
};

// The data channel's handler for transform commands, recording what is sent.
class RecordingTransformHandler final : public OXDataSendRecvHandler<OXVideoTransformMetaCommand> {
public:
    void onReceiveRawData(shared_const_buffer, long long) override {}
    bool sendData(const OXVideoTransformMetaCommand& c, long long to) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({c, to});
        return true;
    }
    void setRecvDelegate(std::weak_ptr<OXDataHandlerRecvDelegate<OXVideoTransformMetaCommand>> r) override {
        receiver = std::move(r);
    }
    std::mutex mutex;
    std::vector<std::pair<OXVideoTransformMetaCommand, long long>> sent;
    std::weak_ptr<OXDataHandlerRecvDelegate<OXVideoTransformMetaCommand>> receiver;
};

shared_const_buffer contextBytes(bool key) {
    VRLVideoFrameContext c;
    if (key) c.setFlag(VRLVideoFrameFlagIFrame);
    return c.toData();
}

std::shared_ptr<const VRLTransportSession::ParticipantMap> members(std::initializer_list<long long> uids) {
    auto m = std::make_shared<VRLTransportSession::ParticipantMap>();
    for (const long long u : uids) (*m)[u] = 1;
    return m;
}

// One engine on a session of a fake link.
// A camera whose session cannot be made.
class BrokenCamera : public AcceptingCamera {
public:
    using AcceptingCamera::AcceptingCamera;
    bool createCaptureSession(const std::function<void()>&) override { return false; }
};
void* brokenCamera(VRLVideoCapture* owner) { return new BrokenCamera(owner); }

struct Kit {
    Kit(long long uid, std::shared_ptr<FakeSessionSocket> socket) : member(uid, kSid, std::move(socket)) {
        member.session->init();
        engine->m_captureImplFactory = AcceptingCamera::create;
        engine->m_encoderImplFactory = vrltest::FakeEncoderControl::factory;
        engine->m_decoderImplFactory = vrltest::FakeVideoDecoderImpl::factory;
        engine->m_delegate = delegate;
        engine->isLowEndDevice = [] { return false; };
    }
    ~Kit() {
        engine->Stop();
        engine->joinHelperThreadsForTesting();
        vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ());
    }
    void start(std::initializer_list<long long> uids) {
        member.session->setActiveParticipants(members(uids));
        engine->setTransportSession(member.session);
        ASSERT_TRUE(engine->Start());
    }
    Member member;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VRLVideoEngine> engine = VRLVideoEngine::init();
};

// A decoder whose support query cancels the probe that asks it, as the
// owner's teardown on another thread does while that codec is opened.
class CancellingDecoder : public vrltest::FakeVideoDecoderImpl {
public:
    using FakeVideoDecoderImpl::FakeVideoDecoderImpl;
    static void* factory(VRLVideoDecoder* wrapper) { return new CancellingDecoder(wrapper); }
    VideoCodecSupport queryCodecSupport(VideoCodecCategory) const override {
        ++queries;
        if (const auto e = engine.lock()) e->cancelPreCheck();
        return VIDEO_CODEC_SUPPORT_HARDWARE;
    }
    static inline std::weak_ptr<VRLVideoEngine> engine;
    static inline std::atomic<int> queries{0};

private:
    ~CancellingDecoder() override = default;
};

// A decoder whose support query holds the probe until the engine that runs
// it has lost its last holder, as a slow codec does while the owner goes.
// It returns the moment the last reference goes, while the engine's
// destructor may not have run yet: the probe must learn that its engine
// went from the owner's release itself, not only from the destructor.
class HeldDecoder : public vrltest::FakeVideoDecoderImpl {
public:
    using FakeVideoDecoderImpl::FakeVideoDecoderImpl;
    static void* factory(VRLVideoDecoder* wrapper) { return new HeldDecoder(wrapper); }
    VideoCodecSupport queryCodecSupport(VideoCodecCategory) const override {
        ++queries;
        vrl::test::waitUntil([] { return engine.expired(); });
        return VIDEO_CODEC_SUPPORT_SOFTWARE;
    }
    static inline std::weak_ptr<VRLVideoEngine> engine;
    static inline std::atomic<int> queries{0};

private:
    ~HeldDecoder() override = default;
};

class VideoEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 0);
        tzset();
        VRLDispatch::sharedInst().init(2);
        VRLVideoEngine::resetProcessStateForTesting();
        vrltest::FakeEncoderControl::instance().resetForTest();
        VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(1);
    }
    void TearDown() override {
        VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(-1);
        VRLVideoEngine::resetProcessStateForTesting();
    }
    FakeSessionLink link{0.0, 1};
};

}  // namespace

// A cancelled probe ends after the codec it is asking about and leaves the
// table unfinished; the engine starts no probe after that.
TEST_F(VideoEngineTest, ACancelledProbeEndsAfterTheCodecItIsAsking) {
    const auto engine = VRLVideoEngine::init();
    engine->m_encoderImplFactory = vrltest::FakeEncoderControl::factory;
    engine->m_decoderImplFactory = CancellingDecoder::factory;
    CancellingDecoder::engine = engine;
    CancellingDecoder::queries = 0;
    engine->preCheckVideoAbilities(true);
    EXPECT_EQ(CancellingDecoder::queries.load(), 1);
    EXPECT_EQ(VRLVideoEngine::codecSupport(VIDEO_CODEC_H264, false), VIDEO_CODEC_SUPPORT_HARDWARE);
    EXPECT_EQ(VRLVideoEngine::codecSupport(VIDEO_CODEC_H265, false), VIDEO_CODEC_SUPPORT_NONE);
    // The table is unfinished, so nothing is ruled out yet but a category
    // outside it.
    EXPECT_TRUE(VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_VP9));
    EXPECT_FALSE(VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_NONE));
    EXPECT_FALSE(VRLVideoEngine::IsSupportHWEncode(static_cast<VideoCodecCategory>(kVideoCodecCategoryMax + 1)));
    engine->preCheckVideoAbilities(true);
    EXPECT_EQ(CancellingDecoder::queries.load(), 1);
}

// An engine that opened its camera goes when its owner lets it go, however
// the preview ended, and on the owner's thread: neither the capture nor the
// probe running meanwhile nor the camera's teardown keeps it. The capture
// used to hold the engine until Stop, and the probe and the teardown thread
// held it while they ran, so it went on one of them or never.
TEST_F(VideoEngineTest, AnEngineThatPreviewedGoesWithItsOwnersLastReference) {
    enum class Ending { kStillPreviewing, kCameraOff, kStopped };
    for (const Ending ending : {Ending::kStillPreviewing, Ending::kCameraOff, Ending::kStopped}) {
        SCOPED_TRACE(static_cast<int>(ending));
        VRLVideoEngine::resetProcessStateForTesting();
        HeldDecoder::queries = 0;
        auto engine = VRLVideoEngine::init();
        engine->m_captureImplFactory = AcceptingCamera::create;
        engine->m_encoderImplFactory = vrltest::FakeEncoderControl::factory;
        engine->m_decoderImplFactory = HeldDecoder::factory;
        engine->isLowEndDevice = [] { return false; };
        HeldDecoder::engine = engine;
        ASSERT_TRUE(engine->StartPreview());
        ASSERT_TRUE(engine->setCameraOn(true));
        ASSERT_TRUE(engine->getDevice());
        // The probe is asking its first decoder while the engine goes.
        ASSERT_TRUE(vrl::test::waitUntil([] { return HeldDecoder::queries.load() > 0; }));
        if (ending == Ending::kCameraOff) {
            EXPECT_TRUE(engine->setCameraOn(false));
        }
        if (ending == Ending::kStopped) {
            engine->Stop();
        }
        const std::weak_ptr<VRLVideoEngine> weak = engine;
        engine.reset();
        EXPECT_TRUE(weak.expired()) << "something besides its owner still holds the engine";
        EXPECT_EQ(HeldDecoder::queries.load(), 1) << "the probe goes on after its engine went";
    }
}

// Every codec here encodes in software only: once the probe has finished,
// hardware encoding is ruled out unless the integrator says it is there.
TEST_F(VideoEngineTest, AssumedHardwareEncodingHoldsAfterTheProbe) {
    const auto engine = VRLVideoEngine::init();
    engine->m_encoderImplFactory = vrltest::FakeEncoderControl::factory;
    engine->m_decoderImplFactory = vrltest::FakeVideoDecoderImpl::factory;
    EXPECT_FALSE(VRLVideoEngine::assumeHwEncode());
    engine->preCheckVideoAbilities(true);
    ASSERT_TRUE(VRLVideoEngine::allPreChecked());
    EXPECT_FALSE(VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H264));

    VRLVideoEngine::setAssumeHwEncode(true);
    EXPECT_TRUE(VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H264));
    EXPECT_TRUE(VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H265));
    EXPECT_FALSE(VRLVideoEngine::IsSupportHWEncode(static_cast<VideoCodecCategory>(kVideoCodecCategoryMax + 1)));
    VRLVideoEngine::setAssumeHwEncode(false);
    EXPECT_FALSE(VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H265));
}

// HEVC is sent only by a client with a hardware HEVC encoder, which the full
// probe finds out. A codec chosen before that probe finished must not fix
// "no HEVC" for the rest of the process.
TEST_F(VideoEngineTest, HevcChosenOnceTheFullProbeFindsAHardwareEncoder) {
    constexpr long long kMember = 42;
    vrltest::FakeEncoderControl::instance().setSupport(VIDEO_CODEC_SUPPORT_HARDWARE);
    const auto engine = VRLVideoEngine::init();
    engine->m_encoderImplFactory = vrltest::FakeEncoderControl::factory;
    engine->m_decoderImplFactory = vrltest::FakeVideoDecoderImpl::factory;
    EXPECT_EQ(engine->decideVideoCodecForUser(kMember, false, nullptr), VIDEO_CODEC_H264);
    // The short probe asks about H.264 only.
    engine->preCheckVideoAbilities(false);
    ASSERT_FALSE(VRLVideoEngine::allPreChecked());
    EXPECT_EQ(engine->decideVideoCodecForUser(kMember, false, nullptr), VIDEO_CODEC_H264);
    engine->preCheckVideoAbilities(true);
    ASSERT_TRUE(VRLVideoEngine::allPreChecked());
    EXPECT_EQ(engine->decideVideoCodecForUser(kMember, false, nullptr), VIDEO_CODEC_H265);
    EXPECT_EQ(engine->decideVideoCodecForUser(kMember, true, nullptr), VIDEO_CODEC_H264);
}

TEST_F(VideoEngineTest, SettingsBeforeStart) {
    vrltest::LogCapture log;
    auto e = VRLVideoEngine::init();
    // Stop on an engine that never ran changes nothing and says nothing.
    e->Stop();
    EXPECT_FALSE(log.contains("Stop video engine"));

    EXPECT_FALSE(e->setVideoMaxAvergeBitrate(24));
    EXPECT_TRUE(log.contains("Cannot set max video bitrate to 24"));
    EXPECT_EQ(e->getVideoMaxAvergeBitrate(), 500000u);
    EXPECT_TRUE(e->setVideoMaxAvergeBitrate(25));
    EXPECT_EQ(e->getVideoMaxAvergeBitrate(), 25u);

    e->setVideoFramerate(0);
    EXPECT_TRUE(log.contains("Wrong framerate toset:0. ignore"));
    EXPECT_EQ(e->getVideoFramerate(), -1);
    e->setVideoFramerate(15);
    EXPECT_TRUE(log.contains("Try set  framerate at :15"));
    e->setVideoFramerate(15);  // the same rate again: the rate is the default one again
    EXPECT_TRUE(log.contains("Try set default framerate at :15"));

    EXPECT_TRUE(e->setVideoDeCodecMode(VIDEO_CODEC_MODE_AUTO));
    EXPECT_FALSE(log.contains("set video decode mode"));
    EXPECT_TRUE(e->setVideoDeCodecMode(VIDEO_CODEC_MODE_SOFTWARE));
    EXPECT_TRUE(log.contains("set video decode mode, codec_mode:1"));

    EXPECT_TRUE(e->SetMaxVideoSize({864, 480}));
    EXPECT_EQ(e->getMaxVideoSize().width, 848);
    EXPECT_FALSE(e->SetMaxVideoSize({0, 720}));
    EXPECT_EQ(e->getMaxVideoSize().width, 848);
    EXPECT_TRUE(e->SetMaxVideoSize({720, 576}));
    EXPECT_EQ(e->getMaxVideoSize().width, 720);
    EXPECT_EQ(e->getMaxVideoSize().height, 576);

    // Without streams the category is only stored.
    EXPECT_FALSE(e->setVideoCodecCategory(VIDEO_CODEC_H264));
    EXPECT_EQ(e->getVideoCodecCategory(), VIDEO_CODEC_H264);
    EXPECT_FALSE(e->setCameraId(VRLDeviceId()));
    EXPECT_TRUE(log.contains("set_camera_id::no_capture"));
    EXPECT_FALSE(e->isCameraValid());
    EXPECT_EQ(e->getCameraOrientation(), 0);
    EXPECT_FALSE(e->sendVideoTransformMetaCommand(OXVideoTransformMetaCommand()));
}

TEST_F(VideoEngineTest, ViewsKeepTheFirstRegistration) {
    struct View : VRLGLView {
        explicit View(long long id) : id(id) {}
        long long viewIdentifier() const override { return id; }
        long long id;
    };
    auto e = VRLVideoEngine::init();
    auto first = std::make_shared<View>(1);
    e->registerGLView(first, 5);
    e->registerGLView(std::make_shared<View>(2), 5);
    EXPECT_TRUE(e->hasRegisteredViewForTesting(5));
    e->unRegisterGLView(std::make_shared<View>(3), 5);  // another view object still removes the entry
    EXPECT_FALSE(e->hasRegisteredViewForTesting(5));
}

TEST_F(VideoEngineTest, StartStopAndStartAgain) {
    Kit a(kUidA, link.socket(0));
    a.start({kUidA, kUidB});
    EXPECT_TRUE(a.engine->isStarted());
    EXPECT_TRUE(a.engine->isPreviewStartedForTesting());
    EXPECT_TRUE(a.engine->isCameraOn());
    const auto main = a.engine->mainStream();
    ASSERT_TRUE(main);
    ASSERT_TRUE(a.engine->thumbStream());
    EXPECT_TRUE(a.member.session->cameraOn());
    EXPECT_TRUE(a.member.session->decoderCapacity());
    EXPECT_EQ(a.member.session->videoDelegate().get(), a.engine.get());
    // The default rate is derived at preview start: a desktop before the full probe.
    EXPECT_EQ(main->getExpectedFrameRate(), 30);

    // A second Start leaves the streams alone.
    EXPECT_TRUE(a.engine->Start());
    EXPECT_EQ(a.engine->mainStream(), main);

    a.engine->Stop();
    EXPECT_FALSE(a.engine->isStarted());
    EXPECT_FALSE(a.engine->mainStream());
    EXPECT_FALSE(a.engine->getDevice());
    EXPECT_FALSE(a.engine->getTransportSession());
    EXPECT_FALSE(a.member.session->cameraOn());
    EXPECT_FALSE(a.member.session->videoDelegate()) << "the session no longer holds the stopped engine";
    EXPECT_EQ(a.engine->getVideoFramerate(), -1);
    EXPECT_EQ(a.engine->getVideoPreset(), 0);

    a.start({kUidA, kUidB});
    EXPECT_TRUE(a.engine->mainStream());
    EXPECT_NE(a.engine->mainStream(), main);
}

// Stop waits for an encoder switch still under way. The switch thread holds
// the stream, and through its delegate the engine, so one left running ended
// them later on its own thread: at a process's exit that came after the
// kit's dispatch had gone, and the engine's strand met a destroyed service.
TEST_F(VideoEngineTest, StopWaitsForAnEncoderSwitchUnderWay) {
    constexpr auto kReleaseAfter = std::chrono::milliseconds(100);
    auto& control = vrltest::FakeEncoderControl::instance();
    Kit a(kUidA, link.socket(0));
    a.start({kUidA, kUidB});
    const auto main = a.engine->mainStream();
    ASSERT_TRUE(main);
    control.setReadyDelayMs(-1);
    control.holdReadyQueries(true);
    ASSERT_TRUE(main->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    ASSERT_TRUE(vrl::test::waitUntil([&] { return control.readyQueriesWaiting() > 0; }));

    std::atomic<bool> released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(kReleaseAfter);
        released.store(true);
        control.holdReadyQueries(false);
    });
    a.engine->Stop();
    const bool releasedBeforeStopReturned = released.load();
    const int stillRunning = VRLVideoSessionOut::runningSwitchThreadsForTesting();
    releaser.join();
    EXPECT_TRUE(releasedBeforeStopReturned) << "Stop returned while the switch was held";
    EXPECT_EQ(stillRunning, 0) << "a switch thread outlived the engine's stop";
}

TEST_F(VideoEngineTest, StartWithoutACameraStillStarts) {
    Kit a(kUidA, link.socket(0));
    a.engine->m_captureImplFactory = brokenCamera;
    a.member.session->setActiveParticipants(members({kUidA, kUidB}));
    a.engine->setTransportSession(a.member.session);
    EXPECT_FALSE(a.engine->Start());
    EXPECT_TRUE(a.engine->isStarted());
    EXPECT_TRUE(a.engine->mainStream());
    EXPECT_FALSE(a.engine->isPreviewStartedForTesting());
    EXPECT_FALSE(a.engine->getDevice()) << "the failed capture is dropped so the next attempt makes a new one";
}

TEST_F(VideoEngineTest, CameraOffAndOn) {
    Kit a(kUidA, link.socket(0));
    a.start({kUidA, kUidB});
    EXPECT_TRUE(a.engine->setCameraOn(true));  // already on
    EXPECT_TRUE(a.engine->setCameraOn(false));
    EXPECT_FALSE(a.engine->isCameraOn());
    EXPECT_FALSE(a.member.session->cameraOn());
    EXPECT_TRUE(a.engine->setCameraOn(true));
    EXPECT_TRUE(a.engine->isCameraOn());
    EXPECT_TRUE(a.member.session->cameraOn());
}

TEST_F(VideoEngineTest, ReceivedFramesAreRefusedOrRouted) {
    vrltest::LogCapture log;
    Kit b(kUidB, link.socket(1));
    b.start({kUidA, kUidB});
    const auto payload = shared_const_buffer(std::string(100, 'x'));
    struct Case {
        const char* what;
        shared_const_buffer payload;
        shared_const_buffer context;
        long long from;
    };
    const Case refused[] = {
        {"context too short", payload, shared_const_buffer(std::string("\x01\x02\x03\x04\x05", 5)), kUidA},
        {"context too long", payload, shared_const_buffer(std::string(7, '\0')), kUidA},
        {"no context", payload, shared_const_buffer(), kUidA},
        {"member nobody asked for", payload, contextBytes(true), kStranger},
        {"this member's own id, which the list names", payload, contextBytes(true), kUidB},
        {"empty frame", shared_const_buffer(), contextBytes(true), kUidA},
        {"frame over the limit", shared_const_buffer(std::string(VRLVideoEngine::kMaxReceivedFrameBytes + 1, 'x')),
         contextBytes(true), kUidA},
    };
    int refusedSoFar = 0;
    for (const auto& c : refused) {
        b.engine->didReceiveVideoData(b.member.session, c.payload, c.context, 1, c.from);
        EXPECT_EQ(b.engine->refusedReceivedFramesForTesting(), ++refusedSoFar) << c.what;
        EXPECT_EQ(b.engine->sessionInCountForTesting(), 0u) << c.what;
    }
    EXPECT_TRUE(log.contains("received first frame context from 11 incorrect"));

    // A key frame from an active member makes its session, is decoded and
    // reaches the delegate on the main strand.
    b.engine->didReceiveVideoData(b.member.session, payload, contextBytes(true), 1, kUidA);
    EXPECT_EQ(b.engine->sessionInCountForTesting(), 1u);
    EXPECT_TRUE(vrl::test::waitUntil([&] { return b.delegate->remoteCount() >= 1; }));
    EXPECT_EQ(b.delegate->remote[0], kUidA);

    // A member leaving the call takes its session with it.
    b.engine->setActiveParticipants(members({kUidB, 33}));
    EXPECT_EQ(b.engine->sessionInCountForTesting(), 0u);
}

TEST_F(VideoEngineTest, DecodedFramesWaitAtMostTenDeep) {
    Kit b(kUidB, link.socket(1));
    b.start({kUidA, kUidB});
    // Hold the main strand so nothing is delivered meanwhile.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> holding{false};
    VRLDispatch::sharedInst().runAsyncOnMainQueue([&] {
        holding = true;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(vrl::test::waitUntil([&] { return holding.load(); }));
    for (int i = 0; i < 25; ++i) {
        b.engine->receiveVideoFrame(vrltest::makeI420(4, 4), std::make_shared<VRLVideoFrameContext>(),
                                    static_cast<unsigned long long>(kUidA));
    }
    EXPECT_EQ(b.engine->retainedRemoteFramesForTesting(), VRLVideoEngine::kMaxRetainedRemoteFrames);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ()));
    EXPECT_EQ(b.delegate->remoteCount(), static_cast<size_t>(VRLVideoEngine::kMaxRetainedRemoteFrames));
    EXPECT_EQ(b.engine->retainedRemoteFramesForTesting(), 0);
}

TEST_F(VideoEngineTest, KeyFrameRequestFloodIsBounded) {
    Kit a(kUidA, link.socket(0));
    a.start({kUidA, kUidB});
    // The requester's session exists once it sent a frame.
    a.engine->didReceiveVideoData(a.member.session, shared_const_buffer(std::string(10, 'x')), contextBytes(true), 1,
                                  kUidB);
    auto cap = std::make_shared<OXVideoDecoderCapacity>();
    cap->entries[0] = {VIDEO_CODEC_H264, VIDEO_CODEC_SUPPORT_SOFTWARE};
    cap->value = 1;
    for (int i = 0; i < 1000; ++i) {
        a.engine->askForIFrameFrom(a.member.session, kUidB, false, i % 2 ? cap : nullptr);
        a.engine->askForIFrameFrom(a.member.session, kUidB, true, cap);
        a.engine->askForIFrameFrom(a.member.session, kStranger, false, cap);
    }
    // A forced key frame is a mark on the encoder's next frame, so a flood
    // costs at most one key frame per encoded frame; requests of strangers
    // make nothing.
    EXPECT_EQ(a.engine->sessionInCountForTesting(), 1u);
    // The request brought the member's decoder capacity.
    const auto in = a.engine->sessionInOf(kUidB);
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->getMemberView());
    EXPECT_EQ(in->getMemberView()->decoderCapacity.entries[0].codec, VIDEO_CODEC_H264);
}

TEST_F(VideoEngineTest, TransformCommands) {
    vrltest::LogCapture log;
    Kit a(kUidA, link.socket(0));
    a.start({kUidA, kUidB});
    auto handler = std::make_shared<RecordingTransformHandler>();
    a.engine->setVideoTransformMetaCommandHandler(handler);
    ASSERT_EQ(handler->receiver.lock().get(), a.engine.get()) << "the handler hands commands to the engine";
    a.engine->didReceiveVideoData(a.member.session, shared_const_buffer(std::string(10, 'x')), contextBytes(true), 1,
                                  kUidB);
    const auto in = a.engine->sessionInOf(kUidB);
    ASSERT_TRUE(in);

    auto command = [](const char* op, long long opuid, long long tuid) {
        OXVideoTransformMetaCommand c;
        c.op = op;
        c.opuid = opuid;
        c.tuid = tuid;
        c.mh = true;
        c.matrix = true;
        c.m[2] = 0.5f;
        return c;
    };
    auto remoteMeta = [&] { return std::atomic_load(&in->transformMeta); };

    // A member naming someone else as the operator is refused.
    a.engine->onReceiveData(command("change", 33, kUidB), kUidB);
    EXPECT_TRUE(log.contains("Video transform cmd opuid 33 should be from 22."));
    EXPECT_FALSE(remoteMeta()->isActive());

    struct Step {
        const char* op;
        bool active;
        bool matrix;
    };
    const Step steps[] = {{"change", true, true}, {"reset", true, false}, {"repeat", true, true},
                          {"cancel", false, true}, {"confirm", true, true}};
    for (const auto& s : steps) {
        a.engine->onReceiveData(command(s.op, kUidB, kUidB), kUidB);
        const auto meta = remoteMeta();
        EXPECT_EQ(meta->isActive(), s.active) << s.op;
        EXPECT_EQ(meta->matrix, s.matrix) << s.op;
        EXPECT_TRUE(meta->mh) << s.op;
        EXPECT_FLOAT_EQ(meta->m[2], 0.5f) << s.op;
    }
    a.engine->onReceiveData(command("spin", kUidB, kUidB), kUidB);
    EXPECT_TRUE(log.contains("Unknown op :spin. Ignore cmd from 22, to 22"));

    // A decoded frame of that member carries its transform.
    in->decodeOutput(vrltest::makeI420(4, 4), std::make_shared<VRLVideoFrameContext>());

    // Sent commands apply locally first, go to everyone, and name this user
    // as the operator whatever the caller wrote.
    EXPECT_TRUE(a.engine->sendVideoTransformMetaCommand(command("change", 777, kUidA)));
    EXPECT_TRUE(a.engine->localTransformMeta()->isActive());
    {
        std::lock_guard<std::mutex> lock(handler->mutex);
        ASSERT_EQ(handler->sent.size(), 1u);
        EXPECT_EQ(handler->sent[0].first.opuid, kUidA);
        EXPECT_EQ(handler->sent[0].second, 0);
    }
    // Captured frames carry the local transform while it is active.
    a.engine->onNewVideoCaptureData(vrltest::makeI420(16, 16), std::make_shared<VRLVideoFrameContext>());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return a.delegate->local.load() >= 1; }));
    a.engine->Stop();
    EXPECT_FALSE(a.engine->localTransformMeta()->isActive()) << "Stop ends the local transform";
}

TEST_F(VideoEngineTest, CpuLoadLowersAndRestoresTheCameraRate) {
    vrl::ScopedManualClock manual;
    vrltest::LogCapture log;
    Kit a(kUidA, link.socket(0));
    a.start({kUidA, kUidB});
    const auto capture = a.engine->getDevice();
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->getCaptureFrameRate(), 30);

    VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(100);
    const int rising[] = {7, 9, 10};
    for (const int level : rising) {
        a.engine->checkGpuLoad();
        EXPECT_EQ(VRLVideoEngine::cpuHighLoadLevel(), level);
    }
    EXPECT_TRUE(log.contains("CPU usage too high. Will reduce encode video framerate."));
    // 30 -> 27 at level 7, then 3 once the level passes 8.
    EXPECT_EQ(capture->getWanttedFrameRate(), 3);
    EXPECT_EQ(a.engine->mainStream()->getExpectedFrameRate(), 3);

    // Falling needs 5 s since the last change.
    VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(20);
    a.engine->checkGpuLoad();
    EXPECT_EQ(VRLVideoEngine::cpuHighLoadLevel(), 10);
    // Moving the clock also lets the engine's own repeating check run; both
    // run on the main strand, so whichever comes first makes the step.
    vrl::KitClock::advanceMsForTesting(5000);
    VRLDispatch::sharedInst().runOnMainQueue([&] { a.engine->checkGpuLoad(); });
    ASSERT_TRUE(vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ()));
    EXPECT_EQ(VRLVideoEngine::cpuHighLoadLevel(), 5);  // (10 + 4 + 2) / 3
    EXPECT_TRUE(log.contains("CPU usage level less than 8. Set reduce video framerate to normal."));
    // Measured level 2: 3 + 2 = 5, raised to 6, and to at least 24.
    EXPECT_EQ(capture->getWanttedFrameRate(), 24);
    EXPECT_EQ(a.engine->mainStream()->getExpectedFrameRate(), 24);
}

TEST_F(VideoEngineTest, HighCpuLevelSkipsCapturedFrames) {
    Kit a(kUidA, link.socket(0));
    a.start({kUidA, kUidB});
    const int wanted = a.engine->getDevice()->getWanttedFrameRate();
    // Frames are skipped only while the camera delivers the engine's rate.
    ASSERT_EQ(wanted, a.engine->getVideoFramerate());
    // A level change just now: the load check (every 2 s) cannot lower it during the test.
    VRLVideoEngine::resetProcessStateForTesting(8, vrl::KitClock::steadyMs());
    for (int i = 0; i < 9; ++i) {
        a.engine->onNewVideoCaptureData(vrltest::makeI420(16, 16), std::make_shared<VRLVideoFrameContext>());
    }
    ASSERT_TRUE(vrl::test::drainStrand(VRLDispatch::sharedInst().mainQ()));
    EXPECT_EQ(a.delegate->local.load(), 6) << "every third frame dropped at level 8";
    EXPECT_EQ(a.engine->mainStream()->getExpectedFrameRate(), wanted * 2 / 3);
}

TEST_F(VideoEngineTest, OneParticipantSendsNothing) {
    Kit a(kUidA, link.socket(0));
    a.start({kUidA});
    link.socket(0)->clearSent();
    a.engine->outputVideoData(shared_const_buffer(std::string(50, 'v')), std::make_shared<VRLVideoFrameContext>(), 1,
                              false);
    EXPECT_EQ(link.socket(0)->sentOfType(VRLUdpMessageTypeVideoPFrame), 0u);
    // A second member makes the same frame go out.
    a.engine->setActiveParticipants(members({kUidA, kUidB}));
    a.engine->outputVideoData(shared_const_buffer(std::string(50, 'v')), std::make_shared<VRLVideoFrameContext>(), 2,
                              false);
    EXPECT_GT(link.socket(0)->sentOfType(VRLUdpMessageTypeVideoPFrame), 0u);
}

TEST_F(VideoEngineTest, VideoFlowsFromOneEngineToTheOther) {
    Kit a(kUidA, link.socket(0));
    Kit b(kUidB, link.socket(1));
    a.start({kUidA, kUidB});
    b.start({kUidA, kUidB});
    a.engine->mainStream()->prepareEncoder(OX_PIX_FMT_YUV420P, {64, 48});
    // Feed frames until B shows some of A's video.
    for (int i = 0; i < 400 && b.delegate->remoteCount() < 3; ++i) {
        auto context = std::make_shared<VRLVideoFrameContext>();
        context->timestamp = vrl::KitClock::wallMs();
        a.engine->onNewVideoCaptureData(vrltest::makeI420(64, 48), context);
        vrl::test::waitUntil([&] { return b.delegate->remoteCount() >= 3; }, std::chrono::milliseconds(30));
    }
    ASSERT_GE(b.delegate->remoteCount(), 3u);
    EXPECT_EQ(b.delegate->remote[0], kUidA);
    EXPECT_TRUE(b.engine->sessionInOf(kUidA));
}

// In a multiparty call each captured frame goes to the main stream and to the
// thumbnail. The main encoder marks key frames on its own thread in the
// context it was handed, while the engine thread goes on to the thumbnail:
// the thumbnail's context is taken before the main stream gets the frame.
TEST_F(VideoEngineTest, TheThumbnailNeverGetsTheMainStreamsKeyFrameMark) {
    constexpr long long kUidC = 33;
    constexpr int kMultiparty = 2;
    constexpr int kFrames = 40;
    Kit a(kUidA, link.socket(0));
    a.engine->m_callMode = kMultiparty;
    a.start({kUidA, kUidB, kUidC});
    const auto main = a.engine->mainStream();
    const auto thumb = a.engine->thumbStream();
    ASSERT_TRUE(main && thumb);
    for (int i = 0; i < kFrames; ++i) {
        // Every main frame becomes a key frame.
        if (const auto encoder = main->currentEncoder()) encoder->forceIFrame();
        auto context = std::make_shared<VRLVideoFrameContext>();
        context->timestamp = vrl::KitClock::wallMs();
        a.engine->onNewVideoCaptureData(vrltest::makeI420(64, 48), context);
        // Lets the main encoder's worker take the frame before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto& control = vrltest::FakeEncoderControl::instance();
    EXPECT_GT(control.thumbnailFrames(), 0u);
    EXPECT_EQ(control.framesMarkedOnArrival(), 0u)
        << "an encoder was handed a frame another encoder had marked as a key frame";
}

TEST_F(VideoEngineTest, CallManagerPortDrivesTheEngine) {
    struct Events : VRLCallVideoEvents {
        void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>,
                                     long long) override {}
        void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>) override {
            ++local;
        }
        void onStopAcceptVideo(bool stop) override { stopped = stop ? 1 : 0; }
        std::atomic<int> local{0};
        std::atomic<int> stopped{-1};
    };
    Kit a(kUidA, link.socket(0));
    VRLCallVideoEngineAdapter port(a.engine);
    auto events = std::make_shared<Events>();
    port.setDelegate(events);
    a.member.session->setActiveParticipants(members({kUidA, kUidB}));
    port.setTransportSession(a.member.session);
    port.Start();
    EXPECT_TRUE(a.engine->isStarted());
    EXPECT_TRUE(port.isCameraOn());
    a.engine->onNewVideoCaptureData(vrltest::makeI420(16, 16), std::make_shared<VRLVideoFrameContext>());
    a.engine->stopAcceptVideoForLowBandwidth(a.member.session, true);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events->local.load() >= 1 && events->stopped.load() == 1; }));
    port.Stop();
    EXPECT_FALSE(a.engine->isStarted());
}
