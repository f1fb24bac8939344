// Stand-in logger for the fuzz target: formats into a scratch buffer, so only
// the context parser and a few foundation helpers need instrumentation.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

extern "C" int fn_log_print(int, int, int, const char*, int, int, const char*, int, unsigned int, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return 0;
}
extern "C" void setStdoutLevel(int) {}
std::atomic<int32_t> g_fn_log_stdout_level{0};
