/*
 * Creates the device manager, builds the camera catalog over it and installs that catalog for
 * FFmpeg capture until destruction. The catalog holds the manager weakly, so m_manager here is
 * what keeps it available.
 */
#include "OXKit/assembly/KitDevices.h"

#include "OXKit/assembly/DeviceManagerCameraCatalog.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "OXKit/ffmpeg_native/platform/linux/V4l2CameraInput.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"

KitDevices::KitDevices(const std::string& dataDir, std::shared_ptr<FFmpegCameraInput> cameraInput)
    : m_manager(VRLDeviceManagerImpl::create(dataDir)) {
    if (!cameraInput) cameraInput = std::make_shared<V4l2CameraInput>();
    m_catalog = std::make_shared<DeviceManagerCameraCatalog>(m_manager, std::move(cameraInput));
    FFmpegVideoCaptureSetCameraCatalog(m_catalog);
}

// Members are destroyed after this body, so the catalog is still alive while it is being
// uninstalled.
KitDevices::~KitDevices() { FFmpegVideoCaptureClearCameraCatalog(m_catalog.get()); }

void KitDevices::attachAudioEngineForTesting(VRLAudioEngine& engine) const {
    // The engine's link to the manager is weak, so this object, or another owner of the manager,
    // must outlive the engine's use of it.
    engine.deviceManager = m_manager;
    engine.micVolumePort = m_manager->micVolumePort();
}
