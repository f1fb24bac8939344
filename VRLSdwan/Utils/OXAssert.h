#pragma once
// The shared assertion routine: a failed check is logged as an error and
// execution goes on. It never stops the process.
//
//   OX_ASSERT(bounds.top() == 0);

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

inline void OXAssertFailedLine(const char* file, int line, const char* message) {
    static const char kFunction[] = "OXAssertFailedLine";
    const char* path = file ? file : "";
    int pathLen = 0;
    while (path[pathLen] != '\0') ++pathLen;
    fn_log_print(0, VRL_LOG_ERROR, 0, path, pathLen, line, kFunction, static_cast<int>(sizeof(kFunction) - 1),
                 VRL_LOG_ALL_PREFIXES, "assert failed - file: %s, line: %d, message: %s", path, line,
                 message ? message : "");
}

#define OX_ASSERT(cond)                                       \
    do {                                                      \
        if (!(cond)) OXAssertFailedLine(__FILE__, __LINE__, #cond); \
    } while (0)
