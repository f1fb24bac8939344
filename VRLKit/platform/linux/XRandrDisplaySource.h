#pragma once
// Display reconfiguration from the X server's RandR screen-change events, on
// a thread of its own. X has no "begin" of a reconfiguration: every event is
// an end. Events that repeat the last configuration timestamp are one change
// told twice and are dropped.

#include <atomic>
#include <string>

#include "VRLKit/platform/linux/DeviceEventSource.h"
#include "VRLKit/platform/linux/FdWatchThread.h"

typedef struct _XDisplay Display;

class XRandrDisplaySource final : public DeviceEventSource {
public:
    // An empty name means $DISPLAY.
    explicit XRandrDisplaySource(std::string displayName = {});
    ~XRandrDisplaySource() override;
    bool start(Callback callback) override;
    void stop() override;

    // True once the X server's connection broke; nothing more is told.
    bool connectionLostForTesting() const { return lost_.load(); }

private:
    static void onConnectionLost(Display* display, void* self);
    void drain(const Callback& callback);

    std::string displayName_;
    Display* display_ = nullptr;
    int eventBase_ = 0;
    unsigned long lastChange_ = 0;  // the X server time of the last change told
    std::atomic<bool> lost_{false};
    FdWatchThread watch_;
};
