/*
 * Checks the screen capture wrapper against a real native capturer on a private X server, and
 * against a factory that supplies none. The counting tests take a snapshot of the capturers alive
 * per client type, create or retype one, and compare the whole table before and after, so a count
 * landing under the wrong type fails too. The delivery test follows the order a session needs: set
 * the delegate, select a screen, create, start, wait for images, stop, destroy. Tests that need
 * the X server skip themselves when it can't start.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "OXKit/ScreenShare/VRLScreenCapture.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

// Has the signature of a capturer factory but returns null, which leaves the wrapper with nothing
// to forward to.
std::unique_ptr<ScreenCaptureImpl> NoNative(VRLScreenCapture*, int) { return nullptr; }

class CountingDelegate : public VRLVideoCaptureDelegate {
public:
    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext>) override {
        if (image) images.fetch_add(1);
    }
    // Atomic because the test polls it while the capture may be delivering images on another
    // thread.
    std::atomic<int> images{0};
};

TEST(ScreenCaptureWrapper, WithoutNativeEveryForwardFails) {
    vrltest::LogCapture logs;
    auto capture = VRLScreenCapture::init(NoNative, ScreenCaptureImpl::kScreenShare);
    EXPECT_FALSE(capture->SelectScreen(0));
    EXPECT_FALSE(capture->AddExcludeWindow(1, true));
    EXPECT_TRUE(logs.contains("invalid screen capture"));
    EXPECT_FALSE(capture->CaptureSessionCreate());
    EXPECT_EQ(capture->getCaptureFrameRate(), 0);
    EXPECT_EQ(capture->getCaptureVideoSize(), OXVideoSize{});
    EXPECT_EQ(capture->GetScreenShareMode(), 0);
    // Unlike the calls above, this one reports success without a native capturer, so its result
    // says nothing about whether one exists.
    EXPECT_TRUE(capture->setCameraPosition(7));
    // A wrapper without a native capturer adds nothing to the count. The check is against 0 and
    // not a snapshot, so it also needs every earlier screen-share capturer to be gone.
    EXPECT_EQ(VRLScreenCapture::LiveCountForTesting(ScreenCaptureImpl::kScreenShare), 0);
}

// Copies the counts into an array, so that two moments can be compared in one expectation whatever
// else is alive.
std::array<int, VRLScreenCaptureImpl::kClientTypes> Counts() {
    std::array<int, VRLScreenCaptureImpl::kClientTypes> counts{};
    for (int type = 0; type < VRLScreenCaptureImpl::kClientTypes; ++type) {
        counts[type] = VRLScreenCaptureImpl::RefCountOf(type);
    }
    return counts;
}

// Every native capturer is counted under its client type while it lives,
// whether a wrapper owns it or a grab or snapshot client holds it bare.
TEST(ScreenCaptureWrapper, EveryNativeCapturerIsCountedUnderItsClientType) {
    vrltest::TestXServer server(320, 240);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    enum class Made { FactoryAlone, Wrapper, Bare };
    struct Row {
        int type;
        Made made;
    };
    const Row rows[] = {
        {VRLScreenCaptureImpl::kTransient, Made::FactoryAlone}, {VRLScreenCaptureImpl::kScreenShare, Made::Wrapper},
        {VRLScreenCaptureImpl::kRecording, Made::Wrapper},      {VRLScreenCaptureImpl::kLivePush, Made::Wrapper},
        {VRLScreenCaptureImpl::kSnapshots, Made::Bare},         {VRLScreenCaptureImpl::kGrabOnce, Made::Bare},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("client type " + std::to_string(row.type));
        const auto before = Counts();
        // Each row fills just one of these two holders. Both are reset at the end, which is
        // harmless for the empty one.
        std::shared_ptr<VRLScreenCapture> wrapper;
        std::unique_ptr<ScreenCaptureImpl> bare;
        if (row.made == Made::Wrapper) wrapper = VRLScreenCapture::init(FFMpegScreenCaptureImplFactory, row.type);
        if (row.made == Made::FactoryAlone) bare = FFMpegScreenCaptureImplFactory(nullptr, row.type);
        if (row.made == Made::Bare) bare = std::make_unique<ScreenCaptureImpl>(nullptr, row.type);
        auto expected = before;
        ++expected[row.type];
        EXPECT_EQ(Counts(), expected);
        EXPECT_TRUE(VRLScreenCaptureImpl::HasOneRef(row.type));
        EXPECT_NE(VRLScreenCaptureImpl::RefCount().find("type: (" + std::to_string(row.type) + ", " +
                                                        std::to_string(expected[row.type]) + "), "),
                  std::string::npos);
        // The capturer has to go before the final comparison, and before the next row takes its
        // own snapshot.
        wrapper.reset();
        bare.reset();
        EXPECT_EQ(Counts(), before);
    }
}

TEST(ScreenCaptureWrapper, SettingTheClientTypeMovesTheCount) {
    vrltest::TestXServer server(320, 240);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::LogCapture logs;
    const auto before = Counts();
    auto capturer = std::make_unique<ScreenCaptureImpl>(nullptr, VRLScreenCaptureImpl::kTransient);
    auto expected = before;
    ++expected[VRLScreenCaptureImpl::kTransient];
    EXPECT_EQ(Counts(), expected);

    capturer->SetClientType(VRLScreenCaptureImpl::kLivePush);
    // Setting the type it already has must not count the capturer a second time.
    capturer->SetClientType(VRLScreenCaptureImpl::kLivePush);
    expected = before;
    ++expected[VRLScreenCaptureImpl::kLivePush];
    EXPECT_EQ(Counts(), expected) << "the count moved once";
    EXPECT_EQ(capturer->client_type(), VRLScreenCaptureImpl::kLivePush);

    // Valid types run from 0 to kClientTypes - 1, so these two calls try the values just outside
    // either end of the table.
    capturer->SetClientType(VRLScreenCaptureImpl::kClientTypes);
    capturer->SetClientType(-1);
    EXPECT_EQ(Counts(), expected) << "a type outside the table is refused";
    EXPECT_EQ(capturer->client_type(), VRLScreenCaptureImpl::kLivePush);
    EXPECT_TRUE(logs.contains("unknown client type"));
    // The static counters get the same out-of-range values directly, without a capturer in
    // between, and must leave the table untouched.
    VRLScreenCaptureImpl::IncRef(VRLScreenCaptureImpl::kClientTypes);
    VRLScreenCaptureImpl::DecRef(-1);
    EXPECT_EQ(Counts(), expected);

    capturer.reset();
    EXPECT_EQ(Counts(), before) << "uncounted under the type it had last";
}

TEST(ScreenCaptureWrapper, DeliversTheScreenAndCountsItsCapturer) {
    vrltest::TestXServer server(1280, 720);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    const int before = VRLScreenCapture::LiveCountForTesting(ScreenCaptureImpl::kScreenShare);
    {
        auto capture = VRLScreenCapture::init(FFMpegScreenCaptureImplFactory, ScreenCaptureImpl::kScreenShare);
        EXPECT_EQ(VRLScreenCapture::LiveCountForTesting(ScreenCaptureImpl::kScreenShare), before + 1);
        // The literal 1 pins the number of kScreenShare as it appears in the text: with no
        // capturer alive before, the entry reads "type: (1, 1), ".
        EXPECT_NE(VRLScreenCapture::RefCount().find("type: (1, " + std::to_string(before + 1) + "), "),
                  std::string::npos);
        auto delegate = std::make_shared<CountingDelegate>();
        capture->setDelegate(delegate);
        long primary = 0;
        ASSERT_TRUE(GetPrimaryScreen(primary));
        ASSERT_TRUE(capture->SelectScreen(primary));
        EXPECT_TRUE(capture->SetScreenShareMode(1));
        EXPECT_EQ(capture->GetScreenShareMode(), 1);
        ASSERT_TRUE(capture->CaptureSessionCreate());
        EXPECT_FALSE(capture->CaptureSessionCreate()) << "one session at a time";
        EXPECT_EQ(capture->getCaptureVideoSize(), (OXVideoSize{1280, 720}));
        capture->setCaptureVideoSize(OXVideoSize{640, 360});
        ASSERT_TRUE(capture->setCaptureFrameRate(10));
        ASSERT_TRUE(capture->CaptureSessionStart());
        // Three images take about 0.3 s at 10 images a second; the 20 s only bound a slow start.
        ASSERT_TRUE(vrl::test::waitUntil([&] { return delegate->images.load() >= 3; }, std::chrono::seconds(20)));
        capture->CaptureSessionStop();
        capture->CaptureSessionDestroy();
    }
    // The wrapper went out of scope with the block above, so its capturer must be uncounted by
    // now.
    EXPECT_EQ(VRLScreenCapture::LiveCountForTesting(ScreenCaptureImpl::kScreenShare), before);
}

}  // namespace
