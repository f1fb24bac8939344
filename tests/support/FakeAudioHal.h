#pragma once
// Scriptable hardware layer for the device module's tests: devices with
// channels, formats, hog mode, volume and mute controls, data sources and
// latencies; property listeners; and IO procedures that run on one thread
// per started (device, procedure) pair at a fixed real-time cadence with
// host time stamps. A test adds and unplugs devices, changes formats and
// data sources, sets the input signal and reads what was played.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VRLExternal/webrtc/hal/AudioHal.h"

namespace vrltest {

class FakeAudioHal : public vrl::hal::AudioHal {
public:
    struct DeviceSetup {
        std::string name = "Fake Device";
        std::string manufacturer = "VRL";
        uint32_t inputChannels = 0;
        uint32_t outputChannels = 0;
        double sampleRate = 48000;
        // Hog mode: the property exists and its holder (-1 nobody).
        bool hasHogMode = true;
        int32_t hogPid = -1;
        // Volume and mute controls: on the master element, or per channel
        // (one flag per channel: the channel has a settable control).
        bool masterControls = true;
        std::vector<bool> channelControls;
        float initialVolume = 0.5f;
        uint32_t latencyFrames = 0;
        vrl::hal::ValueRange bufferRange{64, 1 << 20};
        bool hasDataSource = false;
        uint32_t dataSource = 0;
        uint32_t framesPerPacket = 1;
        bool nonInterleaved = false;
        uint32_t formatID = vrl::hal::kFormatLinearPCM;
    };

    FakeAudioHal();
    ~FakeAudioHal() override;

    // ---- scripting ----------------------------------------------------------
    vrl::hal::ObjectID addDevice(const DeviceSetup& setup);
    // Unplugs: no longer listed, reads fail with the bad-device error, its IO
    // stops, and the device-list listeners are told.
    void removeDevice(vrl::hal::ObjectID id);
    void setDefaultInput(vrl::hal::ObjectID id);
    void setDefaultOutput(vrl::hal::ObjectID id);
    // Replaces a scope's stream format and tells its listeners.
    void setStreamFormat(vrl::hal::ObjectID id, uint32_t scope, const vrl::hal::StreamFormat& format);
    void setDataSource(vrl::hal::ObjectID id, uint32_t source);
    // Captured samples are this constant value (per device).
    void setInputValue(vrl::hal::ObjectID id, float value);
    void setKeyDown(uint32_t keyCode, bool down);
    void setHardwareModel(std::string model);
    void setIoPeriodMs(int ms);
    // Every later read or write of `selector` fails with `status` (0: stop failing).
    void failProperty(uint32_t selector, vrl::hal::Status status);
    // The IO procedure stops being called without the device being stopped.
    void stallIo(vrl::hal::ObjectID id, bool stalled);

    // ---- observations ---------------------------------------------------------
    std::vector<float> played(vrl::hal::ObjectID id) const;
    uint64_t ioCycles(vrl::hal::ObjectID id) const;
    bool ioRunning(vrl::hal::ObjectID id) const;
    uint32_t bufferSizeBytes(vrl::hal::ObjectID id, uint32_t scope) const;
    float volume(vrl::hal::ObjectID id, uint32_t scope, uint32_t element) const;
    uint32_t mute(vrl::hal::ObjectID id, uint32_t scope, uint32_t element) const;
    void setVolume(vrl::hal::ObjectID id, uint32_t scope, uint32_t element, float v);
    int listenerCount(vrl::hal::ObjectID object, uint32_t selector) const;
    int ioProcCount(vrl::hal::ObjectID id) const;
    // Waits (real time) until pred() holds; pred runs without the HAL's lock.
    // It is looked at on every IO cycle and change, and at least every 2 ms,
    // as it may watch state outside the layer.
    template <class Pred>
    bool waitUntil(Pred pred, int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> l(waitMutex_);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return pred();
            waitCv_.wait_for(l, std::chrono::milliseconds(2));
        }
        return true;
    }

    // ---- the layer ------------------------------------------------------------
    bool HasProperty(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address) override;
    vrl::hal::Status IsPropertySettable(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address,
                                        bool* settable) override;
    vrl::hal::Status GetPropertyDataSize(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address,
                                         uint32_t* size) override;
    vrl::hal::Status GetPropertyData(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address,
                                     uint32_t* ioSize, void* data) override;
    vrl::hal::Status SetPropertyData(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address,
                                     uint32_t size, const void* data) override;
    vrl::hal::Status AddPropertyListener(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address,
                                         vrl::hal::PropertyListenerProc proc, void* clientData) override;
    vrl::hal::Status RemovePropertyListener(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address,
                                            vrl::hal::PropertyListenerProc proc, void* clientData) override;
    vrl::hal::Status CreateIOProcID(vrl::hal::ObjectID device, vrl::hal::IOProc proc, void* clientData,
                                    vrl::hal::IOProcID* outID) override;
    vrl::hal::Status DestroyIOProcID(vrl::hal::ObjectID device, vrl::hal::IOProcID id) override;
    vrl::hal::Status DeviceStart(vrl::hal::ObjectID device, vrl::hal::IOProcID id) override;
    vrl::hal::Status DeviceStop(vrl::hal::ObjectID device, vrl::hal::IOProcID id) override;
    vrl::hal::Status HardwareUnload() override;
    uint64_t CurrentHostTime() override;
    uint64_t HostTimeToNanos(uint64_t hostTime) override { return hostTime; }
    bool KeyState(uint32_t keyCode) override;
    std::string HardwareModel() override;

private:
    struct Device;
    struct Runner;
    struct Listener {
        vrl::hal::ObjectID object;
        vrl::hal::PropertyAddress address;
        vrl::hal::PropertyListenerProc proc;
        void* client;
    };

    Device* find(vrl::hal::ObjectID id);
    const Device* find(vrl::hal::ObjectID id) const;
    void notify(vrl::hal::ObjectID object, const vrl::hal::PropertyAddress& address);
    void runIo(Runner* runner);
    void stopRunner(std::unique_ptr<Runner>& runner);
    void reapFinished();
    void changed();

    mutable std::mutex m_;
    std::map<vrl::hal::ObjectID, std::unique_ptr<Device>> devices_;
    std::vector<Listener> listeners_;
    std::vector<std::unique_ptr<Runner>> finished_;  // stopped from their own thread; joined later
    vrl::hal::ObjectID nextId_ = 100;
    vrl::hal::IOProcID nextProc_ = 1;
    vrl::hal::ObjectID defaultInput_ = 0;
    vrl::hal::ObjectID defaultOutput_ = 0;
    std::map<uint32_t, vrl::hal::Status> failing_;
    std::vector<bool> keys_;
    std::string model_ = "FakeModel1,1";
    int ioPeriodMs_ = 10;
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
};

}  // namespace vrltest
