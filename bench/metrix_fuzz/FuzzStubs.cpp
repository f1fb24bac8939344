// Stand-ins for the fuzz target: a logger that formats nothing and the
// default machine figures, so the target needs only the metrics' sources.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "VRLSdwan/Metrix/MetrixDeviceFacts.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

extern "C" int fn_log_print(int, int, int, const char*, int, int, const char*, int, unsigned int, const char* fmt, ...) {
    // Format into a scratch buffer so every format and argument is still exercised.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return 0;
}
extern "C" void setStdoutLevel(int) {}
std::atomic<int32_t> g_fn_log_stdout_level{0};

namespace {
class QuietDevice : public MetrixDeviceFacts {
public:
    float totalCpuUsage() override { return 0; }
    float processCpuUsage() override { return 0; }
    float cpuOverride() override { return -1; }
    float totalGpuUsage() override { return 0; }
    float processGpuUsage() override { return 0; }
    int coreCount() override { return 4; }
    bool isLowEnd() override { return false; }
    uint64_t residentBytes() override { return 0; }
    uint64_t peakResidentBytes() override { return 0; }
    uint64_t virtualBytes() override { return 0; }
    std::string videoBufferCounts() override { return "(n/a)"; }
};
}  // namespace

std::shared_ptr<MetrixDeviceFacts> MetrixDeviceFacts::current() {
    static auto device = std::make_shared<QuietDevice>();
    return device;
}
void MetrixDeviceFacts::install(std::shared_ptr<MetrixDeviceFacts>) {}
