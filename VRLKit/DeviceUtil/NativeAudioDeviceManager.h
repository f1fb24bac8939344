#pragma once
// The microphone or speaker list of one data directory with its selection:
// a concrete device saved in the selection file, or following the system
// default. The list is re-enumerated at most once per interval unless
// forced; the records are shared, and a refill builds new ones, so a copy
// taken earlier stays valid.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/DeviceUtil/NativeAudioEndpoints.h"
#include "VRLKit/DeviceUtil/OXDeviceConfig.h"
#include "VRLSdwan/Utils/VRLMutex.h"

template <typename Info, bool IsMicrophone>
class NativeAudioDeviceManager {
public:
    using InfoPtr = std::shared_ptr<Info>;

    explicit NativeAudioDeviceManager(const std::string& dataDir) : config(dataDir) {}
    virtual ~NativeAudioDeviceManager() = default;

    void initialize();
    void updateDeviceInfoList(bool force);
    std::vector<InfoPtr> getDeviceInfoList();
    void cleanDeviceInfoList();
    void selectDevice(InfoPtr entry);
    // apiView: the follow-default entry while following the default; else a
    // concrete entry of the list, found by name (null when none).
    InfoPtr getSelectedDevice(bool apiView);
    float getVolume(const VRLDeviceId& device);
    bool setVolume(const VRLDeviceId& device, float volume);
    void testSetLogDetail(bool) {}

    bool useSystemDefaultNow();

protected:
    static constexpr int64_t kThrottleMs = IsMicrophone ? 1000 : 500;
    static constexpr float kMuteBelow = 0.01f;
    static constexpr const char* kind() { return IsMicrophone ? "mic" : "speaker"; }

    void lazyInit();
    void refill(std::vector<InfoPtr>& list);

    vrl::RecursiveMutex mutex_;
    std::atomic<bool> initialized{false};
    std::vector<InfoPtr> devices VRL_GUARDED_BY(mutex_);
    bool logDetail = false;
    int64_t lastUpdateMs VRL_GUARDED_BY(mutex_) = 0;
    bool useSystemDefault = true;
    OXDeviceConfig config;
};

class NativeMicrophoneManager : public NativeAudioDeviceManager<NativeMicrophoneInfo, true> {
public:
    using NativeAudioDeviceManager::NativeAudioDeviceManager;
};

class NativeSpeakerManager : public NativeAudioDeviceManager<NativeSpeakerInfo, false> {
public:
    using NativeAudioDeviceManager::NativeAudioDeviceManager;
};

extern template class NativeAudioDeviceManager<NativeMicrophoneInfo, true>;
extern template class NativeAudioDeviceManager<NativeSpeakerInfo, false>;
