// The logging front end: starts the process-wide logger on first use,
// drops records below the recorded priority before any formatting, formats
// the text and hands it to the logger's channels.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogDefaultConfig.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogFormat.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogLogger.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogStream.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

char g_fn_log_path_pre[kFnLogPathPreCapacity] = {};
// The logger holds its console level itself (registration sets it once,
// first value wins); the declaration gives the start value and the range.
std::atomic<int32_t> g_fn_log_stdout_level{static_cast<int32_t>(vrl::settings::log::stdoutLevel.initial())};
static_assert(vrl::settings::log::stdoutLevel.initial() == 0, "0 is the logger's 'no level chosen'");
std::atomic<FnLogHeaderFunc> header_str_func{nullptr};

namespace {

constexpr size_t kFormatBufferBytes = 32000;
constexpr int kDefaultLowestPriority = FNLog::PRIORITY_INFO;
constexpr int kMinStdoutLevel = 1;
constexpr int kMaxStdoutLevel = 5;
static_assert(vrl::settings::log::stdoutLevel.descriptor().min == kMinStdoutLevel &&
                  vrl::settings::log::stdoutLevel.descriptor().max == kMaxStdoutLevel,
              "the declared range is the levels kStdoutWords names");
constexpr int kDefaultStdoutLevel = 3;
const char kOwnSource[] = "fn_log";
constexpr int kOwnSourceLength = 6;
const char* const kStdoutWords[kMaxStdoutLevel + 1] = {"", "trace", "debug", "info", "warning", "error"};
const char kPathPreToken[] = "$FLOGPATHPRE";
const char kStdoutLevelToken[] = "$STDOUTLEVEL";

std::atomic<bool> gFnInit{false};
// The logger's own messages on their way through a thread of their own.
std::atomic<int> gOwnInFlight{0};
constexpr int kExitWaitForOwnMs = 200;
std::atomic<int> gLowestPri{kDefaultLowestPriority};
thread_local bool tStarting = false;

// Serialises the logger's start and the settings read by it. Immortal:
// logging stays possible while the process exits.
vrl::RecursiveMutex& startMutex() {
    static auto* m = new vrl::RecursiveMutex();
    return *m;
}

struct TestSink {
    std::atomic<bool> installed{false};
    vrl::Mutex mutex;
    std::function<void(int, const std::string&)> fn VRL_GUARDED_BY(mutex);
};
TestSink& testSink() {
    static auto* s = new TestSink();
    return *s;
}

void toSink(int priority, const char* text, size_t len) {
    TestSink& sink = testSink();
    if (!sink.installed.load(std::memory_order_acquire)) return;
    vrl::LockGuard lk(sink.mutex);
    if (sink.fn) sink.fn(priority, std::string(text, len));
}

long long threadId() { return static_cast<long long>(syscall(SYS_gettid)); }

void replaceAll(std::string& text, const std::string& token, const std::string& value) {
    for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size())) {
        text.replace(pos, token.size(), value);
    }
}

bool isCarriedPathChar(unsigned char c) {
    if (c >= 0x80) return true;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return strchr(" $'-./:_~", c) != nullptr && c != '\0';
}

struct OwnMessage {
    int channel;
    int priority;
    int category;
    int line;
    std::string func;
    unsigned int prefix;
    std::string text;
};

void writeOwnMessage(const OwnMessage& m, const char* mark) {
    FNLog::LogStream stream(FNLog::GetDefaultLogger(), m.channel, m.priority, m.category, kOwnSource,
                            kOwnSourceLength, m.line, m.func.c_str(), static_cast<int>(m.func.size()), m.prefix);
    if (mark != nullptr) stream.append(mark);
    stream.append(m.text.data(), m.text.size());
}

// The one thread that writes the logger's own messages. The logger owns it
// and joins it at exit, once its channels are synchronous and their last
// records (and the notes they cause) are written; a note that comes later
// goes to the console. Immortal, like the logger's other exit-time state.
class OwnMessageWriter {
public:
    enum class Posted { kQueued, kClosed, kNoThread };

    static OwnMessageWriter& instance() {
        static auto* w = new OwnMessageWriter();
        return *w;
    }

    Posted post(std::shared_ptr<OwnMessage> msg) {
        vrl::LockGuard lk(mutex_);
        if (closed_) return Posted::kClosed;
        if (!thread_.joinable()) {
            try {
                thread_ = VRLThread("fnlog_own_message", [this] { run(); });
            } catch (const std::system_error& e) {
                printf("ERROR: CANNOT Create thread:%s\n", e.what());
                return Posted::kNoThread;
            }
        }
        queue_.push_back(std::move(msg));
        wake_.notify_one();
        return Posted::kQueued;
    }

    // Writes what is queued, then joins the thread; later posts are refused.
    void close() {
        VRLThread thread;
        {
            vrl::LockGuard lk(mutex_);
            closing_ = true;
            if (!thread_.joinable()) closed_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
    }

    // Fork: the child has no writer thread; it forgets the parent's without
    // joining it and drops the parent's queue (the parent writes it).
    void lockForFork() VRL_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
    void unlockInParent() VRL_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
    void resetInChild() VRL_NO_THREAD_SAFETY_ANALYSIS {
        new (&thread_) VRLThread();
        queue_.clear();
        mutex_.unlock();
    }

private:
    void run() {
        vrl::UniqueLock lk(mutex_);
        for (;;) {
            while (queue_.empty() && !closing_) wake_.wait(lk);
            if (queue_.empty()) {
                // Nothing more is accepted once the thread leaves.
                closed_ = true;
                return;
            }
            const std::shared_ptr<OwnMessage> msg = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            writeOwnMessage(*msg, nullptr);
            --gOwnInFlight;
            lk.lock();
        }
    }

    vrl::Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<OwnMessage>> queue_ VRL_GUARDED_BY(mutex_);
    bool closing_ VRL_GUARDED_BY(mutex_) = false;
    bool closed_ VRL_GUARDED_BY(mutex_) = false;
    VRLThread thread_ VRL_GUARDED_BY(mutex_);
};

// Fork: the child has only the forking thread. Its copy of the logger must
// not wait for the parent's consumer thread, nor write the parent's queue.
void atForkPrepare() {
    FNLog::Logger& logger = FNLog::GetDefaultLogger();
    logger.lock_for_fork();
    OwnMessageWriter::instance().lockForFork();
}

void unlockLoggerAfterFork() {
    FNLog::Logger& logger = FNLog::GetDefaultLogger();
    logger.unlock_after_fork();
}

void atForkParent() {
    OwnMessageWriter::instance().unlockInParent();
    unlockLoggerAfterFork();
}

void atForkChild() {
    OwnMessageWriter::instance().resetInChild();
    gOwnInFlight = 0;
    unlockLoggerAfterFork();
    FNLog::Logger& logger = FNLog::GetDefaultLogger();
    FNLog::SharedBlock* shm = logger.shm_;
    if (shm == nullptr) return;
    for (int c = 0; c < shm->channel_size && c < FNLog::kMaxChannels; ++c) {
        // The consumer thread does not exist here: forget it without joining.
        new (&logger.threads_[c]) VRLThread();
        shm->channels[c].channel_type = FNLog::CHANNEL_SYNC;
        FNLog::Ring& ring = shm->rings[c];
        for (int s = ring.read.value; s != ring.hold.value; s = FNLog::NextIndex(s)) {
            ring.log_data[s].data_mark = FNLog::SLOT_FREE;
        }
        ring.read.value = 0;
        ring.proc.value = 0;
        ring.write.value = 0;
        ring.hold.value = 0;
    }
}

void waitForOwnMessages() {
    for (int i = 0; i < kExitWaitForOwnMs && gOwnInFlight.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Process exit: write what is queued, then let every later record (static
// destructors, exit handlers, the dispatch pool's last words) be written by
// the thread that logs it.
void atExit() {
    waitForOwnMessages();
    FNLog::MakeChannelsSynchronous(FNLog::GetDefaultLogger());
    OwnMessageWriter::instance().close();
}

// Writes the text to standard output when the logger cannot take it.
__attribute__((format(printf, 1, 0))) int printBare(const char* fmt, va_list ap, int priority) {
    char buf[kFormatBufferBytes];
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return 0;
    size_t len = static_cast<size_t>(n);
    if (len > 0 && buf[len - 1] == '\n') --len;
    toSink(priority, buf, len);
    printf("%.*s\n", static_cast<int>(len), buf);
    return 1;
}

bool startLogger(const char* file, int line, const char* func) {
    if (tStarting) return false;  // a diagnostic of the start itself
    vrl::RecursiveLockGuard lk(startMutex());
    if (gFnInit.load(std::memory_order_acquire)) return true;
    tStarting = true;
    struct Reset {
        ~Reset() { tStarting = false; }
    } reset;
    const long long tid = threadId();
    try {
        const int64_t begin_ms = vrl::KitClock::steadyMs();
        int lowest = kDefaultLowestPriority;
        int level = g_fn_log_stdout_level.load();
        const char* word = nullptr;
        if (level >= kMinStdoutLevel && level <= kMaxStdoutLevel) {
            word = kStdoutWords[level];
            if (level < lowest) lowest = level;
        } else {
            printf("%lld g_fn_log_stdout_level is %d. Using info as default.\n", tid, level);
            level = kDefaultStdoutLevel;
            g_fn_log_stdout_level = level;
            word = kStdoutWords[level];
        }
        gLowestPri = lowest;

        // The directory goes into the configuration text, so it must be one
        // the configuration language carries whole; otherwise log files are
        // off (they never go to the working directory) and the console stays.
        std::string prefix = g_fn_log_path_pre;
        bool files_ok = !prefix.empty();
        if (prefix.empty()) {
            printf("%lld fn log path is not set: log files are off, logging to the console only.\n", tid);
        }
        for (char& c : prefix) {
            if (c == '\\') c = '/';
        }
        for (size_t i = 0; i < prefix.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(prefix[i]);
            if (!isCarriedPathChar(c)) {
                printf("ERROR:%lld the %dth char %c in log path %s is special char. Log init may be failed\n", tid,
                       static_cast<int>(i), c, prefix.c_str());
                files_ok = false;
            }
        }
        if (prefix.size() > FNLog::kMaxDirectory) {
            printf("ERROR:%lld log path %s is %zu bytes long, at most %d are supported.\n", tid, prefix.c_str(),
                   prefix.size(), FNLog::kMaxDirectory);
            files_ok = false;
        }
        if (!prefix.empty() && !files_ok) {
            printf("ERROR:%lld log path %s cannot be used: log files are off, logging to the console only.\n", tid,
                   prefix.c_str());
        }

        FNLog::Logger& logger = FNLog::GetDefaultLogger();
        int ret = -1;
        if (files_ok) {
            std::string text = FNLog::DefaultConfigText();
            replaceAll(text, kStdoutLevelToken, word);
            replaceAll(text, kPathPreToken, prefix);
            ret = FNLog::ParseAndStartLogger(logger, text);
            if (ret != 0) {
                printf("fast start default logger error. ret:<%d>.\n", ret);
                printf("ERROR: %lld failed to init logger. Using default config.\n", tid);
            }
        }
        if (ret != 0) {
            // The console keeps the level set for it, with or without files.
            std::string fallback = FNLog::FallbackConfigText();
            replaceAll(fallback, kStdoutLevelToken, word);
            ret = FNLog::ParseAndStartLogger(logger, fallback);
            if (ret != 0) {
                printf("fast start default logger error. ret:<%d>.\n", ret);
                printf("ERROR: %lld failed to init logger by default config.func:%s, file:[%s : %d]\n", tid,
                       func ? func : "", file ? file : "", line);
                return false;
            }
        }
        static std::once_flag hooks;
        std::call_once(hooks, []() {
            atexit(atExit);
            pthread_atfork(atForkPrepare, atForkParent, atForkChild);
        });
        gFnInit.store(true, std::memory_order_release);
        printf("%lld fn log inited, path:%s, cost:%lld, by : %s:%d\n", tid, prefix.c_str(),
               static_cast<long long>(vrl::KitClock::steadyMs() - begin_ms), file ? file : "", line);
        return true;
    } catch (const std::exception& e) {
        fprintf(stderr, "ERROR: %lld failed to init logger with exception:%s\n", tid, e.what());
    } catch (...) {
        fprintf(stderr, "ERROR: %lld failed to init logger with exception:%s\n", tid, "unknown");
    }
    return false;
}


// The logger's own messages are written from a thread of their own, so a
// consumer that logs never waits for a slot in a ring it drains itself.
__attribute__((format(printf, 8, 0))) int logOwnMessage(int channel, int priority, int category, int line, const char* func, int func_len,
                  unsigned int prefix, const char* fmt, va_list ap) {
    if (fmt == nullptr || *fmt == '\0') return 1;
    char buf[kFormatBufferBytes];
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return 0;
    size_t len = static_cast<size_t>(n);
    if (len > 0 && buf[len - 1] == '\n') --len;
    toSink(priority, buf, len);
    auto msg = std::make_shared<OwnMessage>();
    msg->channel = channel;
    msg->priority = priority;
    msg->category = category;
    msg->line = line;
    if (func != nullptr && func_len > 0) msg->func.assign(func, static_cast<size_t>(func_len));
    msg->prefix = prefix;
    msg->text.assign(buf, len);
    ++gOwnInFlight;
    switch (OwnMessageWriter::instance().post(msg)) {
        case OwnMessageWriter::Posted::kQueued:
            break;
        case OwnMessageWriter::Posted::kNoThread:
            --gOwnInFlight;
            writeOwnMessage(*msg, "*CANT CREATE THREAD.* ");
            break;
        case OwnMessageWriter::Posted::kClosed:
            // After the exit hook: the note may come from inside a write that
            // holds the channel's locks, so it is not written to the channel.
            --gOwnInFlight;
            printf("%.*s\n", static_cast<int>(len), buf);
            break;
    }
    return 1;
}

}  // namespace

extern "C" int fn_log_print(int channel, int priority, int category, const char* file, int file_len, int line,
                            const char* func, int func_len, unsigned int prefix, const char* fmt, ...) {
    if (!gFnInit.load(std::memory_order_acquire) && !startLogger(file, line, func)) return 0;
    if (priority < gLowestPri.load(std::memory_order_relaxed)) return 1;

    FNLog::Logger& logger = FNLog::GetDefaultLogger();
    va_list ap;
    va_start(ap, fmt);
    struct VaEnd {
        va_list& ap;
        ~VaEnd() { va_end(ap); }
    } va_end_guard{ap};

    if (logger.shm_ == nullptr || logger.logger_state_.load() == FNLog::LOGGER_STATE_UNINIT) {
        printf("default logger shm is wrong:%p, state:%d. \n", static_cast<void*>(logger.shm_),
               logger.logger_state_.load());
        if (fmt == nullptr) return 0;
        return printBare(fmt, ap, priority);
    }
    if (file != nullptr && file_len == kOwnSourceLength && memcmp(file, kOwnSource, kOwnSourceLength) == 0) {
        return logOwnMessage(channel, priority, category, line, func, func_len, prefix, fmt, ap);
    }

    FNLog::LogStream stream(logger, channel, priority, category, file, file_len, line, func, func_len, prefix);
    if (fmt == nullptr || *fmt == '\0') {
        FNLog::FlushLogFiles(logger);
        return 1;
    }
    const bool sink = testSink().installed.load(std::memory_order_acquire);
    if (stream.empty() && !sink) return 1;  // filtered out by the channel: nothing to format for

    // The common case: a text that fits the record is formatted straight into it.
    size_t room = 0;
    if (char* dst = stream.tail(room)) {
        int n = FNLog::FastVFormat(dst, room, fmt, ap);
        if (n == FNLog::kFormatUnsupported) {
            va_list ap_slot;
            va_copy(ap_slot, ap);
            n = vsnprintf(dst, room, fmt, ap_slot);
            va_end(ap_slot);
        }
        if (n >= 0 && static_cast<size_t>(n) <= FNLog::kSplitLength && static_cast<size_t>(n) < room) {
            size_t len = static_cast<size_t>(n);
            if (len > 0 && dst[len - 1] == '\n') --len;
            if (sink) toSink(priority, dst, len);
            stream.commit(len);
            return 1;
        }
    }

    char buf[kFormatBufferBytes];
    va_list ap2;
    va_copy(ap2, ap);
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        stream.append("message to log is too long. format len: ").append_dec(static_cast<long long>(strlen(fmt)));
        stream.append(" format return:").append_dec(n);
        return 0;
    }
    const size_t total = static_cast<size_t>(n);
    const char* text = buf;
    std::unique_ptr<char[]> heap;
    if (total >= sizeof(buf)) {
        heap.reset(new (std::nothrow) char[total + 1]);
        if (!heap) return 0;
        vsnprintf(heap.get(), total + 1, fmt, ap);
        text = heap.get();
    }
    size_t len = total;
    if (len > 0 && text[len - 1] == '\n') --len;
    if (sink) toSink(priority, text, len);
    if (total > FNLog::kSplitLength) {
        FNLog::split_and_log(stream, text, len, channel, priority, category, file, file_len, line, func, func_len,
                             prefix);
    } else {
        stream.append(text, len);
    }
    return 1;
}

extern "C" void setStdoutLevel(int level) {
    int64_t admitted = level;
    if (!vrl::settings::log::stdoutLevel.admit(admitted, vrl::settings::Report::Quiet)) return;
    vrl::RecursiveLockGuard lk(startMutex());
    g_fn_log_stdout_level = static_cast<int32_t>(admitted);
}

bool set_fn_log_path_pre(const std::string& prefix) {
    vrl::RecursiveLockGuard lk(startMutex());
    if (gFnInit.load() || g_fn_log_path_pre[0] != '\0') return false;
    if (prefix.size() >= kFnLogPathPreCapacity) {
        printf("ERROR: log path of %zu bytes is too long; log files stay off.\n", prefix.size());
        return false;
    }
    memcpy(g_fn_log_path_pre, prefix.data(), prefix.size());
    g_fn_log_path_pre[prefix.size()] = '\0';
    return true;
}

void flush_fn_log() {
    FNLog::Logger& logger = FNLog::GetDefaultLogger();
    if (logger.shm_ == nullptr || logger.logger_state_.load() == FNLog::LOGGER_STATE_UNINIT) return;
    static const int kMarkerPriorities[] = {FNLog::PRIORITY_INFO, FNLog::PRIORITY_WARN, FNLog::PRIORITY_ERROR};
    int published = 0;
    for (int pri : kMarkerPriorities) {
        const int idx = FNLog::HoldLogSlot(logger, 0, pri, 0);
        if (idx < 0) {
            printf("Flush fn_log pri %d return:%d\n", pri, -2);
            continue;
        }
        FNLog::LogData& log = logger.shm_->rings[0].log_data[idx];
        log.channel_id = 0;
        log.priority = pri;
        log.category = 0;
        log.content_len = 0;
        log.flush_marker = true;
        if (logger.shm_->channel_size <= 0 || logger.shm_->channels[0].channel_state != FNLog::CHANNEL_RUNNING) {
            printf("Flush fn_log pri %d return:%d\n", pri, -1);
        } else {
            ++published;
        }
        FNLog::PushLogSlot(logger, 0, idx);
    }
    FNLog::FlushLogFiles(logger);
    if (published == static_cast<int>(sizeof(kMarkerPriorities) / sizeof(kMarkerPriorities[0]))) {
        printf("Flush fn_log successfully\n");
    }
}

void close_fn_log_file() {
    FNLog::Logger& logger = FNLog::GetDefaultLogger();
    if (logger.shm_ == nullptr || logger.logger_state_.load() == FNLog::LOGGER_STATE_UNINIT) return;
    FNLog::CloseLogFiles(logger);
}

void fnLogSetSinkForTesting(std::function<void(int, const std::string&)> sink) {
    TestSink& s = testSink();
    vrl::LockGuard lk(s.mutex);
    s.fn = std::move(sink);
    s.installed.store(static_cast<bool>(s.fn), std::memory_order_release);
}
