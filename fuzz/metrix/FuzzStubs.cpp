// Stand-ins for the fuzz target: a logger that formats nothing and the
// default machine figures, so the target needs only the metrics' sources.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "VRLSdwan/Metrix/MetrixDeviceFacts.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "tests/VRLSdwan/Metrix/NeutralDevice.h"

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
void flush_fn_log() {}
std::atomic<int32_t> g_fn_log_stdout_level{0};

std::shared_ptr<MetrixDeviceFacts> MetrixDeviceFacts::current() {
    static auto device = std::make_shared<NeutralDevice>();
    return device;
}
void MetrixDeviceFacts::installForTesting(std::shared_ptr<MetrixDeviceFacts>) {}
