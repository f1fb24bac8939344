/*
 * Runs KitDevices over a fake PulseAudio and a fake V4L2 layer, and checks what it hands to video
 * capture and to audio engines. The fixture installs the fakes as the process-wide ports before a
 * test builds its KitDevices. From there a camera catalog is reachable through a global accessor,
 * and calls on it read or change the state of the device manager behind it. The remaining tests
 * are about lifetime: what happens to the catalog and to an engine's links when a KitDevices goes
 * away, alone or while a newer one exists.
 */
#include <gtest/gtest.h>

#include "OXKit/assembly/KitDevices.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "tests/VRLKit/DeviceUtil/FakePulseAudio.h"
#include "tests/VRLKit/DeviceUtil/FakeV4l2Io.h"
#include "tests/support/TestDataDir.h"

namespace {

using vrltest::FakePulseAudio;

// Each test gets new fakes and its own data directory, so no selection or in-use mark carries over
// from one test to the next.
class KitDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        pulse_ = std::make_shared<FakePulseAudio>();
        pulse_->sources = {FakePulseAudio::device(0, "base.monitor", "Monitor", true),
                           FakePulseAudio::device(2, "mic", "Desk Mic")};
        pulse_->defaultSource = "mic";
        PulseAudioPort::installSharedForTesting(pulse_);
        v4l2_ = std::make_shared<vrltest::FakeV4l2Io>();
        vrltest::FakeV4l2Node cam;
        cam.path = "/dev/video0";
        cam.card = "Cam";
        cam.stableId = "cam-1";
        // The smaller size stands first here, so finding 1280 at the front of the catalog's
        // formats proves that they were reordered. The pair {1, 30} is a frame interval of 1/30
        // second, read back as a rate of 30.
        cam.formats[V4L2_PIX_FMT_YUYV] = {{640, 480, {{1, 30}}}, {1280, 720, {{1, 30}}}};
        // A copy of the first camera, formats included; only path, card and id differ, so these
        // alone tell the two apart.
        vrltest::FakeV4l2Node other = cam;
        other.path = "/dev/video2";
        other.card = "Other";
        other.stableId = "cam-2";
        v4l2_->nodes = {cam, other};
        V4l2Io::installSharedForTesting(v4l2_);
    }
    void TearDown() override {
        // The installed ports are shared by the whole process and would outlive the test, so both
        // are taken out again.
        PulseAudioPort::installSharedForTesting(nullptr);
        V4l2Io::installSharedForTesting(nullptr);
    }

    // Drops exactly one character, so it relies on path() ending in a separator; otherwise the
    // directory's name would lose its last letter.
    std::string dataDir() const { return dir_.path().substr(0, dir_.path().size() - 1); }

    vrltest::TestDataDir dir_;
    std::shared_ptr<FakePulseAudio> pulse_;
    std::shared_ptr<vrltest::FakeV4l2Io> v4l2_;
};

TEST_F(KitDevicesTest, CaptureSeesTheDeviceManagersCameras) {
    KitDevices devices(dataDir());
    const auto catalog = FFmpegVideoCaptureCameraCatalog();
    // Compares pointers: the accessor must return the very catalog that devices holds, not an
    // equal one.
    ASSERT_EQ(catalog, devices.cameraCatalog());

    const auto list = catalog->updateDeviceInfoList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name, "Cam");
    EXPECT_EQ(list[0]->deviceName, "/dev/video0");
    EXPECT_EQ(list[0]->uniqueId, "cam-1");
    ASSERT_FALSE(list[0]->formats.empty());
    // The device manager's order of preference: the larger picture first.
    EXPECT_EQ(list[0]->formats.front().width, 1280);
    EXPECT_EQ(list[0]->formats.front().frameRate, 30);
    EXPECT_EQ(catalog->getCameraList().size(), 2u);

    // The input opens the camera's node through v4l2.
    FFmpegInputPlan plan;
    ASSERT_TRUE(catalog->input()->describe(*list[0], {{"pixel_format", "yuyv422"}}, plan));
    EXPECT_EQ(plan.format, "v4l2");
    EXPECT_EQ(plan.url, "/dev/video0");

    // Open and close notices reach the device manager's in-use record.
    ASSERT_EQ(catalog->getFreeCamera()->uniqueId, "cam-1");
    catalog->onCameraStateChanged(*list[0], true);
    EXPECT_EQ(catalog->getFreeCamera()->uniqueId, "cam-2");
    catalog->onCameraStateChanged(*list[0], false);
    EXPECT_EQ(catalog->getFreeCamera()->uniqueId, "cam-1");

    // The remembered choice lives in the device manager's selection file.
    EXPECT_EQ(catalog->getSelectedDevice(), nullptr);
    catalog->selectDevice(*list[1]);
    ASSERT_NE(catalog->getSelectedDevice(), nullptr);
    EXPECT_EQ(catalog->getSelectedDevice()->uniqueId, "cam-2");
    EXPECT_EQ(devices.manager()->getSelectedCamera().id, "cam-2");
    // No open notice was ever sent for cam-2, so it counts as in use here through being selected.
    EXPECT_TRUE(catalog->cameraInuse(*list[1]));

    // Unplugged: it is no longer kept.
    v4l2_->nodes.pop_back();
    EXPECT_EQ(catalog->updateDeviceInfoList().size(), 1u);
    EXPECT_FALSE(catalog->cameraInuse(*list[1]));
    EXPECT_EQ(catalog->getSelectedDevice(), nullptr);
}

TEST_F(KitDevicesTest, AudioEnginesGetTheManagerAndItsMicrophoneVolume) {
    // Created outside the block so that it outlives the KitDevices and its weak links can be
    // examined afterwards.
    auto engine = VRLAudioEngine::init();
    {
        KitDevices devices(dataDir());
        devices.attachAudioEngineForTesting(*engine);
        EXPECT_EQ(engine->deviceManager.lock(), devices.manager());
        // This is a strong reference, but it ends with the block; kept any longer, it would hold
        // the port alive and the last check would fail.
        const auto port = engine->micVolumePort.lock();
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port, devices.manager()->micVolumePort());
    }
    // The engine never keeps the manager alive.
    EXPECT_TRUE(engine->deviceManager.expired());
    EXPECT_TRUE(engine->micVolumePort.expired());
}

TEST_F(KitDevicesTest, LeavingTakesOnlyItsOwnCatalogOut) {
    std::weak_ptr<FFmpegCameraCatalog> first;
    {
        auto older = std::make_unique<KitDevices>(dataDir());
        // Held weakly, so that the test itself does not keep the older catalog alive and the final
        // check can see it go.
        first = older->cameraCatalog();
        KitDevices newer(dataDir());
        // Destroyed out of order on purpose: the older one leaves while the newer one's catalog is
        // installed.
        older.reset();
        // The newer composition's catalog stays installed.
        EXPECT_EQ(FFmpegVideoCaptureCameraCatalog(), newer.cameraCatalog());
    }
    // When the newer one leaves, nothing is installed; the older catalog does not come back.
    EXPECT_EQ(FFmpegVideoCaptureCameraCatalog(), nullptr);
    EXPECT_TRUE(first.expired());
}

TEST_F(KitDevicesTest, CatalogAnswersEmptyOnceTheManagerIsGone) {
    // Both are strong references declared outside the block, so the catalog and its entries
    // survive the manager they came from.
    std::shared_ptr<FFmpegCameraCatalog> catalog;
    std::vector<std::shared_ptr<FFmpegCameraInfo>> list;
    {
        KitDevices devices(dataDir());
        catalog = devices.cameraCatalog();
        list = catalog->updateDeviceInfoList();
        ASSERT_FALSE(list.empty());
    }
    EXPECT_TRUE(catalog->updateDeviceInfoList().empty());
    EXPECT_EQ(catalog->getFreeCamera(), nullptr);
    EXPECT_EQ(catalog->getSelectedDevice(), nullptr);
    EXPECT_FALSE(catalog->cameraInuse(*list[0]));
    EXPECT_TRUE(catalog->getCameraList().empty());
    // These two return nothing to compare; the test only needs them to come back without a crash
    // when no manager is left to receive the notice or the choice.
    catalog->onCameraStateChanged(*list[0], true);
    catalog->selectDevice(*list[0]);
}

}  // namespace
