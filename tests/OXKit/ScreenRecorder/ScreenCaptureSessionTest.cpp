/*
 * Drives screen capture sessions against the scripted desktop, from rate arithmetic through single
 * grabs to the capture thread. Most session tests install a fake platform, select a screen or
 * window, create the session, set a target size, and then either call Grab themselves or start the
 * thread and let it deliver to an owner. Results queued in the platform's script decide what the
 * next capture says, and counters on the script and the session show whether work was shared,
 * repeated or skipped. The platform scope is declared before the sessions, so sessions are
 * destroyed while the fake is still installed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/HeldCallback.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using vrltest::FakeDesktopPlatform;

// Keeps each image the capture thread delivers, and the name of the thread that delivered the
// latest. The callback runs on the capture thread while the test reads, so both sides go through
// the mutex.
class RecordingOwner : public VRLVideoCaptureInternalDelegate {
public:
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer> image, void*) override {
        std::lock_guard<std::mutex> l(mutex);
        images.push_back(image);
        thread_name = VRLUtils::thread_name();
    }
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    // Lets a waiting test poll without touching the vector outside the lock.
    size_t count() {
        std::lock_guard<std::mutex> l(mutex);
        return images.size();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<OXVideoImageBuffer>> images;
    std::string thread_name;
};

// An owner whose first image is held until the test lets it go.
class HoldingOwner : public VRLVideoCaptureInternalDelegate {
public:
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer>, void*) override { held.holdOnce(); }
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    vrltest::HeldCallback held;
};

// The second screen starts where the first ends, at x = 1920, and is aligned to its top edge. The
// two windows have different ids and titles, so a test can switch between them or remove one and
// keep the other.
std::shared_ptr<FakeDesktopPlatform> PlatformWithWindows() {
    auto p = vrltest::OneScreen();
    p->screens.push_back(FakeDesktopPlatform::Screen(2, 1920, 0, 1280, 1024, 1080));
    p->windows[0x500] = PlatformWindow{true, "Editor", DesktopRect(10, 10, 74, 58)};
    p->windows[0x600] = PlatformWindow{true, "Terminal", DesktopRect(100, 100, 164, 148)};
    return p;
}

// Installs the answer to the hardware encoder question for one scope. The query is static and so
// shared by all sessions; the destructor clears it to keep one case from deciding the next.
class HwQueryScope {
public:
    explicit HwQueryScope(bool hw) {
        // Says yes for category 1 alone, so asking about another category counts as no hardware.
        ScreenCaptureImpl::SetHardwareEncodeQuery([hw](int category) { return hw && category == 1; });
    }
    ~HwQueryScope() { ScreenCaptureImpl::SetHardwareEncodeQuery(nullptr); }
};

TEST(CapturePacing, AdjustedRateOnInjectedMachines) {
    struct Case {
        const char* name;
        bool low_end, hw;
        float cpu;
        int set_fps, mode, want;
    };
    const Case cases[] = {
        {"capable, idle", false, true, 10, 12, 1, 12},
        {"no hardware H.264 (this machine)", false, false, 10, 12, 1, 6},
        {"no hardware, share mode 0", false, false, 10, 12, 0, 3},
        {"no hardware, mode 1, busy", false, false, 55, 12, 1, 3},
        {"no hardware, mode 0, busy", false, false, 55, 12, 0, 2},  // 12/8 = 1, raised to 2
        {"low end", true, true, 10, 12, 1, 6},
        {"mode 0 at 80 percent", false, true, 80, 12, 0, 2},
        {"thirty at 75 percent", false, true, 75, 30, 1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::ScopedDeviceFacts facts(c.low_end ? vrltest::FakeDeviceFacts::lowEnd()
                                                   : vrltest::FakeDeviceFacts::notLowEnd());
        // Lives for one iteration, so no query is installed any more when the check after the loop
        // runs.
        HwQueryScope hw(c.hw);
        VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(c.cpu);
        EXPECT_EQ(ScreenCaptureImpl::AdjustFpsForThisMachine(c.set_fps, c.mode), c.want);
        // The device info object is shared by the process, so the load set for this case is taken
        // back here. The check above is an EXPECT, which does not return early and skip this line.
        VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(-1);
    }
    // Without an installed query there is no hardware encoder.
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(1);
    // Idle and not low end, so the drop from 12 to 6 can only come from the missing query.
    EXPECT_EQ(ScreenCaptureImpl::AdjustFpsForThisMachine(12, 1), 6);
    VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(-1);
}

// The sleep is what remains of the frame interval after the grab, in whole milliseconds. At 12 fps
// the interval is 1000 / 12 = 83, and a grab of 5 leaves 78. A grab longer than its interval still
// gets a short sleep, so the loop does not spin.
TEST(CapturePacing, SleepAfterGrab) {
    struct Case {
        int64_t grab;
        int adjusted, set;
        bool oom;
        int64_t want;
    };
    const Case cases[] = {
        {5, 30, 30, false, 28},     // 33 - 5
        {40, 30, 30, false, 6},     // real 25 fps: floor 6
        {100, 30, 30, false, 2},    // real 10 fps: floor 2
        {0, 30, 30, false, 32},     // counts as 1 ms
        {1, 3, 12, false, 332},     // startup rate
        {5, 30, 30, true, 1000},    // out of memory
        {1, 1, 30, false, 999},     // capped below 1000
        {5, 12, 12, false, 78},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenCaptureImpl::SleepAfterGrab(c.grab, c.adjusted, c.set, c.oom), c.want) << c.grab;
}

TEST(ScreenCaptureSession, ParametersAndLifecycleErrors) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    // A null owner is enough here, because images are fetched with Grab and not delivered by a
    // thread.
    ScreenCaptureImpl session(nullptr, ScreenCaptureImpl::kGrabOnce);
    // A session must be created before it can be started.
    EXPECT_FALSE(session.startCaptureSession());
    // A rate above 30 is accepted but capped, so the return value alone does not tell the caller
    // which rate is in force.
    EXPECT_TRUE(session.setCaptureFrameRate(45));
    EXPECT_EQ(session.getCaptureFrameRate(), 30);
    EXPECT_FALSE(session.setCaptureFrameRate(0));
    EXPECT_FALSE(session.setCaptureFrameRate(-1));
    // The rejected values of 0 and -1 must leave the earlier rate in place.
    EXPECT_EQ(session.getCaptureFrameRate(), 30);
    EXPECT_FALSE(session.setCaptureVideoSize(OXVideoSize{0, 0}));
    std::shared_ptr<OXVideoImageBuffer> out;
    EXPECT_FALSE(session.Grab(out));  // not created

    EXPECT_FALSE(session.SelectWindow(0x999));  // no such window
    EXPECT_TRUE(session.SelectScreen(-1));
    // Screen ids are checked against the platform's list, which holds 1 and 2; -1 above is
    // accepted as a special value.
    EXPECT_FALSE(session.SelectScreen(77));
    EXPECT_FALSE(session.setWindowTitle("Nobody"));
    EXPECT_TRUE(session.setWindowTitle(""));  // the primary screen
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    // The only size offered was refused, so the session takes the size of the selected screen.
    EXPECT_EQ(session.getCaptureVideoSize(), (OXVideoSize{1920, 1080}));

    // Exclusion off: no excluder, so requests fail visibly and change nothing.
    vrltest::LogCapture log;
    session.SetEnableExcludeWindow(false);
    EXPECT_FALSE(session.IsEnableExcludeWindow());
    EXPECT_FALSE(session.AddExcludeWindow(0x500, true));
    EXPECT_FALSE(session.SetExcludeWindows({0x500}, {true}));
    // One line from each of the two requests above.
    EXPECT_EQ(log.count("invalid window exclude"), 2u);
}

// The live-session count and the destructor's line naming what the
// session still held (capturer, excluder, cursor monitor, processor).
TEST(ScreenCaptureSession, DestructionCountsAndNamesWhatItHeld) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    // Measured as a baseline, so the test does not depend on whether other sessions are alive.
    const int live = ScreenCaptureImpl::ref_count_.load();
    // Created before the session and destroyed after it, so the line written by the session's
    // destructor is caught.
    vrltest::LogCapture log;
    {
        ScreenCaptureImpl session(nullptr, ScreenCaptureImpl::kRecording);
        EXPECT_EQ(ScreenCaptureImpl::ref_count_.load(), live + 1);
        ASSERT_TRUE(session.SelectScreen(-1));
        ASSERT_TRUE(session.createCaptureSession(nullptr));
    }
    EXPECT_EQ(ScreenCaptureImpl::ref_count_.load(), live);
    EXPECT_EQ(log.count("client type: 2, capture: "), 1u);
    EXPECT_TRUE(log.contains(", exclude: "));
    EXPECT_TRUE(log.contains(", mouse: "));
    EXPECT_TRUE(log.contains(", vp: "));
}

TEST(ScreenCaptureSession, UnchangedScreenResendsTheLastImage) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    ScreenCaptureImpl session(nullptr, ScreenCaptureImpl::kSnapshots);
    session.setCapturePixelFormat(OX_PIX_FMT_BGRA);
    ASSERT_TRUE(session.SelectWindow(0x500));
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    // Half the size of the 64 x 48 frames the fake delivers, so the picture has to be scaled as
    // well as converted.
    ASSERT_TRUE(session.setCaptureVideoSize(OXVideoSize{32, 24}));
    std::shared_ptr<OXVideoImageBuffer> first;
    ASSERT_TRUE(session.Grab(first));
    EXPECT_EQ(first->getPixelFormat(), OX_PIX_FMT_BGRA);
    EXPECT_EQ(first->getImageSize(), (OXVideoSize{32, 24}));
    {
        std::lock_guard<std::mutex> l(p->script->mutex);
        // One entry for each of the ten grabs below. Once they are used up, the fake goes back to
        // delivering new frames.
        for (int i = 0; i < 10; ++i) p->script->results.push_back(DesktopCapturer::Result::NO_CHANGE);
    }
    const int64_t reused = session.reuse_countForTesting();
    // Copied as a number because the resent image is the same object: its timestamp moves on with
    // each grab, so asking first again later would not give the old value.
    uint64_t ts = first->getTs();
    for (int i = 0; i < 10; ++i) {
        std::shared_ptr<OXVideoImageBuffer> again;
        ASSERT_TRUE(session.Grab(again));
        // Compares pointers, so an equal picture converted a second time would fail.
        EXPECT_EQ(again, first);
        // Equal timestamps are allowed, since several grabs can fall within one millisecond.
        EXPECT_GE(again->getTs(), ts);
        ts = again->getTs();
    }
    EXPECT_EQ(session.reuse_countForTesting(), reused + 10);
    // A new picture is converted again.
    std::shared_ptr<OXVideoImageBuffer> fresh;
    // The queue is empty now, so the capture succeeds with a new frame. Its colour is unchanged,
    // which shows that the capturer's answer decides about reuse and not a comparison of pixels.
    ASSERT_TRUE(session.Grab(fresh));
    EXPECT_NE(fresh, first);
    EXPECT_EQ(session.frame_count(), 3);  // two conversions, counted from 1
}

// An image is timed when its grab asked for the screen, however long the
// grab and the conversion after it take: a recording puts the picture at
// this time beside the sound.
TEST(ScreenCaptureSession, AnImageIsTimedWhenItsGrabAskedForTheScreen) {
    constexpr int64_t kSlowGrabMs = 40;
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    // Time moves only when it is advanced explicitly, which allows an exact comparison of
    // timestamps below.
    vrl::ScopedManualClock clock;
    // Advances the clock in the middle of the capture, after the session has asked and before it
    // gets its answer. An image timed on arrival would be 40 ms late.
    p->script->before_answer = [] { vrl::KitClock::advanceMsForTesting(kSlowGrabMs); };
    ScreenCaptureImpl session(nullptr, ScreenCaptureImpl::kSnapshots);
    ASSERT_TRUE(session.SelectScreen(1));
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    ASSERT_TRUE(session.setCaptureVideoSize(OXVideoSize{64, 48}));
    struct Case {
        const char* name;
        DesktopCapturer::Result result;
    } cases[] = {{"a new picture", DesktopCapturer::Result::SUCCESS},
                 {"an unchanged screen", DesktopCapturer::Result::NO_CHANGE}};
    // The order of the cases matters: an unchanged screen can only resend an image that the first
    // case has produced. That image must then carry the time of the second request, not its old
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> l(p->script->mutex);
            p->script->results.push_back(c.result);
        }
        const int64_t asked = vrl::KitClock::wallMs();
        std::shared_ptr<OXVideoImageBuffer> out;
        ASSERT_TRUE(session.Grab(out));
        EXPECT_EQ(static_cast<int64_t>(out->getTs()), asked);
    }
}

TEST(ScreenCaptureSession, VanishedWindowIsAClearErrorAndTheSessionRecovers) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    ScreenCaptureImpl session(nullptr, ScreenCaptureImpl::kGrabOnce);
    ASSERT_TRUE(session.SelectWindow(0x600));
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    session.setCaptureVideoSize(OXVideoSize{64, 48});
    std::shared_ptr<OXVideoImageBuffer> out;
    // Proves that the window could be captured before it goes, so the later failure is due to its
    // removal.
    ASSERT_TRUE(session.Grab(out));
    {
        // The capturers look windows up under this mutex, so changes to the map take it too.
        std::lock_guard<std::mutex> l(p->mutex);
        p->windows.erase(0x600);
    }
    vrltest::LogCapture log;
    std::shared_ptr<OXVideoImageBuffer> none;
    EXPECT_FALSE(session.Grab(none));
    EXPECT_TRUE(log.contains("Grab failed"));
    // Selecting another source is enough to recover; the session is not created again.
    EXPECT_TRUE(session.SelectScreen(1));
    ASSERT_TRUE(session.Grab(out));
    // No pixel format was set in this test, so this is the default.
    EXPECT_EQ(out->getPixelFormat(), OX_PIX_FMT_YUV420P);
}

// Sessions borrow capturers from a common registry. Windows are followed by id until the last user
// lets go, while for screens the registry offers one current entry that another display can
// replace.
TEST(CaptureManager, SessionsShareCapturers) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    {
        ScreenCaptureImpl a(nullptr, 1), b(nullptr, 2);
        ASSERT_TRUE(a.SelectWindow(0x500));
        ASSERT_TRUE(b.SelectWindow(0x500));
        ASSERT_TRUE(a.createCaptureSession(nullptr));
        ASSERT_TRUE(b.createCaptureSession(nullptr));
        // Both sessions selected the same window, so the second creation must find the capturer of
        // the first.
        EXPECT_EQ(p->script->created.load(), 1);
        a.destroyCaptureSession();
        // Session b still uses the capturer, so giving back a's share must not remove the entry.
        EXPECT_TRUE(ScreenCaptureManager::HoldsWindowForTesting(0x500));
        b.destroyCaptureSession();
        EXPECT_FALSE(ScreenCaptureManager::HoldsWindowForTesting(0x500));
        EXPECT_EQ(p->script->destroyed.load(), 1);
    }
    // Two sessions on one display share; a third on another display
    // replaces the registry entry while the first two keep theirs.
    ScreenCaptureImpl a(nullptr, 1), b(nullptr, 2), c(nullptr, 3);
    ASSERT_TRUE(a.SelectScreen(1));
    ASSERT_TRUE(b.SelectScreen(1));
    ASSERT_TRUE(c.SelectScreen(2));
    // Session c is left out, because the capturer that a and b share has to be noted before c
    // replaces it.
    for (auto* s : {&a, &b}) {
        ASSERT_TRUE(s->createCaptureSession(nullptr));
        s->setCaptureVideoSize(OXVideoSize{64, 48});
    }
    // Holding a reference keeps this capturer's address from being reused, so the comparison below
    // cannot mistake a new object for the old one.
    auto first = ScreenCaptureManager::ScreenCapturerForTesting();
    ASSERT_TRUE(c.createCaptureSession(nullptr));
    EXPECT_NE(ScreenCaptureManager::ScreenCapturerForTesting(), first);
    // Dropped before the grabs, so that a and b have to keep their capturer alive by themselves.
    first.reset();
    std::shared_ptr<OXVideoImageBuffer> out;
    EXPECT_TRUE(a.Grab(out));
    EXPECT_TRUE(b.Grab(out));

    // One session's capture does not turn the other's new picture into a
    // re-send: both convert the shared new frame once.
    const int64_t a_frames = a.frame_count(), b_frames = b.frame_count();
    EXPECT_TRUE(a.Grab(out));
    {
        std::lock_guard<std::mutex> l(p->script->mutex);
        p->script->results.push_back(DesktopCapturer::Result::NO_CHANGE);
    }
    // The shared capturer answers NO_CHANGE because a has just fetched the picture, but b has not
    // converted it yet. Taking the answer at face value would make b resend its older image and
    // leave b_frames unchanged.
    EXPECT_TRUE(b.Grab(out));
    EXPECT_EQ(a.frame_count(), a_frames + 1);
    EXPECT_EQ(b.frame_count(), b_frames + 1);

    std::shared_ptr<ScreenCaptureBase> empty;
    auto source = std::make_shared<ScreenSource>();
    ScreenCaptureManager::Release(empty, source);  // nothing to give back
    EXPECT_EQ(ScreenCaptureManager::GetScreenCaptureType(0, source), 5);
}

TEST(ScreenCaptureThread, DeliversI420AtTheTargetSizeAndStopsPromptly) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    // Declared before the session, and so destroyed after it: the capture thread calls the owner
    // through a plain pointer.
    RecordingOwner owner;
    ScreenCaptureImpl session(&owner, ScreenCaptureImpl::kRecording);
    ASSERT_TRUE(session.SelectScreen(1));
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    ASSERT_TRUE(session.setCaptureVideoSize(OXVideoSize{40, 30}));
    ASSERT_TRUE(session.setCaptureFrameRate(30));
    ASSERT_TRUE(session.startCaptureSession());
    EXPECT_TRUE(session.startCaptureSession());  // already running: no second thread
    // Three images show a running loop and not just one first grab. The generous limit matters
    // only when delivery fails, since the wait ends as soon as the count is reached.
    ASSERT_TRUE(vrl::test::waitUntil([&]() { return owner.count() >= 3; }, std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    session.stopCaptureSession();
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Recorded for the report and not compared with a limit, so a heavily loaded machine does not
    // fail the test.
    RecordProperty("stop_ms", static_cast<int>(stop_ms));
    std::lock_guard<std::mutex> l(owner.mutex);
    for (const auto& image : owner.images) {
        EXPECT_EQ(image->getPixelFormat(), OX_PIX_FMT_YUV420P);
        EXPECT_EQ(image->getImageSize(), (OXVideoSize{40, 30}));
    }
    // The 02 agrees with the client type 2 that a recording session writes to the log when it is
    // destroyed.
    EXPECT_EQ(owner.thread_name, "ScreenCapture02_00");
    // After the thread ended the session still grabs (it makes a new
    // converter for itself).
    std::shared_ptr<OXVideoImageBuffer> out;
    EXPECT_TRUE(session.Grab(out));
}

// The capture thread goes on using the session after the owner's callback
// returns: a session that went while the callback ran past the join wait was
// used after it was freed.
TEST(ScreenCaptureThread, TheSessionWaitsForAnOwnerThatOutlastsTheJoinWait) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    HoldingOwner owner;
    // On the heap, so that the test chooses the moment of destruction instead of leaving it to the
    // end of the scope.
    auto session = std::make_unique<ScreenCaptureImpl>(&owner, ScreenCaptureImpl::kScreenShare);
    ASSERT_TRUE(session->SelectScreen(1));
    ASSERT_TRUE(session->createCaptureSession(nullptr));
    ASSERT_TRUE(session->setCaptureVideoSize(OXVideoSize{32, 24}));
    ASSERT_TRUE(session->startCaptureSession());
    // Destroys the session while the owner's first image is held, which means the capture thread
    // is still inside the callback.
    vrltest::EndWhileHeld end(owner.held, [&session] { session.reset(); });
    vrltest::EndWhileHeld::outlastJoinWait();
    // By now the join wait has run out. The destructor must still be waiting, because the thread
    // will use the session again once the callback returns.
    EXPECT_FALSE(end.ended()) << "the session went while its capture thread was in the owner's callback";
    end.finish();
}

// Changes source, share mode and size from one thread while another starts, grabs and stops, so
// that locking mistakes get a chance to show. Beyond the start of each round and the final state,
// the test relies on there being no crash or hang.
TEST(ScreenCaptureThread, SelectAndStopStress) {
    auto p = PlatformWithWindows();
    vrltest::ScopedFakePlatform scope(p);
    RecordingOwner owner;
    ScreenCaptureImpl session(&owner, ScreenCaptureImpl::kScreenShare);
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    session.setCaptureVideoSize(OXVideoSize{16, 12});
    session.setCaptureFrameRate(30);
    std::atomic<bool> done{false};
    // The steps mix screens and windows: i = 0 selects screen 2, i = 1 window 0x600, i = 2 window
    // 0x500 and i = 3 screen 1, so the kind of capturer changes often.
    std::thread selector([&]() {
        const long windows[] = {0x500, 0x600};
        for (int i = 0; !done.load(); ++i) {
            if (i % 3 == 0)
                session.SelectScreen(i % 2 ? 1 : 2);
            else
                session.SelectWindow(windows[i % 2]);
            session.SetScreenShareMode(i % 2);
            // Cycles through widths 16, 18, 20 and 22. They stay even, which suits 4:2:0 images
            // with their half-width chroma planes.
            session.setCaptureVideoSize(OXVideoSize{16 + (i % 4) * 2, 12});
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Each round starts the same session again, so a stop must leave it fit for another start.
        ASSERT_TRUE(session.startCaptureSession());
        std::shared_ptr<OXVideoImageBuffer> out;
        // Runs on the test's thread next to the capture thread. The result is not checked, because
        // the selection can change under the grab at any moment.
        session.Grab(out);
        session.stopCaptureSession();
    }
    done.store(true);
    // The selector must have finished before the session is destroyed, or it could select a new
    // source in the middle of that and make the final check meaningless.
    selector.join();
    session.destroyCaptureSession();
    EXPECT_FALSE(session.isCaptureSessionCreated());
}

}  // namespace
