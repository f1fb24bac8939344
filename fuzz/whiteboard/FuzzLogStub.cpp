// A logger that formats and drops every line, so the fuzz target needs only
// the whiteboard command's own sources.
#include <cstdarg>
#include <cstdio>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

extern "C" int fn_log_print(int, int, int, const char*, int, int, const char*, int, unsigned int, const char* fmt,
                            ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return 0;
}
