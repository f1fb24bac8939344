#pragma once
// Log lines that a remote party can trigger at will (malformed or refused
// datagrams) go through here: each call site writes at most one line per
// interval, and that line says how many it stands for. A flood then costs a
// counter increment per datagram instead of a line, and cannot roll away the
// log's history.

#include <cstdint>

#include "VRLSdwan/Utils/VRLRateWindow.h"

namespace VRLSampledLog {
constexpr int64_t kIntervalMs = 1000;
}  // namespace VRLSampledLog

// LOGMACRO is one of the logger's macros (VRL_LOGW, ...); fmt a literal.
#define VRL_LOG_SAMPLED(LOGMACRO, fmt, ...)                                                                  \
    do {                                                                                                     \
        static VRLRateWindow vrlSampledLogWindow{1, VRLSampledLog::kIntervalMs};                             \
        uint64_t vrlSampledLogMore = 0;                                                                      \
        if (vrlSampledLogWindow.admit(&vrlSampledLogMore))                                                   \
            LOGMACRO(fmt " [%llu like it before]", ##__VA_ARGS__,                                           \
                     static_cast<unsigned long long>(vrlSampledLogMore));                                    \
    } while (0)
