#pragma once
// The device manager's cameras as FFmpeg capture sees them: the list with
// each camera's formats, the remembered choice, the in-use record and the
// change observers all come from the device manager; the input layer opens
// a camera's device node through FFmpeg's v4l2 input. Holds the manager
// weakly: once it is gone the catalog answers empty.

#include <memory>
#include <vector>

#include "OXKit/ffmpeg_native/FFmpegCameraCatalog.h"

class VRLDeviceManagerImpl;
struct NativeCameraInfo;

class DeviceManagerCameraCatalog : public FFmpegCameraCatalog {
public:
    DeviceManagerCameraCatalog(std::weak_ptr<VRLDeviceManagerImpl> manager, std::shared_ptr<FFmpegCameraInput> input);

    std::vector<std::shared_ptr<FFmpegCameraInfo>> updateDeviceInfoList() override;
    std::shared_ptr<FFmpegCameraInfo> getFreeCamera() override;
    // A camera capture may keep or take: one still in the current list. The
    // in-use record is process-wide, so it cannot tell this capture's own
    // open camera from another's; free cameras come from getFreeCamera.
    bool cameraInuse(const FFmpegCameraInfo& camera) override;
    int hasCameraPermission(bool request) override;
    void selectDevice(const FFmpegCameraInfo& camera) override;
    std::shared_ptr<FFmpegCameraInfo> getSelectedDevice() override;
    void onCameraStateChanged(const FFmpegCameraInfo& camera, bool opened) override;
    void virtualCameraChanged() override;
    std::vector<VRLDeviceId> getCameraList() override;
    void addDelegate(std::shared_ptr<VRLDeviceNotify> observer) override;
    void removeDelegate(std::shared_ptr<VRLDeviceNotify> observer) override;
    std::shared_ptr<FFmpegCameraInput> input() override { return m_input; }

    static std::shared_ptr<FFmpegCameraInfo> toCaptureInfo(const std::shared_ptr<NativeCameraInfo>& camera);

private:
    // The device manager's record of a camera of capture's list.
    std::shared_ptr<NativeCameraInfo> find(const FFmpegCameraInfo& camera) const;

    const std::weak_ptr<VRLDeviceManagerImpl> m_manager;
    const std::shared_ptr<FFmpegCameraInput> m_input;
};
