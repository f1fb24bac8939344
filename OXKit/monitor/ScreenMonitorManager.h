#pragma once
// The schedule behind ScreenMonitorManagerProtocol: one round per period on
// the dispatcher's serial strand, each scheduling the next. A scheduled
// round holds the manager only weakly, so a manager released between rounds
// is gone at once, and one released during a round ends after it.

#include <cstdint>
#include <memory>
#include <string>

#include "OXKit/monitor/ScreenMonitorManagerProtocol.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ScreenMonitorManager : public ScreenMonitorManagerProtocol,
                             public std::enable_shared_from_this<ScreenMonitorManager> {
public:
    explicit ScreenMonitorManager(std::shared_ptr<ScreenMonitorManagerDelegate> delegate);
    ~ScreenMonitorManager() override;

    bool SelectWindow(int64_t window) override;
    bool SelectScreen(int64_t screen) override;
    void initScreenOptions(int32_t, int32_t, int32_t, int32_t) override {}
    void start(const std::string& name, const std::string& dir, int32_t period, int32_t width, int32_t height,
               int32_t ignored) override;
    void stop() override;
    void addDelegate(std::shared_ptr<ScreenMonitorManagerDelegate> delegate) override;

    void setIsRunning(bool running);
    bool getIsRunning();
    void setDir(const std::string& dir);
    std::string getDir();
    void setPeriod(int32_t period);
    int32_t getPeriod();

private:
    void monitor();
    std::shared_ptr<ScreenMonitorManagerDelegate> delegate();

    vrl::Mutex mutex_;
    std::shared_ptr<ScreenMonitorManagerDelegate> delegate_ VRL_GUARDED_BY(mutex_);
    int32_t period_ VRL_GUARDED_BY(mutex_) = 0;
    std::string dir_ VRL_GUARDED_BY(mutex_);
    std::string name_ VRL_GUARDED_BY(mutex_);
    bool running_ VRL_GUARDED_BY(mutex_) = false;
    int32_t width_ VRL_GUARDED_BY(mutex_) = 0;
    int32_t height_ VRL_GUARDED_BY(mutex_) = 0;
    int32_t file_counter_ VRL_GUARDED_BY(mutex_) = 0;
    int32_t round_counter_ VRL_GUARDED_BY(mutex_) = 0;
    VRLTimerPtr timer_ VRL_GUARDED_BY(mutex_);
};
