/*
 * Answers questions about the machine and the process: names, versions, screen, processor, memory
 * and load. Slow-changing facts come from the platform helpers or the facts source and are kept in
 * members once found, while load figures come from the load source and are reused for as long as
 * they are young enough. One recursive mutex guards the texts, lists and previous samples, and
 * methods call one another while holding it; single numbers are atomics that can be read without
 * it. Processor load is worked out from the difference to the previous sample, so sampling more
 * often shortens the span a figure covers.
 */
#include "VRLSdwan/Utils/VRLDeviceInfo.h"

#include <climits>
#include <cstring>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLLowEndRules.h"
#include "VRLSdwan/platform/linux/CpuId.h"
#include "VRLSdwan/platform/linux/HostFacts.h"
#include "VRLSdwan/platform/linux/LinuxDeviceFacts.h"
#include "VRLSdwan/platform/linux/OsRelease.h"
#include "VRLSdwan/platform/linux/SystemLoadSource.h"
#include "VRLSdwan/platform/linux/XScreen.h"

namespace {

const char* const kSdkVersion = "1.16.744";
const char* const kOsNamePrefix = "Linux";
constexpr int64_t kProcessSampleMaxAgeMs = 500;
constexpr int64_t kMachineSampleMaxAgeMs = 1000;
// Lies outside the 0 to 100 range of a real percentage, so it can mark both "not sampled" and
// "sampling failed".
constexpr float kNoSample = -1.0f;
constexpr float kFullLoad = 100.0f;
constexpr size_t kPublicIpMaxChars = 1023;
constexpr float kScreenScale = 1.0f;

float clampPercent(double v) {
    if (v < 0) return 0;
    if (v > kFullLoad) return kFullLoad;
    return static_cast<float>(v);
}

}  // namespace

VRLDeviceInfo& VRLDeviceInfo::sharedInst() {
    // Never destroyed: threads still ask for device facts while the process exits.
    static VRLDeviceInfo* instance = new VRLDeviceInfo();
    return *instance;
}

extern "C" int OX_GetCPUInfo(int feature) { return vrl::platform::cpuHasFeature(feature) ? 1 : 0; }

VRLDeviceInfo::VRLDeviceInfo() = default;

// Either source may be null: facts() and load() then make the Linux one at their first use.
VRLDeviceInfo::VRLDeviceInfo(std::shared_ptr<vrl::platform::DeviceFactsSource> facts,
                             std::shared_ptr<vrl::platform::SystemLoadSource> load)
    : facts_(std::move(facts)), load_(std::move(load)) {}

VRLDeviceInfo::~VRLDeviceInfo() = default;

std::shared_ptr<vrl::platform::DeviceFactsSource> VRLDeviceInfo::facts() {
    vrl::RecursiveLockGuard lock(mutex_);
    if (!facts_) facts_ = std::make_shared<vrl::platform::LinuxDeviceFacts>();
    // The caller gets its own shared pointer, so a source it is still using stays alive when the
    // testing setter puts another in its place.
    return facts_;
}

std::shared_ptr<vrl::platform::SystemLoadSource> VRLDeviceInfo::load() {
    vrl::RecursiveLockGuard lock(mutex_);
    if (!load_) load_ = std::make_shared<vrl::platform::LinuxSystemLoad>();
    return load_;
}

std::string VRLDeviceInfo::cachedText(std::string VRLDeviceInfo::*member, const std::function<std::string()>& read) {
    vrl::RecursiveLockGuard lock(mutex_);
    std::string& text = this->*member;
    // An empty text stands for "not read yet", so a read that finds nothing is tried again at the
    // next call. The read runs with the lock held: two first callers do not both read, but a slow
    // read holds up the other users of the mutex.
    if (text.empty()) text = read();
    return text;
}

// ---- names and versions ----------------------------------------------------

std::string VRLDeviceInfo::platform() {
    vrl::RecursiveLockGuard lock(mutex_);
    return platformSetting_;
}

std::string VRLDeviceInfo::deviceName() {
    std::string name = cachedText(&VRLDeviceInfo::deviceName_, [] { return vrl::platform::hostName(); });
    // The platform name stands in for a missing host name but is not cached as one, so a host name
    // that turns up later is still picked up.
    return name.empty() ? platform() : name;
}

std::string VRLDeviceInfo::get_os_version() {
    return cachedText(&VRLDeviceInfo::osVersion_, [] {
        auto release = vrl::platform::readOsRelease();
        // The order is the preference: the descriptive VERSION, then the bare VERSION_ID, and the
        // kernel release when neither has a value.
        for (const char* key : {"VERSION", "VERSION_ID"}) {
            auto it = release.find(key);
            if (it != release.end() && !it->second.empty()) return it->second;
        }
        return vrl::platform::kernelRelease();
    });
}

std::string VRLDeviceInfo::get_os_name() {
    return cachedText(&VRLDeviceInfo::osName_, [] {
        auto release = vrl::platform::readOsRelease();
        auto it = release.find("PRETTY_NAME");
        // Without a pretty name the answer is plain "Linux"; with "Debian GNU/Linux 12" it is
        // "Linux Debian GNU/Linux 12".
        if (it == release.end() || it->second.empty()) return std::string(kOsNamePrefix);
        return std::string(kOsNamePrefix) + " " + it->second;
    });
}

std::string VRLDeviceInfo::get_cpu_info() {
    auto source = facts();
    return cachedText(&VRLDeviceInfo::cpuBrand_, [&] { return source->cpuBrand(); });
}

std::string VRLDeviceInfo::get_app_version() {
    vrl::RecursiveLockGuard lock(mutex_);
    return appVersionSetting_;
}

std::string VRLDeviceInfo::get_sdk_version() {
    return cachedText(&VRLDeviceInfo::sdkVersion_, [] { return std::string(kSdkVersion); });
}

std::string VRLDeviceInfo::get_device_id() {
    return cachedText(&VRLDeviceInfo::deviceId_, [] { return vrl::platform::machineId(); });
}

// Tells the width of this process, not of the kernel: 8-byte pointers give 64, and a 32-bit build
// on a 64-bit system gives 32.
int VRLDeviceInfo::get_os_bit() { return static_cast<int>(sizeof(void*) * CHAR_BIT); }

std::string VRLDeviceInfo::get_ip_info() {
    std::string url;
    PublicIpFetcher fetch;
    {
        // The address and the fetcher are copied out so that the fetch runs without the lock; a
        // slow query then does not block the other getters, and a fetcher may call back into this
        // object from another thread.
        vrl::RecursiveLockGuard lock(mutex_);
        url = publicIpUrl_;
        fetch = publicIpFetcher_;
    }
    std::string text;
    if (!url.empty() && fetch) {
        if (!vrl::runGuarded([&] { text = fetch(url); },
                             [](const char* why) {
                                 VRL_LOGW("public IP query failed: %s", why ? why : "unknown exception");
                             })) {
            text.clear();
        }
        if (text.size() > kPublicIpMaxChars) text.resize(kPublicIpMaxChars);
        // Cuts from the last line break on, after the length cap: "ab\n" becomes "ab", "ab\ncd"
        // also becomes "ab", and a text without a break stays whole.
        size_t lastBreak = text.rfind('\n');
        if (lastBreak != std::string::npos) text.resize(lastBreak);
    }
    vrl::RecursiveLockGuard lock(mutex_);
    publicIp_ = text;
    return text;
}

float VRLDeviceInfo::machine_cpu_usage() {
    const float imposed = machine_cpu_usage_override();
    // Only a positive override counts; zero or less falls back to the measured figure, so an idle
    // machine cannot be imposed with 0.
    return imposed > 0 ? imposed : cached_total_cpu_usage();
}

// ---- screen ----------------------------------------------------------------

std::string VRLDeviceInfo::get_screen_resolution() {
    // Without a screen size the default ScreenSize is printed, so the text keeps its
    // "width*height" form, unlike the known-size variant below, which answers "unknown".
    const auto size = vrl::platform::mainScreenSize().value_or(vrl::platform::ScreenSize{});
    return std::to_string(size.width) + "*" + std::to_string(size.height);
}

std::string VRLDeviceInfo::get_known_screen_resolution() {
    const auto size = vrl::platform::knownScreenSize();
    if (!size) return "unknown";
    return std::to_string(size->width) + "*" + std::to_string(size->height);
}

float VRLDeviceInfo::get_screen_scale_rate() { return kScreenScale; }

// ---- processor and graphics -----------------------------------------------

int VRLDeviceInfo::cpu_core_number() {
    int n = coreCount_.load();
    if (n > 0) return n;
    n = facts()->coreCount();
    // A count of zero or less is not kept, so the next call asks the source again.
    if (n > 0) coreCount_.store(n);
    return n;
}

void VRLDeviceInfo::get_gpu_info(std::vector<std::string>& list) {
    vrl::RecursiveLockGuard lock(mutex_);
    if (!gpuList_.empty()) {
        list = gpuList_;
        return;
    }
    std::vector<std::string> found = facts()->gpuList();
    list.insert(list.end(), found.begin(), found.end());
    // An empty result is not remembered either, so the query is repeated until a graphics device
    // is found.
    if (!found.empty()) gpuList_ = found;
}

bool VRLDeviceInfo::isLowEndDevice() {
    // Checked before the stored decision and without changing it, so switching the force off
    // brings the real decision back.
    if (forceLowEnd_.load()) return true;
    int decided = lowEndDecision_.load();
    if (decided != vrl::kLowEndUndecided) return decided > 0;
    auto source = facts();
    vrl::LowEndInputs in;
    in.cores = cpu_core_number();
    in.brand = get_cpu_info();
    in.avx2 = source->cpuFeature(vrl::platform::kCpuAvx2);
    in.avx = source->cpuFeature(vrl::platform::kCpuAvx);
    in.ssse3 = source->cpuFeature(vrl::platform::kCpuSsse3);
    std::vector<std::string> gpus;
    get_gpu_info(gpus);
    in.gpuListEmpty = gpus.empty();
    // No lock is held over the whole decision: two first callers may both work it out and store
    // it. Later calls return at the check above.
    decided = vrl::decideLowEnd(in);
    lowEndDecision_.store(decided);
    return decided > 0;
}

void VRLDeviceInfo::setForceLowEnd(bool force) {
    forceLowEnd_.store(force);
    VRL_LOGI("set force low-end device to %d", force ? 1 : 0);
}

bool VRLDeviceInfo::isLowVoltageDevice() {
    // get_cpu_info() below takes this mutex again on the same thread, which works because it is
    // recursive.
    vrl::RecursiveLockGuard lock(mutex_);
    if (!lowVoltageChecked_.load()) {
        lowVoltageChecked_.store(true);
        lowVoltage_.store(false);
        lowVoltage_.store(vrl::isLowVoltageBrand(get_cpu_info()));
    }
    return lowVoltage_.load();
}

OXPixelFormat VRLDeviceInfo::forceCameraPixFormat() { return static_cast<OXPixelFormat>(forcedCameraPixFormat_.load()); }

void VRLDeviceInfo::setForceCameraPixFormat(OXPixelFormat fmt) {
    forcedCameraPixFormat_.store(static_cast<int32_t>(fmt));
    VRL_LOGI("fmt %d", static_cast<int>(fmt));
}

// ---- memory ------------------------------------------------------------------

float VRLDeviceInfo::mem_usage() {
    const auto read = load()->processMemory();
    if (!read) {
        VRL_LOGE("Error with task_info(): %s", std::strerror(errno));
        // On failure the stored resident, peak and virtual figures stay as they were; just this
        // call answers 0.
        return 0;
    }
    const vrl::platform::ProcessMemory& m = *read;
    residentBytes_.store(static_cast<float>(m.residentBytes));
    uint64_t peak = peakResidentBytes_.load();
    // Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends once this
    // value is stored or another thread's is at least as high: with 120 to store over 100, a
    // rival's 150 ends it.
    while (m.residentBytes > peak && !peakResidentBytes_.compare_exchange_weak(peak, m.residentBytes)) {
    }
    virtualBytes_.store(m.virtualBytes);
    return static_cast<float>(m.residentBytes);
}

uint64_t VRLDeviceInfo::mem_peak_usage() { return peakResidentBytes_.load(); }

std::string VRLDeviceInfo::virtual_mem_info(bool) {
    vrl::RecursiveLockGuard lock(mutex_);
    return virtualMemInfo_;
}

void VRLDeviceInfo::get_memory_info(uint64_t& freeBytes, uint64_t& totalBytes) {
    const auto read = load()->machineMemory();
    // On failure the output arguments are left untouched, so the caller must give them starting
    // values.
    if (!read) return;
    const vrl::platform::MachineMemory& m = *read;
    freeMemory_.store(m.freeBytes);
    totalMemory_.store(m.totalBytes);
    freeBytes = m.freeBytes;
    totalBytes = m.totalBytes;
}

// ---- load ----------------------------------------------------------------------

float VRLDeviceInfo::cachedSample(CachedSample& cache, int64_t maxAgeMs, float (VRLDeviceInfo::*sampler)(),
                                  std::atomic<float>& member) {
    // Steady time: a wall clock set back must not freeze the figure.
    const int64_t now = vrl::KitClock::steadyMs();
    // A sample is fresh from age 0 up to and including the limit: with 500 ms, one taken at 1000
    // serves until 1500 and is renewed at 1501. A failed sample is not fresh at any age, so the
    // next call tries again.
    auto fresh = [&] {
        const float v = cache.value.load();
        const int64_t age = now - cache.refreshedMs.load();
        return v != kNoSample && age >= 0 && age <= maxAgeMs;
    };
    if (!fresh()) {
        vrl::RecursiveLockGuard lock(mutex_);
        // Asked again under the lock, because another thread may have sampled while this one
        // waited. Without it each waiter would sample in turn, over a span too short to give a
        // useful difference.
        if (!fresh()) {
            const float v = (this->*sampler)();
            // The value is stored before its time: a reader without the lock that sees the new
            // time then also gets the new value at the load below.
            cache.value.store(v);
            cache.refreshedMs.store(now);
        }
    }
    const float v = cache.value.load();
    member.store(v);
    return v;
}

float VRLDeviceInfo::cached_cpu_usage() {
    return cachedSample(processSample_, kProcessSampleMaxAgeMs, &VRLDeviceInfo::cpu_usage, processCpu_);
}

float VRLDeviceInfo::cached_total_cpu_usage() {
    return cachedSample(machineSample_, kMachineSampleMaxAgeMs, &VRLDeviceInfo::total_cpu_usage, machineCpu_);
}

float VRLDeviceInfo::cpu_usage() {
    const auto read = load()->processCpu();
    if (!read) {
        VRL_LOGW("Cannot get task info, return: %d", errno);
        return kNoSample;
    }
    const vrl::platform::ProcessCpuSample& s = *read;
    int cores = cpu_core_number();
    // An unknown core count is treated as one core, which keeps the division below valid.
    if (cores <= 0) cores = 1;
    vrl::RecursiveLockGuard lock(mutex_);
    // The first sample measures the whole life of the process.
    const double cpu = s.cpuSeconds - (haveProcessCpu_ ? previousProcessCpuSeconds_ : 0.0);
    const double elapsed = s.nowSeconds - (haveProcessCpu_ ? previousProcessNowSeconds_ : s.startSeconds);
    haveProcessCpu_ = true;
    previousProcessCpuSeconds_ = s.cpuSeconds;
    previousProcessNowSeconds_ = s.nowSeconds;
    // Dividing by the cores makes 100 mean the whole machine: 2 s of processor time in 1 s on 4
    // cores is 2 / 1 * 100 / 4 = 50. When no time has passed the previous figure stands, which
    // also avoids dividing by zero.
    if (elapsed > 0) previousProcessUsage_ = clampPercent(cpu / elapsed * kFullLoad / cores);
    return previousProcessUsage_;
}

float VRLDeviceInfo::total_cpu_usage() {
    const auto read = load()->machineCpuTicks();
    if (!read) return kNoSample;
    const vrl::platform::MachineCpuTicks& t = *read;
    vrl::RecursiveLockGuard lock(mutex_);
    // No tick since the previous call: the previous figure still holds (a
    // made-up 100 % would push every engine into its high-load mode).
    if (t.total > previousTotalTicks_) {
        // Converted to double before subtracting, since an idle counter that went back would wrap
        // as an unsigned number; the clamp then holds the result at 100.
        const double idle = static_cast<double>(t.idle) - static_cast<double>(previousIdleTicks_);
        const double total = static_cast<double>(t.total - previousTotalTicks_);
        // With 200 new ticks of which 60 were idle, the load is (1 - 60 / 200) * 100 = 70.
        previousTotalUsage_ = clampPercent((1.0 - idle / total) * kFullLoad);
    }
    // Stored even when the total did not grow, so after a counter that went back the next
    // difference starts from the new base.
    previousTotalTicks_ = t.total;
    previousIdleTicks_ = t.idle;
    return previousTotalUsage_;
}

void VRLDeviceInfo::calc_gpu_usage() {}

float VRLDeviceInfo::cached_gpu_usage() {
    vrl::RecursiveLockGuard lock(mutex_);
    calc_gpu_usage();
    return processGpu_.load();
}

float VRLDeviceInfo::cached_total_gpu_usage() {
    vrl::RecursiveLockGuard lock(mutex_);
    calc_gpu_usage();
    return machineGpu_.load();
}

// ---- settings and seams -----------------------------------------------------------

void VRLDeviceInfo::setPlatformName(const std::string& name) {
    vrl::RecursiveLockGuard lock(mutex_);
    platformSetting_ = name;
}

void VRLDeviceInfo::setAppVersion(const std::string& version) {
    vrl::RecursiveLockGuard lock(mutex_);
    appVersionSetting_ = version;
}

void VRLDeviceInfo::setPublicIpQuery(const std::string& url, PublicIpFetcher fetcher) {
    // Both parts change under one lock, so get_ip_info() cannot pair a new address with the old
    // fetcher.
    vrl::RecursiveLockGuard lock(mutex_);
    publicIpUrl_ = url;
    publicIpFetcher_ = std::move(fetcher);
}

void VRLDeviceInfo::setFactsSourceForTesting(std::shared_ptr<vrl::platform::DeviceFactsSource> facts) {
    vrl::RecursiveLockGuard lock(mutex_);
    facts_ = std::move(facts);
    // What was derived from the old source has to go with it, or its core count, brand, graphics
    // list and both verdicts would outlive it. Host and system texts do not come from this source
    // and stay cached.
    coreCount_.store(0);
    cpuBrand_.clear();
    gpuList_.clear();
    lowEndDecision_.store(vrl::kLowEndUndecided);
    lowVoltageChecked_.store(false);
    lowVoltage_.store(false);
}

