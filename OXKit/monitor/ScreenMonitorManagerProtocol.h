#pragma once
// Periodic snapshots for the application: every period a full-size and a
// thumbnail JPEG of one window (by title) or of the primary screen, written
// into the application's directory and announced to its delegate.
//
// Any application thread may call it; nothing throws. The manager keeps its
// one delegate (a shared pointer): started and stopped are told on the
// thread of start and stop, outside the manager's lock; snapshots on the
// dispatch pool's serial strand. A round whose grab fails tells nothing.

#include <cstdint>
#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/screen/ScreenGrabProtocol.h"

class ScreenMonitorManagerDelegate {
public:
    virtual ~ScreenMonitorManagerDelegate() = default;
    // At the end of start, with 1.
    virtual void onMonitorStarted(int32_t code) = 0;
    // At the end of stop, with 3.
    virtual void onMonitorStopped(int32_t code) = 0;
    // After each round whose grab succeeded: the full-size path first.
    virtual void onMonitorSnapshot(const std::string& full_path, const std::string& thumb_path) = 0;
};

class ScreenMonitorManagerProtocol : public ScreenGrabProtocol {
public:
    static constexpr int32_t kStartedCode = 1;
    static constexpr int32_t kStoppedCode = 3;

    // A new, stopped manager holding the delegate.
    static std::shared_ptr<ScreenMonitorManagerProtocol> init(std::shared_ptr<ScreenMonitorManagerDelegate> delegate);

    virtual void initScreenOptions(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
    // name: window title, empty for the primary screen; period in seconds.
    // Does nothing while running. The first files come one period later.
    virtual void start(const std::string& name, const std::string& dir, int32_t period, int32_t width, int32_t height,
                       int32_t ignored) = 0;
    // Cancels the next round (a round in progress finishes) and tells
    // onMonitorStopped, also when it was not running.
    virtual void stop() = 0;
    // Replaces the delegate.
    virtual void addDelegate(std::shared_ptr<ScreenMonitorManagerDelegate> delegate) = 0;
};
