// The logger of the fuzz targets built from the wire-format libraries: it
// formats every line into a scratch buffer, so each format and its
// arguments are still exercised, and drops it.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr size_t kScratchBytes = 512;
}  // namespace

extern "C" int fn_log_print(int, int, int, const char*, int, int, const char*, int, unsigned int, const char* fmt, ...) {
    char buf[kScratchBytes];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return 0;
}
extern "C" void setStdoutLevel(int) {}
void flush_fn_log() {}
std::atomic<int32_t> g_fn_log_stdout_level{0};
