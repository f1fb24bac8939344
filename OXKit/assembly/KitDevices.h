#pragma once
// The device side of the kit's composition: one device manager for the data
// directory, installed as FFmpeg capture's camera catalog while this object
// lives, and handed to every audio engine as its device manager and its
// microphone-volume port. The kit object owns one once it exists; until then
// the demonstration does. The assembly links each stack's audio engine to
// them (recorded with the stack's installs); tests that make engines of their
// own attach them with attachAudioEngineForTesting.

#include <memory>
#include <string>

class FFmpegCameraCatalog;
class FFmpegCameraInput;
class VRLAudioEngine;
class VRLDeviceManagerImpl;

class KitDevices {
public:
    // `cameraInput` opens cameras for capture; null means the v4l2 input.
    explicit KitDevices(const std::string& dataDir, std::shared_ptr<FFmpegCameraInput> cameraInput = nullptr);
    ~KitDevices();
    KitDevices(const KitDevices&) = delete;
    KitDevices& operator=(const KitDevices&) = delete;

    const std::shared_ptr<VRLDeviceManagerImpl>& manager() const { return m_manager; }
    const std::shared_ptr<FFmpegCameraCatalog>& cameraCatalog() const { return m_catalog; }

    void attachAudioEngineForTesting(VRLAudioEngine& engine) const;

private:
    std::shared_ptr<VRLDeviceManagerImpl> m_manager;
    std::shared_ptr<FFmpegCameraCatalog> m_catalog;
};
