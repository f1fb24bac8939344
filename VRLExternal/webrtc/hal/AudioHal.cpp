/*
 * Keeps one shared audio layer for the process and creates one without devices when none is
 * installed. Callers take a shared_ptr from CurrentAudioHal, so a layer they still hold outlives a
 * later SetAudioHal. The layer without devices answers size and data queries for the device list
 * and the two default devices with success, and refuses the IO procedure calls, so code that
 * enumerates devices sees zero of them rather than an error.
 */
#include "VRLExternal/webrtc/hal/AudioHal.h"

#include <chrono>
#include <cstring>
#include <mutex>

namespace vrl {
namespace hal {

namespace {

// A system without audio devices: an empty device list, unknown defaults,
// every other property unknown.
class EmptyAudioHal final : public AudioHal {
public:
    bool HasProperty(ObjectID object, const PropertyAddress& a) override {
        return object == kSystemObject && isSystemProperty(a.selector);
    }
    Status IsPropertySettable(ObjectID, const PropertyAddress&, bool* settable) override {
        *settable = false;
        return kNoError;
    }
    Status GetPropertyDataSize(ObjectID object, const PropertyAddress& a, uint32_t* size) override {
        // The size matches what GetPropertyData writes: 0 bytes for the device list, 4 for a
        // default device. On an unknown property *size stays untouched.
        if (object != kSystemObject || !isSystemProperty(a.selector)) return kUnknownPropertyError;
        *size = a.selector == kPropertyDevices ? 0 : sizeof(ObjectID);
        return kNoError;
    }
    Status GetPropertyData(ObjectID object, const PropertyAddress& a, uint32_t* ioSize, void* data) override {
        if (object != kSystemObject || !isSystemProperty(a.selector)) return kUnknownPropertyError;
        if (a.selector == kPropertyDevices) {
            *ioSize = 0;
            return kNoError;
        }
        if (*ioSize < sizeof(ObjectID)) return kBadPropertySizeError;
        // A missing default device is reported as success with kUnknownObject, so a caller has to
        // test the ID as well as the status.
        const ObjectID none = kUnknownObject;
        std::memcpy(data, &none, sizeof(none));
        *ioSize = sizeof(none);
        return kNoError;
    }
    Status SetPropertyData(ObjectID object, const PropertyAddress& a, uint32_t, const void*) override {
        // The run loop setting is accepted and its value ignored; every other write is refused.
        return object == kSystemObject && a.selector == kPropertyRunLoop ? kNoError : kUnknownPropertyError;
    }
    // The listener is accepted but not stored, so this layer never calls it.
    Status AddPropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc, void*) override {
        return kNoError;
    }
    Status RemovePropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc, void*) override {
        return kNoError;
    }
    Status CreateIOProcID(ObjectID, IOProc, void*, IOProcID*) override { return kBadDeviceError; }
    Status DestroyIOProcID(ObjectID, IOProcID) override { return kBadDeviceError; }
    Status DeviceStart(ObjectID, IOProcID) override { return kBadDeviceError; }
    Status DeviceStop(ObjectID, IOProcID) override { return kBadDeviceError; }
    Status HardwareUnload() override { return kNoError; }
    uint64_t CurrentHostTime() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    // Host time is already in nanoseconds here, so no scaling is needed; a change of unit in
    // CurrentHostTime must be matched here.
    uint64_t HostTimeToNanos(uint64_t hostTime) override { return hostTime; }
    bool KeyState(uint32_t) override { return false; }
    std::string HardwareModel() override { return "Linux"; }

private:
    static bool isSystemProperty(uint32_t s) {
        return s == kPropertyDevices || s == kPropertyDefaultInputDevice || s == kPropertyDefaultOutputDevice;
    }
};

std::mutex g_halMutex;
std::shared_ptr<AudioHal> g_hal;

}  // namespace

std::shared_ptr<AudioHal> CurrentAudioHal() {
    std::lock_guard<std::mutex> l(g_halMutex);
    // Creating the layer under the mutex makes concurrent first callers share one instance. After
    // SetAudioHal(nullptr) the next call builds a new empty layer here.
    if (!g_hal) g_hal = std::make_shared<EmptyAudioHal>();
    return g_hal;
}

void SetAudioHal(std::shared_ptr<AudioHal> hal) {
    std::lock_guard<std::mutex> l(g_halMutex);
    g_hal = std::move(hal);
}

}  // namespace hal
}  // namespace vrl
