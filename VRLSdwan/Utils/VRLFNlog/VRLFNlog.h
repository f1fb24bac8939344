#pragma once
// The kit's one logging function and its controls.
//
// Every call site passes channel 0, category 0, its source path, line and
// function, prefix flags 255 and a printf-style format; use the VRL_LOG*
// macros below. Priorities: 1 debug, 2 info, 3 warning, 4 error.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

extern "C" {
int fn_log_print(int channel, int priority, int category, const char* file, int file_len, int line,
                 const char* func, int func_len, unsigned int prefix, const char* fmt, ...)
    __attribute__((format(printf, 10, 11)));
void setStdoutLevel(int level);
}

// Sets the directory of the log files; only the first non-empty prefix set
// before the logger starts counts. True when this call set it.
bool set_fn_log_path_pre(const std::string& prefix);
// Pushes the queued records towards the files and flushes every open log file.
void flush_fn_log();
// Closes every open log file; the next record reopens (and rolls over) it.
void close_fn_log_file();

// The log directory prefix; empty until set. Read it, set it through
// set_fn_log_path_pre.
constexpr size_t kFnLogPathPreCapacity = 1024;
extern "C" char g_fn_log_path_pre[kFnLogPathPreCapacity];
// Console level: 0 unset, 1 trace ... 5 error. Read once, when the logger starts.
extern std::atomic<int32_t> g_fn_log_stdout_level;
// Producer of the text written at the top of every new log file; null: none.
using FnLogHeaderFunc = std::string (*)();
extern std::atomic<FnLogHeaderFunc> header_str_func;

// Test seam: while installed, every record that passes the priority filter is
// also handed to `sink` as (priority, formatted text without header).
// Installing an empty function removes it.
void fnLogSetSinkForTesting(std::function<void(int, const std::string&)> sink);

enum VRLLogPriority : int {
    VRL_LOG_DEBUG = 1,
    VRL_LOG_INFO = 2,
    VRL_LOG_WARN = 3,
    VRL_LOG_ERROR = 4,
};

#define VRL_LOG_ALL_PREFIXES 255u

#define VRL_LOG(pri, fmt, ...)                                                                       \
    fn_log_print(0, (pri), 0, __FILE__, static_cast<int>(sizeof(__FILE__) - 1), __LINE__, __func__, \
                 static_cast<int>(sizeof(__func__) - 1), VRL_LOG_ALL_PREFIXES, fmt, ##__VA_ARGS__)
#define VRL_LOGD(fmt, ...) VRL_LOG(VRL_LOG_DEBUG, fmt, ##__VA_ARGS__)
#define VRL_LOGI(fmt, ...) VRL_LOG(VRL_LOG_INFO, fmt, ##__VA_ARGS__)
#define VRL_LOGW(fmt, ...) VRL_LOG(VRL_LOG_WARN, fmt, ##__VA_ARGS__)
#define VRL_LOGE(fmt, ...) VRL_LOG(VRL_LOG_ERROR, fmt, ##__VA_ARGS__)
