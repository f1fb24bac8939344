#pragma once
// The camera list of one data directory and the chosen camera, which lives
// only in the selection file (read again on every query).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/DeviceUtil/NativeCameraInfo.h"
#include "VRLKit/DeviceUtil/OXDeviceConfig.h"
#include "VRLSdwan/Utils/VRLMutex.h"

// Refills `list` from a fresh enumeration: one format per whole frame rate of
// every range, sorted in the order of preference.
void linux_update_device_info_list(std::vector<std::shared_ptr<NativeCameraInfo>>& list, bool logDetail);

class NativeCameraManager {
public:
    explicit NativeCameraManager(const std::string& dataDir);

    void initialize();
    void updateDeviceInfoList(bool force);
    std::vector<std::shared_ptr<NativeCameraInfo>> getDeviceInfoList();
    void cleanDeviceInfoList();
    void selectDevice(std::shared_ptr<NativeCameraInfo> camera);
    std::shared_ptr<NativeCameraInfo> getSelectedDevice();
    void testSetLogDetail(bool on) { logDetail = on; }

private:
    static constexpr int64_t kThrottleMs = 1000;

    vrl::RecursiveMutex mutex_;
    std::atomic<bool> initialized{false};
    std::vector<std::shared_ptr<NativeCameraInfo>> devices VRL_GUARDED_BY(mutex_);
    std::atomic<bool> logDetail{false};
    int64_t lastUpdateMs VRL_GUARDED_BY(mutex_) = 0;
    OXDeviceConfig config;
};
