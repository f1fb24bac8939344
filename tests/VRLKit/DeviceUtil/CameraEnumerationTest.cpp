// Cameras from V4L2 fixtures through the enumeration, the camera manager and
// the selection file; a driver's hostile answers; the real nodes here.

#include <gtest/gtest.h>

#include "VRLKit/DeviceUtil/NativeCameraManager.h"
#include "VRLKit/DeviceUtil/OXDeviceProperty.h"
#include "VRLKit/platform/linux/LinuxNativeDeviceManager.h"
#include "tests/VRLKit/DeviceUtil/FakeV4l2Io.h"
#include "tests/support/TestDataDir.h"

namespace {

using vrltest::FakeV4l2Io;
using vrltest::FakeV4l2Node;

// Builds the standard fixture camera. Frame intervals are seconds per frame as numerator and
// denominator, so {1001, 30000} means 30000 / 1001 = 29.97 frames per second. The 1920x1080 entry
// has no separate intervals but a range from 1/30 to 1/25 of a second. Tests copy this node and
// change single fields.
FakeV4l2Node webcam() {
    FakeV4l2Node n;
    n.path = "/dev/video0";
    n.card = "Desk Cam";
    n.busInfo = "usb-0000:00:14.0-1";
    n.stableId = "usb-Maker_Desk_Cam_0001-video-index0";
    n.formats[V4L2_PIX_FMT_YUYV] = {{640, 480, {{1, 30}, {1, 15}}}, {1280, 720, {{1001, 30000}}}};
    // The same 640x480 at 30 fps again under a second pixel format: one record.
    n.formats[V4L2_PIX_FMT_MJPEG] = {{640, 480, {{1, 30}}}, {1920, 1080, {}, true, {1, 30}, {1, 25}}};
    return n;
}

class Cameras : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake replaces the process-wide V4L2 access and must be in place before a test builds
        // a manager. Each test gets a new one, so nodes and open counts start from zero.
        io_ = std::make_shared<FakeV4l2Io>();
        V4l2Io::installSharedForTesting(io_);
    }
    // A null pointer takes the fake away again, so that later code reaches the real devices.
    void TearDown() override { V4l2Io::installSharedForTesting(nullptr); }
    // The path ends in a slash, which is cut off here for the classes that take the directory
    // without one.
    std::string dataDir() const { return dir_.path().substr(0, dir_.path().size() - 1); }

    std::shared_ptr<FakeV4l2Io> io_;
    vrltest::TestDataDir dir_;
};

TEST_F(Cameras, FixturesGiveTheExpectedRecords) {
    FakeV4l2Node output = webcam();
    output.path = "/dev/video1";
    output.caps = V4L2_CAP_VIDEO_OUTPUT;  // not a camera: left out
    FakeV4l2Node second = webcam();
    second.path = "/dev/video2";
    second.stableId = "";  // no by-id link: the bus info stands in
    second.formats.clear();
    second.formats[V4L2_PIX_FMT_YUYV] = {{320, 240, {{1, 5}}}};
    // The output device stands between the two cameras, which shows whether skipping a node
    // disturbs the numbering.
    io_->nodes = {webcam(), output, second};
    LinuxNativeDeviceManager m;
    m.updateCameraList();
    ASSERT_EQ(m.cameras.size(), 2u);
    EXPECT_EQ(m.cameras[0].name, "Desk Cam");
    EXPECT_EQ(m.cameras[0].id, "usb-Maker_Desk_Cam_0001-video-index0");
    // The index counts cameras and not nodes: /dev/video2 becomes 1 because the output device was
    // skipped.
    EXPECT_EQ(m.cameras[1].index, 1);
    EXPECT_EQ(m.cameras[1].id, "usb-0000:00:14.0-1");
    struct F {
        int maxFps, minFps, w, h;
    };
    // The rate of 29.97 is cut to 29. Separate intervals give records whose two rates are equal,
    // while a range gives one record from 25 to 30. The 640x480 at 30 offered by both pixel
    // formats must appear once, which makes four records.
    std::vector<F> want = {{30, 30, 640, 480}, {15, 15, 640, 480}, {29, 29, 1280, 720}, {30, 25, 1920, 1080}};
    ASSERT_EQ(m.cameras[0].formats.size(), want.size());
    // The map orders MJPEG before YUYV; compare as sets of records.
    for (const auto& w : want) {
        const bool found = std::any_of(m.cameras[0].formats.begin(), m.cameras[0].formats.end(), [&](const auto& f) {
            return f.maxFps == w.maxFps && f.minFps == w.minFps && f.width == w.w && f.height == w.h;
        });
        EXPECT_TRUE(found) << w.w << "x" << w.h << "@" << w.maxFps;
    }
    // Each open needs its close, also for the node that turned out not to be a camera.
    EXPECT_EQ(io_->openCount, io_->closeCount);
}

TEST_F(Cameras, TheManagerExpandsRatesSortsAndRemembersTheChoice) {
    io_->nodes = {webcam()};
    NativeCameraManager cams(dataDir());
    cams.updateDeviceInfoList(true);
    auto list = cams.getDeviceInfoList();
    ASSERT_EQ(list.size(), 1u);
    const auto& params = list[0]->params;
    // 1920x1080 at 30..25 (6), 1280x720 at 29, 640x480 at 30 and 15.
    ASSERT_EQ(params.size(), 9u);
    // Larger frames come first, then higher rates. Entries 0 to 5 are 1920x1080 from 30 down to
    // 25, entry 6 is 1280x720, and entries 7 and 8 are 640x480 at 30 and 15.
    EXPECT_EQ(params[0].width, 1920);
    EXPECT_EQ(params[0].fps, 30);
    EXPECT_EQ(params[5].fps, 25);
    EXPECT_EQ(params[6].width, 1280);
    EXPECT_EQ(params[8].fps, 15);

    EXPECT_EQ(cams.getSelectedDevice(), nullptr);  // nothing saved
    cams.selectDevice(list[0]);
    ASSERT_NE(cams.getSelectedDevice(), nullptr);
    // Unplugged, then back.
    io_->nodes.clear();
    cams.updateDeviceInfoList(true);
    // A saved camera that is missing from the current list reads as no selection. The saved choice
    // itself stays, so the camera is selected again once a refresh finds it.
    EXPECT_EQ(cams.getSelectedDevice(), nullptr);
    io_->nodes = {webcam()};
    cams.updateDeviceInfoList(true);
    ASSERT_NE(cams.getSelectedDevice(), nullptr);
    EXPECT_EQ(cams.getSelectedDevice()->device.name, "Desk Cam");
    // A camera not in the list is not stored.
    auto ghost = std::make_shared<NativeCameraInfo>();
    ghost->device.id = "ghost";
    cams.selectDevice(ghost);
    // The refused camera must leave the earlier choice in place and not clear it.
    EXPECT_EQ(cams.getSelectedDevice()->device.id, webcam().stableId);
}

TEST_F(Cameras, HostileDriverAnswersAreBounded) {
    FakeV4l2Node endless = webcam();
    endless.endless = true;
    endless.card = std::string(40, 'C');  // longer than the field: no terminator
    FakeV4l2Node silly = webcam();
    silly.path = "/dev/video3";
    silly.formats.clear();
    silly.formats[V4L2_PIX_FMT_YUYV] = {
        {0, 480, {{1, 30}}}, {100000, 100000, {{1, 30}}}, {640, 480, {{0, 30}, {30, 0}, {1, 100000}}}};
    FakeV4l2Node closed = webcam();
    closed.path = "/dev/video4";
    closed.opens = false;
    io_->nodes = {endless, silly, closed};
    LinuxNativeDeviceManager m;
    m.updateCameraList();
    // The node that cannot be opened is left out. The one with nothing but senseless sizes still
    // counts as a camera, only with no formats.
    ASSERT_EQ(m.cameras.size(), 2u);
    // The V4L2 card field is 32 bytes wide and a full one has no terminator, so the name must be
    // read with a bound of 32.
    EXPECT_EQ(m.cameras[0].name, std::string(32, 'C'));
    // The enumeration has to stop by itself at 64 * 128 = 8192 records when the driver never says
    // it is done.
    EXPECT_LE(m.cameras[0].formats.size(), 64u * 128u);
    EXPECT_FALSE(m.cameras[0].formats.empty());
    EXPECT_TRUE(m.cameras[1].formats.empty());  // zero sizes, huge sizes and senseless rates dropped
}

TEST_F(Cameras, TheHubMarksOpenCamerasAndFindsAFreeOne) {
    FakeV4l2Node other = webcam();
    other.path = "/dev/video5";
    other.stableId = "other-cam";
    io_->nodes = {webcam(), other};
    vrltest::TestDataDir secondDir;
    OXDeviceProperty hub(dataDir());
    OXDeviceProperty otherHub(secondDir.path());
    // The comma operator runs getCameraList first. That call fills the list which
    // getDeviceInfoList then returns.
    const auto list = (hub.getCameraList(), hub.cameras()->getDeviceInfoList());
    ASSERT_EQ(list.size(), 2u);
    // The first camera in list order that is not marked as open is the free one.
    EXPECT_EQ(hub.getFreeCamera(), list[0]);
    hub.onCameraStateChanged(list[0], true);
    EXPECT_EQ(hub.getFreeCamera(), list[1]);
    EXPECT_TRUE(otherHub.cameraInuse(list[0]));  // one record per process
    const auto ids = hub.getCameraList();
    EXPECT_TRUE(ids[0].inUse);
    EXPECT_FALSE(ids[1].inUse);
    hub.onCameraStateChanged(list[1], true);
    EXPECT_EQ(hub.getFreeCamera(), nullptr);
    hub.onCameraStateChanged(list[0], false);
    EXPECT_EQ(hub.getFreeCamera(), list[0]);
    // A camera without an id cannot be told from others, so marking it as open records nothing.
    auto noId = std::make_shared<NativeCameraInfo>();
    hub.onCameraStateChanged(noId, true);
    EXPECT_FALSE(hub.cameraInuse(noId));
    EXPECT_FALSE(hub.cameraInuse(nullptr));
    // The record of open cameras is shared by the process and outlives these hubs, so the last
    // mark is removed for the tests that follow.
    hub.onCameraStateChanged(list[1], false);

    VRLDeviceId ghost;
    ghost.id = "not-here";
    // The call succeeds for an id that is not in the list, yet the selection reads as empty. The
    // return value therefore does not prove that the camera exists.
    EXPECT_TRUE(hub.selectCamera(ghost));
    EXPECT_TRUE(hub.getSelectedCamera().empty());
    EXPECT_TRUE(hub.selectDefaultCamera());
    EXPECT_EQ(hub.getSelectedCamera().id, webcam().stableId);
}

TEST(CamerasHere, TheRealEnumerationIsEmptyWithoutError) {
    // Makes sure no fake is installed. The expectation below then depends on the machine, which
    // must have no camera the enumeration would list.
    V4l2Io::installSharedForTesting(nullptr);
    LinuxNativeDeviceManager m;
    m.updateCameraList();
    EXPECT_TRUE(m.cameras.empty());
}

}  // namespace
