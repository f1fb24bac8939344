#pragma once
// Everything the kit asks about the machine and the process: names and
// versions, processor, memory and load, graphics adapters, screen, machine
// identifier, addresses, and the low-end decision that tunes the engines.
//
// One process-wide instance, VRLDeviceInfo::sharedInst(). Any thread may call
// it. Texts, the core count, the GPU list, the machine identifier and the
// decisions are read once and then served from the instance (an empty text
// is read again next time); CPU loads are sampled at most every 500 ms
// (process) and 1000 ms (machine).
//
// Seams: setFactsSourceForTesting() decides the machine the low-end rules see (tests
// use tests/support/FakeDeviceFacts.h); setForceLowEnd(true) forces a low-end
// answer; the constructor taking a SystemLoadSource scripts the load and memory
// counters (tests/support/FakeSystemLoad.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/OXPixelFormat.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace platform {
class DeviceFactsSource;
class SystemLoadSource;
}  // namespace platform
}  // namespace vrl

extern "C" {
// 1 when the processor (and, for AVX and AVX2, the OS) supports `feature`:
// 0 SSE2, 1 SSE3, 2 SSSE3, 3 POPCNT, 4 AVX, 5 AVX2; else 0.
int OX_GetCPUInfo(int feature);
}

class VRLDeviceInfo {
public:
    // Fetches the text a what-is-my-IP service answers at `url` (blocking).
    using PublicIpFetcher = std::function<std::string(const std::string& url)>;

    // Reads the running machine.
    VRLDeviceInfo();
    // Reads `facts` and `load` instead; a null pointer keeps the machine's.
    VRLDeviceInfo(std::shared_ptr<vrl::platform::DeviceFactsSource> facts,
                  std::shared_ptr<vrl::platform::SystemLoadSource> load);
    VRLDeviceInfo(const VRLDeviceInfo&) = delete;
    VRLDeviceInfo& operator=(const VRLDeviceInfo&) = delete;

    // The process-wide instance, made on first use (an application's static
    // initialiser may ask it) and never destroyed, so threads still running
    // at exit can ask it.
    static VRLDeviceInfo& sharedInst();

    // The platform setting, the declared default (device.platformName)
    // unless setPlatformName() changed it.
    virtual std::string platform();
    // The host name; the platform text when the host has none (not kept).
    virtual std::string deviceName();
    virtual int cpu_core_number();
    // Resident bytes of the process (0 on failure); also keeps resident,
    // virtual and peak sizes.
    virtual float mem_usage();
    virtual uint64_t mem_peak_usage();
    // Nothing fills this description on this platform.
    virtual std::string virtual_mem_info(bool detail);
    // Free and total physical memory in bytes; unchanged on failure.
    virtual void get_memory_info(uint64_t& freeBytes, uint64_t& totalBytes);
    // One model text per graphics adapter (PCI display class).
    virtual void get_gpu_info(std::vector<std::string>& list);
    // The distribution's version (os-release VERSION, else VERSION_ID, else
    // the kernel release).
    virtual std::string get_os_version();
    // "Linux " followed by os-release PRETTY_NAME ("Linux" alone without it).
    virtual std::string get_os_name();
    // The public address from the configured what-is-my-IP query, fetched on
    // every call; empty while the query is not configured (the default).
    virtual std::string get_ip_info();
    virtual std::string get_cpu_info();
    // The application version setting (empty by default).
    virtual std::string get_app_version();
    virtual std::string get_sdk_version();
    // "<width>*<height>" of the main screen, "0*0" without a display.
    virtual std::string get_screen_resolution();
    // What the last screen-size query found, without asking the X server (a
    // log header waits on no server): as get_screen_resolution() answered
    // ("0*0" at once without a display), but "unknown" before any query of
    // a display and when no X server answered it.
    std::string get_known_screen_resolution();
    virtual float get_screen_scale_rate();
    // Process CPU load in percent of all cores (100 = every core busy),
    // sampled at most every 500 ms; -1 when it cannot be read.
    virtual float cached_cpu_usage();
    // Machine CPU load in percent, sampled at most every 1000 ms. Readers
    // that steer the engines and the metrics take the override first.
    virtual float cached_total_cpu_usage();
    // GPU loads are not measured on this platform: 0.
    virtual float cached_gpu_usage();
    virtual float cached_total_gpu_usage();
    virtual int get_os_bit();
    virtual bool isLowEndDevice();
    // true makes isLowEndDevice() answer true; false returns to the decision.
    virtual void setForceLowEnd(bool force);
    virtual bool isLowVoltageDevice();
    virtual OXPixelFormat forceCameraPixFormat();
    virtual void setForceCameraPixFormat(OXPixelFormat fmt);
    virtual std::string get_device_id();
    virtual ~VRLDeviceInfo();
    // The samplers behind the cached readers, called through the vtable.
    virtual float cpu_usage();
    virtual float total_cpu_usage();
    virtual void calc_gpu_usage();

    bool is_gpu(const std::string&) { return true; }

    // ---- settings ---------------------------------------------------------
    void setPlatformName(const std::string& name);
    // A machine CPU load (percent) the application imposes; -1, the start
    // value, when none. The video engine, the network metrics and the kit
    // object read it first and sample the machine only when it is not above 0.
    // Nothing in the kit sets it.
    float machine_cpu_usage_override() const { return cpuUsageOverride_.load(); }
    void setMachineCpuUsageOverride(float percent) { cpuUsageOverride_.store(percent); }
    // The override when it is above 0, else cached_total_cpu_usage().
    float machine_cpu_usage();
    void setAppVersion(const std::string& version);
    // Both must be set for get_ip_info() to ask anything; the URL is the
    // "/ip" address of a what-is-my-IP service. The HTTP layer installs its
    // own HTTPS query here when its setting names a service.
    void setPublicIpQuery(const std::string& url, PublicIpFetcher fetcher);

    // ---- seams ------------------------------------------------------------
    // Replaces the processor and graphics facts (null: the machine's) and
    // forgets everything derived from them: cores, brand, GPU list and the
    // low-end and low-voltage decisions.
    void setFactsSourceForTesting(std::shared_ptr<vrl::platform::DeviceFactsSource> facts);
    // The cached low-end decision: -1 undecided, 0 not low-end, 1 no GPU or
    // missing instruction sets, 2 by the Intel model rules, 3 by core count.
    int lowEndDecisionForTesting() const { return lowEndDecision_.load(); }

private:
    struct CachedSample {
        std::atomic<float> value{-1.0f};
        std::atomic<int64_t> refreshedMs{0};
    };
    float cachedSample(CachedSample& cache, int64_t maxAgeMs, float (VRLDeviceInfo::*sampler)(),
                       std::atomic<float>& member);
    std::shared_ptr<vrl::platform::DeviceFactsSource> facts();
    std::shared_ptr<vrl::platform::SystemLoadSource> load();
    // The text `member` (one of the text members below), read once while empty.
    std::string cachedText(std::string VRLDeviceInfo::*member, const std::function<std::string()>& read);

    // Guards the texts, the sources, the GPU list and the CPU samples. The
    // cached readers call the samplers through the vtable with it held, and
    // the samplers take it again: it must be recursive.
    vrl::RecursiveMutex mutex_;
    std::shared_ptr<vrl::platform::DeviceFactsSource> facts_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<vrl::platform::SystemLoadSource> load_ VRL_GUARDED_BY(mutex_);

    std::string deviceName_ VRL_GUARDED_BY(mutex_);
    std::atomic<int> coreCount_{0};
    std::atomic<float> residentBytes_{0};
    std::atomic<uint64_t> peakResidentBytes_{0};
    std::atomic<uint64_t> virtualBytes_{0};
    std::string virtualMemInfo_ VRL_GUARDED_BY(mutex_);
    std::atomic<uint64_t> freeMemory_{0};
    std::atomic<uint64_t> totalMemory_{0};
    std::vector<std::string> gpuList_ VRL_GUARDED_BY(mutex_);
    std::string osVersion_ VRL_GUARDED_BY(mutex_);
    std::string osName_ VRL_GUARDED_BY(mutex_);
    std::string publicIp_ VRL_GUARDED_BY(mutex_);
    std::string cpuBrand_ VRL_GUARDED_BY(mutex_);
    std::string sdkVersion_ VRL_GUARDED_BY(mutex_);
    std::string deviceId_ VRL_GUARDED_BY(mutex_);
    std::atomic<float> processCpu_{0};
    std::atomic<float> machineCpu_{0};
    std::atomic<float> processGpu_{0};
    std::atomic<float> machineGpu_{0};
    std::atomic<int> lowEndDecision_{-1};
    std::atomic<float> cpuUsageOverride_{-1.0f};
    std::atomic<bool> forceLowEnd_{vrl::settings::device::forceLowEnd.initial()};
    std::atomic<bool> lowVoltageChecked_{false};
    std::atomic<bool> lowVoltage_{false};
    std::atomic<int32_t> forcedCameraPixFormat_{OX_PIX_FMT_NONE};

    std::string platformSetting_ VRL_GUARDED_BY(mutex_){vrl::settings::device::platformName.initial()};
    std::string appVersionSetting_ VRL_GUARDED_BY(mutex_){vrl::settings::device::appVersion.initial()};
    std::string publicIpUrl_ VRL_GUARDED_BY(mutex_);
    PublicIpFetcher publicIpFetcher_ VRL_GUARDED_BY(mutex_);

    CachedSample processSample_;
    CachedSample machineSample_;
    // Previous readings behind the load figures (under mutex_).
    bool haveProcessCpu_ VRL_GUARDED_BY(mutex_) = false;
    double previousProcessCpuSeconds_ VRL_GUARDED_BY(mutex_) = 0;
    double previousProcessNowSeconds_ VRL_GUARDED_BY(mutex_) = 0;
    float previousProcessUsage_ VRL_GUARDED_BY(mutex_) = 0;
    uint64_t previousTotalTicks_ VRL_GUARDED_BY(mutex_) = 0;
    uint64_t previousIdleTicks_ VRL_GUARDED_BY(mutex_) = 0;
    float previousTotalUsage_ VRL_GUARDED_BY(mutex_) = 0;
};
