#pragma once
// The device facade: one back-end record behind the table of plain functions
// (OXAudioDeviceCImpl). The audio engine opens microphone and speaker through
// it, and receives captured buffers, playout requests and restart notices
// through its delegate.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/Audio/Device/VRLDeviceId.h"

// Object form of OXAudioBufferC (note: data before bytes here).
struct OXAudioBuffer {
    int32_t channels = 0;
    void* data = nullptr;
    uint64_t bytes = 0;
    int64_t timestampMs = 0;
    int32_t delayMs = -1;
};

class VRLAudioGraphDelegate {
public:
    // One captured buffer, on the back-end's capture thread.
    virtual void onNewAudioRecordingData(OXAudioBuffer& buffer) = 0;
    // Fill buffer.data with at most buffer.bytes bytes and return the bytes
    // filled (0 for none); on the back-end's playout thread. `second` is null.
    virtual uint64_t onRequestAudioPlaybackData(OXAudioBuffer& buffer, OXAudioBuffer* second) = 0;
    // The back-end restarted itself.
    virtual void onAudioDeviceRestart() = 0;
    virtual ~VRLAudioGraphDelegate() = default;
};

class OXAudioDevice {
public:
    // Over the process-wide table (which must be installed already).
    OXAudioDevice();
    // Over a table of the caller's own, which must outlive the facade.
    explicit OXAudioDevice(void* table);
    ~OXAudioDevice();
    OXAudioDevice(const OXAudioDevice&) = delete;
    OXAudioDevice& operator=(const OXAudioDevice&) = delete;

    // Installs the no-op table when none is installed, then builds over it.
    static std::shared_ptr<OXAudioDevice> init();
    // A null table gives init().
    static std::shared_ptr<OXAudioDevice> init(void* table);

    // Opens microphone and speaker once per facade; later calls answer whether
    // the rate matches the opened one. Serialised process-wide.
    bool Create(int sampleRate, std::shared_ptr<VRLDeviceManager> manager);
    // Opens one direction (again); no lock, `created` untouched.
    bool Create(bool isInput, std::string deviceName, int sampleRate, std::shared_ptr<VRLDeviceManager> manager);
    void Start();
    void Stop();
    // The record lives until the facade is destroyed.
    void Destroy() {}
    bool isRunning() const;
    int32_t getPlaybackDataMode() const;

    static float GetCPULoad() { return -1.0f; }
    static float GetMaxCPULoad() { return -1.0f; }

    VRLDeviceId getMicrophone() const;
    std::vector<VRLDeviceId> getMicrophoneList() const;
    VRLDeviceId getSpeaker() const;
    std::vector<VRLDeviceId> getSpeakerList() const;
    // Record the selection in the device manager and ask the back-end to
    // restart; nothing at all when the manager is gone.
    void setMicrophone(const VRLDeviceId& microphone);
    void setSpeaker(const VRLDeviceId& speaker);

    int32_t getMicrophoneVolume() const;
    int32_t getSpeakerVolume() const;
    void setMicrophoneVolume(int volume);
    void setSpeakerVolume(int volume);
    void updateDeviceInfo();

    bool isDefaultSpeaker() const { return defaultSpeaker; }
    void setDefaultSpeaker() { defaultSpeaker = true; }

    // 0 when the back-end has no push slot.
    uint64_t sendAudioPlaybackDataToDevice(OXAudioBuffer& buffer);

    int32_t sampleRate = 48000;
    // Assigned by the owner before Start and kept until destruction. The
    // back-end's threads read it with std::atomic_load; whoever replaces it
    // while the device runs (the device test) uses setDelegate.
    std::shared_ptr<VRLAudioGraphDelegate> delegate;
    void setDelegate(std::shared_ptr<VRLAudioGraphDelegate> d) { std::atomic_store(&delegate, std::move(d)); }
    std::shared_ptr<VRLAudioGraphDelegate> currentDelegateForTesting() const { return std::atomic_load(&delegate); }

private:
    void initSelf(const OXAudioDeviceCImpl* table);
    void destroySelf();
    void writeCallbacks(const std::shared_ptr<VRLDeviceManager>& manager) VRL_REQUIRES(ADEV_sync_mutex);
    std::shared_ptr<VRLDeviceManager> manager() const;

    OXAudioDeviceC* device = nullptr;
    std::atomic<bool> created{false};
    bool defaultSpeaker = false;
};
