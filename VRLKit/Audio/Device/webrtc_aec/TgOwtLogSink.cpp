/*
 * Turns each message the library passes on into one line of the kit's logger. The installer runs
 * its setup once and registers a single sink; from then on the library calls the sink, which maps
 * the severity and trims the line end before writing.
 */
#include "VRLKit/Audio/Device/webrtc_aec/TgOwtLogSink.h"

#include <mutex>
#include <string>

#include <rtc_base/logging.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {
namespace {

int priorityOf(rtc::LoggingSeverity severity) {
    switch (severity) {
        case rtc::LS_VERBOSE:
            return VRL_LOG_DEBUG;
        case rtc::LS_INFO:
            return VRL_LOG_INFO;
        case rtc::LS_WARNING:
            return VRL_LOG_WARN;
        // Errors land here, and so does a severity not listed above.
        default:
            return VRL_LOG_ERROR;
    }
}

class TgOwtLogSink final : public rtc::LogSink {
public:
    void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
        write(message, priorityOf(severity));
    }
    void OnLogMessage(const std::string& message) override { write(message, VRL_LOG_INFO); }

private:
    static void write(const std::string& message, int priority) {
        size_t len = message.size();
        while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r')) --len;
        // The precision limits the output to the trimmed length without copying the message.
        VRL_LOG(priority, "webrtc: %.*s", static_cast<int>(len), message.data());
    }
};

}  // namespace

void installTgOwtLogSink() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Immortal like the kit's logger: the library may log from its
        // destructors at process exit.
        static auto* sink = new TgOwtLogSink();
        rtc::LogMessage::SetLogToStderr(false);
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        // Messages below info severity are not passed to the sink.
        rtc::LogMessage::AddLogToStream(sink, rtc::LS_INFO);
    });
}

}  // namespace vrl
