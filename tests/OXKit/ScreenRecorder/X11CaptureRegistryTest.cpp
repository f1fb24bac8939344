// The process-wide capturer registry over real X servers: a kept capturer
// serves only the display the process names, and one whose server went away
// is replaced instead of being handed to the next session.
#include <gtest/gtest.h>

#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/TestXServer.h"

namespace {

// A session's view of the registry: the capturer it got for the primary
// screen and the size of the picture that capturer grabs.
struct Session {
    Session() : source(std::make_shared<ScreenSource>()) {}
    bool open() {
        if (!source->Initialize()) return false;
        capturer = ScreenCaptureManager::Get(0, source);
        return capturer != nullptr;
    }
    DesktopSize grab() {
        std::shared_ptr<DesktopFrame> frame;
        bool updated = false;
        if (!capturer || !capturer->Grab(source, frame, updated) || !frame) return DesktopSize();
        return frame->size();
    }
    void close() { ScreenCaptureManager::Release(capturer, source); }
    std::shared_ptr<ScreenSource> source;
    std::shared_ptr<ScreenCaptureBase> capturer;
};

}  // namespace

TEST(X11CaptureRegistry, AKeptCapturerServesOnlyTheNamedLiveServer) {
    auto first = std::make_unique<vrltest::TestXServer>(320, 240);
    if (!first->started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;

    // A session on the first server stays open, so the registry's capturer
    // outlives the switch below.
    Session onFirst;
    ASSERT_TRUE(onFirst.open());
    EXPECT_EQ(onFirst.grab(), DesktopSize(320, 240));

    // $DISPLAY names a second server: a new session captures that one.
    auto second = std::make_unique<vrltest::TestXServer>(400, 300);
    ASSERT_TRUE(second->started());
    DesktopConfigurationMonitor::Flush();
    Session onSecond;
    ASSERT_TRUE(onSecond.open());
    EXPECT_NE(onSecond.capturer, onFirst.capturer) << "the first server's capturer served the second";
    EXPECT_EQ(onSecond.grab(), DesktopSize(400, 300));
    onSecond.close();

    // The second server dies while it is still the named one, and a third
    // comes up (Xvfb often takes the lost number again): the capturer of the
    // dead server is not handed out, even under the same display name.
    Session late;
    ASSERT_TRUE(late.open());
    const auto dead = late.capturer;
    second->kill();
    auto third = std::make_unique<vrltest::TestXServer>(480, 360);
    ASSERT_TRUE(third->started());
    DesktopConfigurationMonitor::Flush();
    Session onThird;
    ASSERT_TRUE(onThird.open());
    EXPECT_NE(onThird.capturer, dead) << "the dead server's capturer was handed out again";
    EXPECT_EQ(onThird.grab(), DesktopSize(480, 360));
    onThird.close();
    late.close();
    onFirst.close();
}
