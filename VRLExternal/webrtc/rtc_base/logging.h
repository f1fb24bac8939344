#pragma once
// The device module's logging facility: a stream per message, handed to the
// kit's logger when the statement ends. Severities map onto the kit's
// priorities (verbose = debug).

#include <sstream>
#include <string>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

enum LoggingSeverity { LS_VERBOSE, LS_INFO, LS_WARNING, LS_ERROR, LS_NONE };

class LogMessage {
public:
    LogMessage(const char* file, int line, const char* func, LoggingSeverity severity);
    ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    std::ostream& stream() { return stream_; }

private:
    const char* file_;
    int line_;
    const char* func_;
    LoggingSeverity severity_;
    std::ostringstream stream_;
};

// Four characters of a platform status code, most significant byte first.
std::string FourCharCode(int32_t status);

VRL_ADM_NAMESPACE_END
}  // namespace rtc

#define RTC_LOG(sev) ::rtc::LogMessage(__FILE__, __LINE__, __func__, ::rtc::sev).stream()
