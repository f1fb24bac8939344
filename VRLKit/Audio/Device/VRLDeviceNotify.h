#pragma once
// Device-change observer. The device manager holds observers weakly and
// calls them when devices change. Owners hold observers by shared pointer,
// whose deleter knows the concrete type, so the destructor is not virtual.

class VRLDeviceNotify {
public:
    virtual void onDefaultInputChange() = 0;
    virtual void onDefaultOutputChange() = 0;
    virtual void onCameraChanged() = 0;
    // The input (output) device list changed.
    virtual void onAudioInputChanged() = 0;
    virtual void onAudioOutputChanged() = 0;

protected:
    ~VRLDeviceNotify() = default;
};
