#pragma once
// Display reconfiguration from the X server's RandR screen-change events, on
// a thread of its own. X has no "begin" of a reconfiguration: every event is
// an end. Events that repeat the last configuration timestamp are one change
// told twice and are dropped.

#include <memory>
#include <string>

#include "VRLKit/platform/linux/DeviceEventSource.h"
#include "VRLKit/platform/linux/FdWatchThread.h"
#include "VRLSdwan/platform/linux/XConnection.h"

class XRandrDisplaySource final : public DeviceEventSource {
public:
    // An empty name means $DISPLAY.
    explicit XRandrDisplaySource(std::string displayName = {});
    ~XRandrDisplaySource() override;
    bool start(Callback callback) override;
    void stop() override;

    // True once the X server's connection broke; nothing more is told.
    bool connectionLostForTesting() const { return connection_ && connection_->lost(); }

private:
    void drain(const Callback& callback);

    std::string displayName_;
    // Set before the watch starts and let go after it stopped.
    std::unique_ptr<vrl::platform::XConnection> connection_;
    int eventBase_ = 0;
    unsigned long lastChange_ = 0;  // the X server time of the last change told
    bool lossTold_ = false;         // the watch thread's own
    FdWatchThread watch_;
};
