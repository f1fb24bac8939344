#include "VRLSdwan/Utils/VRLFNlog/VRLAppLog.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "VRLSdwan/Utils/ThreadRecord.h"
#include "VRLSdwan/Utils/VRLMutex.h"

std::atomic<int32_t> gEnableConsoleLog{0};

namespace {

constexpr size_t kFormatBufferBytes = 32000;
// Messages are cut at this many UTF-16 units, the measure of the platform's strings.
constexpr size_t kMaxMessageUnits = 65535;
constexpr size_t kKeepBeforeAdd = kVRLAppLogMaxLines - 1;
constexpr VRLLogLevel kFirstQuietLevel = 3;
const char kLevelLetters[] = "EWIDV";
const char kMissingMessage[] = "(null)";

struct AppLogList {
    vrl::Mutex mutex;
    std::deque<std::string> lines VRL_GUARDED_BY(mutex);
};

// Never destroyed, so an application thread may still log during exit.
AppLogList& appLogList() {
    static auto* list = new AppLogList();
    return *list;
}

char levelLetter(VRLLogLevel level) {
    if (level < 0 || level >= static_cast<VRLLogLevel>(sizeof(kLevelLetters) - 1)) return '?';
    return kLevelLetters[level];
}

bool isMainThread() { return syscall(SYS_gettid) == getpid(); }

// Length in bytes of the longest prefix of `text` that is valid UTF-8 and at
// most `max_units` UTF-16 units long; false when the text is not valid UTF-8.
bool utf8Prefix(const std::string& text, size_t max_units, size_t& bytes) {
    size_t units = 0;
    size_t i = 0;
    bytes = text.size();
    bool cut = false;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            n = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        const size_t u = cp >= 0x10000 ? 2 : 1;
        if (!cut && units + u > max_units) {
            bytes = i;
            cut = true;
        }
        units += u;
        i += n;
    }
    return true;
}

std::string dateText() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm lt {};
    localtime_r(&tv.tv_sec, &lt);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace

extern "C" void VRLPrintLog(VRLLogLevel level, const char* tag, int line, const char* message) {
    if (level >= kFirstQuietLevel && gEnableConsoleLog.load() == 0) return;
    const char letter = levelLetter(level);
    const char mark = isMainThread() ? 'M' : '.';
    std::string msg = message != nullptr ? message : kMissingMessage;
    size_t keep = 0;
    if (!utf8Prefix(msg, kMaxMessageUnits, keep)) {
        msg = kMissingMessage;
    } else {
        msg.resize(keep);
    }
    const std::string full_head = [&]() {
        char buf[64];
        snprintf(buf, sizeof(buf), "[%c]<%c>|", letter, mark);
        return std::string(buf);
    }();
    char tag_buf[32];
    const char* tag_text = tag != nullptr ? tag : "";
    std::string full = full_head;
    if (strlen(tag_text) < 16) {
        snprintf(tag_buf, sizeof(tag_buf), "%16s", tag_text);
        full += tag_buf;
    } else {
        full += tag_text;
    }
    full += ":" + std::to_string(line) + "|" + msg;
    fprintf(stderr, "[%c]|%s\n", letter, msg.c_str());

    std::string stored = dateText() + " " + full;
    AppLogList& list = appLogList();
    vrl::LockGuard lk(list.mutex);
    while (list.lines.size() > kKeepBeforeAdd) list.lines.pop_front();
    list.lines.push_back(std::move(stored));
}

extern "C" void VRLPrintLogC(VRLLogLevel level, const char* tag, int line, const char* fmt, ...) {
    char buf[kFormatBufferBytes];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        va_end(ap);
        char err[128];
        snprintf(err, sizeof(err), "message to log is too long. format len: %zu, format return:%d", strlen(fmt), n);
        VRLPrintLog(0, tag, line, err);
        return;
    }
    if (static_cast<size_t>(n) < sizeof(buf)) {
        va_end(ap);
        VRLPrintLog(level, tag, line, buf);
        return;
    }
    std::unique_ptr<char[]> heap(new char[static_cast<size_t>(n) + 1]);
    vsnprintf(heap.get(), static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    VRLPrintLog(level, tag, line, heap.get());
}

namespace {

// Tells the calling thread's text of its last VRLGetAllLogsC apart.
struct LastTextTag {};

// The text of a call made after the thread's own record is gone (from an
// exit hook, after the main thread's thread_local objects): one entry per
// such thread, each rewritten only by its own thread's next call, so a text
// returned stays whole while other threads add theirs. Never destroyed, so
// the static destructors may call too; a thread that ends leaves its entry
// to the next thread given the same id.
struct LateTexts {
    vrl::Mutex mutex;
    std::map<std::thread::id, std::string> byThread VRL_GUARDED_BY(mutex);
};

LateTexts& lateTexts() {
    static auto* texts = new LateTexts();
    return *texts;
}

std::string allLines() {
    AppLogList& list = appLogList();
    vrl::LockGuard lk(list.mutex);
    std::string out;
    for (const std::string& l : list.lines) {
        out += l;
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" char* VRLGetAllLogs(void) {
    const std::string text = allLines();
    char* out = static_cast<char*>(malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

extern "C" const char* VRLGetAllLogsC(void) {
    std::string text = allLines();
    if (std::string* last = vrl::ThreadRecord<std::string, LastTextTag>::get()) {
        *last = std::move(text);
        return last->c_str();
    }
    LateTexts& late = lateTexts();
    vrl::LockGuard lk(late.mutex);
    std::string& last = late.byThread[std::this_thread::get_id()];
    last = std::move(text);
    return last.c_str();
}

extern "C" int32_t VRLClearAllLogs(void) {
    AppLogList& list = appLogList();
    vrl::LockGuard lk(list.mutex);
    list.lines.clear();
    return 0;
}
