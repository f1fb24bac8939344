#include <gtest/gtest.h>

#include <atomic>

#include "OXKit/ScreenShare/VRLScreenCapture.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

std::unique_ptr<ScreenCaptureImpl> NoNative(VRLScreenCapture*, int) { return nullptr; }

class CountingDelegate : public VRLVideoCaptureDelegate {
public:
    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext>) override {
        if (image) images.fetch_add(1);
    }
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
    EXPECT_TRUE(capture->setCameraPosition(7));
    EXPECT_EQ(VRLScreenCapture::LiveCount(ScreenCaptureImpl::kScreenShare), 0);
}

TEST(ScreenCaptureWrapper, DeliversTheScreenAndCountsItsCapturer) {
    vrltest::TestXServer server(1280, 720);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    const int before = VRLScreenCapture::LiveCount(ScreenCaptureImpl::kScreenShare);
    {
        auto capture = VRLScreenCapture::init(FFMpegScreenCaptureImplFactory, ScreenCaptureImpl::kScreenShare);
        EXPECT_EQ(VRLScreenCapture::LiveCount(ScreenCaptureImpl::kScreenShare), before + 1);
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
        ASSERT_TRUE(vrl::test::waitUntil([&] { return delegate->images.load() >= 3; }, std::chrono::seconds(20)));
        capture->CaptureSessionStop();
        capture->CaptureSessionDestroy();
    }
    EXPECT_EQ(VRLScreenCapture::LiveCount(ScreenCaptureImpl::kScreenShare), before);
}

}  // namespace
