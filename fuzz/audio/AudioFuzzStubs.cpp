// Stand-ins for the fuzz target: a logger that formats into a scratch buffer
// and no call-quality collector, so only the audio sources under test and a
// few foundation helpers need clang's fuzzing instrumentation.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "VRLKit/Audio/VRLJitterBuffer.h"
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

void VRLJitterBuffer::reportJitterLength(int) {}
void VRLJitterBuffer::reportLossRate(int) {}
void VRLJitterBuffer::reportSequenceLog(const std::string&) {}
