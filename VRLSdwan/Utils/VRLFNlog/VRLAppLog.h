#pragma once
// A light log for the application beside the file logger: each line goes to
// the console (standard error) and the most recent lines stay in memory, so
// the application can show or send them. Nothing inside the kit calls these.

#include <atomic>
#include <cstddef>
#include <cstdint>

// 0 error, 1 warning, 2 info, 3 debug, 4 verbose (letters "EWIDV").
typedef int32_t VRLLogLevel;

// While 0, lines of levels 3 and 4 are dropped entirely.
extern std::atomic<int32_t> gEnableConsoleLog;

// At most this many lines stay stored (the oldest go first).
constexpr size_t kVRLAppLogMaxLines = 3001;

extern "C" {
void VRLPrintLog(VRLLogLevel level, const char* tag, int line, const char* message);
void VRLPrintLogC(VRLLogLevel level, const char* tag, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Every stored line, oldest first, each followed by "\n". The caller owns the
// text and releases it with free().
char* VRLGetAllLogs(void);
// The same text, owned by the kit: valid until the calling thread's next call
// (exit hooks and static destructors may call it too).
const char* VRLGetAllLogsC(void);
int32_t VRLClearAllLogs(void);
}
