#pragma once
// A source of hardware change events for the system monitor: camera and
// sound-card hot-plug (udev), display reconfiguration (XRandR). The callback
// runs on the source's own thread; stop() returns once no callback runs and
// none will.

#include <cstdint>
#include <functional>

enum class DeviceEventKind { audio = 1, video = 2, display = 3 };

struct DeviceEvent {
    DeviceEventKind kind = DeviceEventKind::video;
    uint32_t display = 0;  // display events: the screen
    uint32_t flags = 0;    // display events: 1 begins a reconfiguration, 0 ends it
};

class DeviceEventSource {
public:
    using Callback = std::function<void(const DeviceEvent&)>;
    virtual ~DeviceEventSource() = default;
    // False when the source is not available here (no udev, no display).
    virtual bool start(Callback callback) = 0;
    virtual void stop() = 0;
};
