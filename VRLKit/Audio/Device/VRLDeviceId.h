#pragma once
// Identity of a microphone, speaker or camera as the device API speaks of it.
// An empty id has empty texts and both flags false.

#include <string>

struct VRLDeviceId {
    std::string deviceName;  // the device's name as the platform gives it
    std::string name;        // display name
    std::string id;          // unique id; for audio devices the platform's device id in decimal
    bool isSystemDefault = false;
    bool inUse = false;

    bool empty() const { return deviceName.empty() && name.empty() && id.empty(); }
};
