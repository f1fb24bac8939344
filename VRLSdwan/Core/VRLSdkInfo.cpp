/*
 * Builds a text report about the machine and the process, and either returns it as a log header or
 * logs it from a short-lived thread. printSDKinfo gathers the facts, mostly from VRLDeviceInfo,
 * and adds them line by line through appendf. It uses only a screen size that is already known, so
 * logSDKinfo has the size asked for first and writes the report afterwards.
 */
#include "VRLSdwan/Core/VRLSdkInfo.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

// The log-file id's last part: four digits.
constexpr uint32_t kLogFileIdSpan = 8999;
// The remainder runs from 0 to 8998, so the last part of the id lies between 1000 and 9998.
constexpr uint32_t kLogFileIdBase = 1000;
constexpr int kMegabyteShift = 20;

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats in two passes: the first only measures, the second writes. A va_list cannot be used
// again after the first pass, hence the copy in `again`. A format error or an empty result appends
// nothing.
void appendf(std::string& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf also writes a closing zero, so 5 characters need a buffer of 6; the resize
        // drops that zero again.
        std::string line(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), fmt, again);
        line.resize(static_cast<size_t>(n));
        out += line;
    }
    va_end(again);
}

}  // namespace

std::string joinGpuInfo(const std::vector<std::string>& gpus) {
    if (gpus.size() == 1) return gpus.front();
    std::string text;
    for (const auto& g : gpus) text += g + ";";
    return text;
}

std::string printSDKinfo(const VRLSdwan*) {
    VRLDeviceInfo& dev = VRLDeviceInfo::sharedInst();
    std::string r;
    const std::string deviceId = dev.get_device_id();
    // The replace handler substitutes bytes that are not valid UTF-8; by default dump() would
    // throw on them.
    appendf(r, "%s\n", nlohmann::json{{"DeviceId", deviceId}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    appendf(r, "\tLOGFILEID:\t%d-%lld-%d\n", static_cast<int>(getpid()), static_cast<long long>(vrl::KitClock::wallMs()),
            static_cast<int>(vrl::Random::u32() % kLogFileIdSpan + kLogFileIdBase));
    appendf(r, "\tCorbalith Kit Version:\t%s\n", dev.get_sdk_version().c_str());
    appendf(r, "\tApp Process Name:\t%s\tAppVer:\t%s\n", VRLUtils::find_process_name().c_str(),
            dev.get_app_version().c_str());
    appendf(r, "\tPlatform:\t%s\tDeviceName:\t%s\n", dev.platform().c_str(), dev.deviceName().c_str());
    appendf(r, "\tOS:\t%s\tOS Version:\t%s\tBitsize:\t%d\n", dev.get_os_name().c_str(), dev.get_os_version().c_str(),
            dev.get_os_bit());
    appendf(r, "\tCPU:\t%s\t Virtual core number:\t%d\n", dev.get_cpu_info().c_str(), dev.cpu_core_number());
    uint64_t freeBytes = 0, totalBytes = 0;
    dev.get_memory_info(freeBytes, totalBytes);
    // Shifting by 20 divides by 1048576, so 8589934592 bytes print as 8192MB; fractions are cut
    // off.
    appendf(r, "\tMem:\t%dMB Free\t%dMB Total\n", static_cast<int>(freeBytes >> kMegabyteShift),
            static_cast<int>(totalBytes >> kMegabyteShift));
    std::vector<std::string> gpus;
    dev.get_gpu_info(gpus);
    appendf(r, "\tCurrent screen size:\t%s\t Gpu Info:\t%s\n", dev.get_known_screen_resolution().c_str(),
            joinGpuInfo(gpus).c_str());
    appendf(r, "\tLow-end Device:%s\n", dev.isLowEndDevice() ? "true" : "false");
    const int64_t serverDelta = gDeltaOfTimestampWithServer().load();
    if (serverDelta != 0) appendf(r, "\tTime Diff (localtime-server) : %lld\n", static_cast<long long>(serverDelta));
    appendf(r, "\tDeviceId: %s\n", deviceId.c_str());
    r += "\n";
    return r;
}

std::string getLogHeader() { return printSDKinfo(nullptr); }

void logSDKinfo() {
    const auto write = [] { VRL_LOGI("\n%s\n", printSDKinfo(nullptr).c_str()); };
    try {
        // Nothing waits for the report: the reaper joins the thread once it
        // ends, which the X bounds see to (at the latest at exit).
        VRLThread(
            "KitInfoReport",
            [write] {
                VRLDeviceInfo::sharedInst().get_screen_resolution();
                write();
            },
            VRLThread::Uses::kOnlyWhatItHolds)
            .release();
    } catch (const std::system_error& e) {
        VRL_LOGW("cannot start asking the screen size: %s", e.what());
        // If no thread can be started, the caller's thread writes the report without asking for
        // the screen size, so it does not wait for that answer.
        write();
    }
}
