// The platform the kit gives its video engines: the display kept awake on
// the session bus's screen saver while any kit's video runs, and the camera
// check over the device manager's cameras.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "OXKit/assembly/DisplaySleepHold.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/VRLKit/DeviceUtil/PrivateSessionBus.h"

using kittest::KitTest;
using kittest::Stack;

namespace {

class KitVideoEnginePlatform : public KitTest {
protected:
    // A kit registered in a data directory of its own.
    std::unique_ptr<OXKit> registeredKit(const vrltest::TestDataDir& dir) {
        auto kit = std::make_unique<OXKit>();
        kit->registerWithOption(kittest::kAppId, kittest::kSecret, "", dir.path());
        return kit;
    }

    vrltest::TestDataDir busDir_, secondDir_;
};

}  // namespace

// The screen saver holds one inhibition from the first kit's video start to
// the last kit's video stop: the first Stop leaves the other's video its
// awake display.
TEST_F(KitVideoEnginePlatform, VideoOfTwoKitsKeepsTheDisplayAwakeUntilTheLastStops) {
    vrltest::PrivateSessionBus bus(busDir_.file("bus"));
    ASSERT_TRUE(bus.ok());
    bus.startSaver();
    const auto first = registeredKit(dir_);
    const auto second = registeredKit(secondDir_);
    const auto a = Stack(*first).videoEngine();
    const auto b = Stack(*second).videoEngine();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(bus.inhibitions(), 0);

    // No camera here: Start ends at the preview, after the display hold.
    a->Start();
    EXPECT_EQ(bus.inhibitions(), 1);
    b->Start();
    EXPECT_EQ(bus.inhibitions(), 1);
    EXPECT_EQ(DisplaySleepHold::holders(), 2);
    a->Stop();
    EXPECT_EQ(bus.inhibitions(), 1) << "the first Stop let the display sleep under the other kit's video";
    EXPECT_EQ(DisplaySleepHold::holders(), 1);
    b->Stop();
    EXPECT_EQ(bus.inhibitions(), 0);
    EXPECT_EQ(DisplaySleepHold::holders(), 0);
    // Each video start holds again.
    a->Start();
    EXPECT_EQ(bus.inhibitions(), 1);
    a->Stop();
    EXPECT_EQ(bus.inhibitions(), 0);
}

// The camera check answers from the kit's device manager: a camera nobody
// holds open makes it true; none free, or no device manager, false.
TEST_F(KitVideoEnginePlatform, CameraCheckAsksTheDeviceManagerForAFreeCamera) {
    auto v4l2 = std::make_shared<vrltest::FakeV4l2Io>();
    vrltest::FakeV4l2Node cam;
    cam.path = "/dev/video0";
    cam.card = "Cam";
    cam.stableId = "cam-1";
    cam.formats[V4L2_PIX_FMT_YUYV] = {{640, 480, {{1, 30}}}};
    v4l2->nodes = {cam};
    V4l2Io::installSharedForTesting(v4l2);
    auto kit = registeredKit(dir_);
    const auto engine = Stack(*kit).videoEngine();
    auto devices = std::dynamic_pointer_cast<VRLDeviceManagerImpl>(kit->getDeviceManager());
    ASSERT_TRUE(engine && devices);
    // The application lists the cameras, as before a call.
    ASSERT_EQ(devices->getCameraList().size(), 1u);
    const auto camera = devices->getFreeCamera();
    ASSERT_TRUE(camera);

    const struct {
        const char* name;
        std::function<void()> step;
        bool valid;
    } rows[] = {
        {"free", [] {}, true},
        {"marked open", [&] { devices->onCameraStateChanged(camera, true); }, false},
        {"closed again", [&] { devices->onCameraStateChanged(camera, false); }, true},
        {"device manager gone",
         [&] {
             devices.reset();
             kit.reset();
         },
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.step();
        EXPECT_EQ(engine->isCameraValid(), r.valid);
    }
}
