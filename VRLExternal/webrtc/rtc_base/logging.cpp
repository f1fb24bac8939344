/*
 * Formats the device module's log messages and passes them to the kit's logger. The constructor
 * only stores the call site and severity; the destructor maps the severity and prints the gathered
 * text.
 */
#include "VRLExternal/webrtc/rtc_base/logging.h"

#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {
int priorityOf(LoggingSeverity s) {
    switch (s) {
        case LS_VERBOSE: return VRL_LOG_DEBUG;
        case LS_INFO: return VRL_LOG_INFO;
        case LS_WARNING: return VRL_LOG_WARN;
        default: return VRL_LOG_ERROR;
    }
}
}  // namespace

LogMessage::LogMessage(const char* file, int line, const char* func, LoggingSeverity severity)
    : file_(file), line_(line), func_(func), severity_(severity) {}

LogMessage::~LogMessage() {
    if (severity_ == LS_NONE) return;
    const std::string text = stream_.str();
    fn_log_print(0, priorityOf(severity_), 0, file_, static_cast<int>(std::strlen(file_)), line_, func_,
                 static_cast<int>(std::strlen(func_)), VRL_LOG_ALL_PREFIXES, "%s", text.c_str());
}

std::string FourCharCode(int32_t status) {
    const auto u = static_cast<uint32_t>(status);
    std::string s(4, ' ');
    // The shift runs 24, 16, 8, 0, so 0x21646576 becomes "!dev". Bytes are copied as they are,
    // printable or not.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
    return s;
}

VRL_ADM_NAMESPACE_END
}  // namespace rtc
