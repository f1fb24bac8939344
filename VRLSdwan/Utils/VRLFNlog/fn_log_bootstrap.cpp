// Minimal console logger used until the full logger engine is in place.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "VRLFNlog.h"

namespace {

constexpr size_t kFormatBufferBytes = 32000;
constexpr int kDefaultConsoleLevel = 4;

std::atomic<int> gStdoutLevel{0};
std::mutex gSinkMutex;
std::function<void(int, const std::string&)> gSink;
std::mutex gPathMutex;
std::string gPathPre;

}  // namespace

extern "C" int fn_log_print(int /*channel*/, int priority, int /*category*/, const char* file, int /*file_len*/,
                            int line, const char* func, int /*func_len*/, unsigned int /*prefix*/, const char* fmt,
                            ...) {
    // An empty message counts as handled: it returns 1 and reaches neither the sink nor the
    // console.
    if (fmt == nullptr || *fmt == '\0') return 1;
    char buf[kFormatBufferBytes];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 31999 characters plus the terminator; only a negative result, a
    // formatting error, drops the record.
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    {
        // The sink gets each formatted record, whatever the console level. It runs with this
        // non-recursive mutex held, so it must not log or replace the sink.
        std::lock_guard<std::mutex> lk(gSinkMutex);
        if (gSink) gSink(priority, buf);
    }
    int level = gStdoutLevel.load();
    if (level <= 0) level = kDefaultConsoleLevel;
    // Console levels sit one above priorities: the default 4 lets priorities 3 and up through, 5
    // only 4 and up.
    if (priority >= level - 1) {
        fprintf(stderr, "[%d] %s:%d %s: %s\n", priority, file ? file : "", line, func ? func : "", buf);
    }
    return 1;
}

extern "C" void setStdoutLevel(int level) {
    if (level <= 0) return;
    gStdoutLevel.store(level > 5 ? 5 : level);
}

bool set_fn_log_path_pre(const std::string& prefix) {
    std::lock_guard<std::mutex> lk(gPathMutex);
    // The first non-empty prefix wins; an empty one returns false and leaves the path open for a
    // later call.
    if (!gPathPre.empty()) return false;
    gPathPre = prefix;
    return !prefix.empty();
}

void flush_fn_log() { fflush(stderr); }

void close_fn_log_file() {}

void fn_log_set_test_sink(std::function<void(int, const std::string&)> sink) {
    std::lock_guard<std::mutex> lk(gSinkMutex);
    gSink = std::move(sink);
}
