// The exported capture functions of live push: the factory's client type,
// and the steering functions on an empty pointer and on a real capture.
#include <gtest/gtest.h>

#include "OXKit/ScreenShare/ExportScreenCapture.h"
#include "OXKit/ScreenShare/VRLScreenCapture.h"
#include "tests/support/LogCapture.h"

TEST(ExportScreenCapture, FactoryAndSteering) {
    // The counts below are relative to this one, so captures alive elsewhere in the process do not
    // matter.
    const int before = VRLScreenCapture::LiveCountForTesting(ScreenCaptureImpl::kLivePush);
    {
        std::shared_ptr<VRLVideoCapture> capture = Corbalith::createVideCaptrue();
        // The cast shares ownership, so the count falls back once both pointers have left the
        // inner scope.
        auto screen = std::dynamic_pointer_cast<VRLScreenCapture>(capture);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(screen->clientTypeForTesting(), ScreenCaptureImpl::kLivePush);
        EXPECT_EQ(VRLScreenCapture::LiveCountForTesting(ScreenCaptureImpl::kLivePush), before + 1);
        vrltest::LogCapture log;
        Corbalith::setRecordWndTitle(capture, "");
        EXPECT_TRUE(log.contains("setWindowTitle ret:"));
    }
    EXPECT_EQ(VRLScreenCapture::LiveCountForTesting(ScreenCaptureImpl::kLivePush), before);
    // Lambdas without captures convert to plain function pointers. That gives the steering
    // functions, whose second arguments differ, one signature for the loop.
    struct Case {
        const char* name;
        bool (*steer)(const std::shared_ptr<VRLVideoCapture>&);
    } cases[] = {
        {"title", [](const std::shared_ptr<VRLVideoCapture>& c) { return Corbalith::setRecordWndTitle(c, "t"); }},
        {"hwnd", [](const std::shared_ptr<VRLVideoCapture>& c) { return Corbalith::setRecordWndHwnd(c, 1); }},
        {"window", [](const std::shared_ptr<VRLVideoCapture>& c) { return Corbalith::SelectWindow(c, 1); }},
        {"screen", [](const std::shared_ptr<VRLVideoCapture>& c) { return Corbalith::SelectScreen(c, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that a message from the previous one cannot satisfy the
        // check.
        vrltest::LogCapture log;
        // The null converts to an empty shared_ptr, which the function must answer with false.
        EXPECT_FALSE(c.steer(nullptr));
        EXPECT_TRUE(log.contains("VRLScreenCapture is null"));
    }
}
