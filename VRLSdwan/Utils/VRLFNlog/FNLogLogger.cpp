/*
 * Runs the logger: loads a configuration, starts and stops the channels, and moves records from
 * each channel's ring to the console, UDP or log files. InitFromYMAL comes first, then
 * StartLogger, then StopLogger, and logger_state_ refuses a call made out of turn.
 * EnterProcChannel takes records out of a ring, on the channel's own thread when it is
 * asynchronous or on the calling thread when it is synchronous, and passes each to EnterProcDevice
 * for the devices whose filters accept it. Locks nest in the order main, channel processing,
 * device, console; another order can deadlock.
 */
#include "VRLSdwan/Utils/VRLFNlog/FNLogLogger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogParser.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace FNLog {
namespace {

// Bounds how many records wait in the file buffers while a busy ring never runs empty. The count
// belongs to one drain pass of EnterProcChannel.
constexpr int kFlushEveryRecords = 1000;
constexpr auto kConsumerPoll = std::chrono::milliseconds(5);
// An idle consumer still passes by this often (hot update of its settings).
constexpr auto kIdleConsumerWake = std::chrono::seconds(1);
constexpr int kStartChecks = 100;
constexpr long kStartCheckMs = 10;
// How many checks a start waits for its consumer threads; a test shortens it.
std::atomic<int> gStartChecks{kStartChecks};
constexpr int kErrorContextChars = 30;
constexpr const char* kColorReset = "\33[0m";
const char kOwnSource[] = "fn_log";

// Indexed by priority, so the entries must stay in the order of the priority values.
const char* const kPriorityColor[PRIORITY_MAX] = {
    "\33[0m", "\33[0m", "\33[34m\33[1m", "\33[33m", "\33[31m", "\33[32m", "\33[35m",
};

// `func` must be a string literal: its length comes from sizeof, which for a pointer would give
// the pointer's size.
#define FN_OWN_LOG(pri, func, fmt, ...)                                                               \
    fn_log_print(0, (pri), 0, kOwnSource, static_cast<int>(sizeof(kOwnSource) - 1), __LINE__, func, \
                 static_cast<int>(sizeof(func) - 1), VRL_LOG_ALL_PREFIXES, fmt, ##__VA_ARGS__)

// Copies settings only. Sizes, counters and times of the device stay untouched, so a hot update
// does not disturb a file that is open. The template and directory arrays of both types must have
// the same size, since the copy length is taken from the target.
void copyDeviceConfig(Device& d, const DeviceConfig& c) {
    d.device_id = c.device_id;
    d.out_type = c.out_type;
    memcpy(d.file_template, c.file_template, sizeof(d.file_template));
    memcpy(d.directory, c.directory, sizeof(d.directory));
    d.enabled = c.enabled ? 1 : 0;
    d.priority = c.priority;
    d.category = c.category;
    d.category_extend = c.category_extend;
    d.limit_size = c.limit_size;
    d.rollback = c.rollback;
    d.udp_addr = c.udp_addr;
    d.udp_port = c.udp_port;
}

bool passesCategory(long long start, long long extent, int category) {
    // A start of 0 or less switches the filter off. Otherwise both ends are included: start 10
    // with extent 5 accepts 10 to 15.
    if (start <= 0) return true;
    return category >= start && category <= start + extent;
}

long long localMidnight(long long seconds, struct tm* out_tm) {
    time_t t = static_cast<time_t>(seconds);
    struct tm lt {};
    localtime_r(&t, &lt);
    // Handed out before the time of day is cleared, because the file name needs the real hour,
    // minute and second.
    if (out_tm != nullptr) *out_tm = lt;
    lt.tm_hour = 0;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving applies at midnight, which can differ from
    // the time passed in.
    lt.tm_isdst = -1;
    return static_cast<long long>(mktime(&lt));
}

// Shared by all file devices, so one device's size check postpones the check for the others too.
std::atomic<long long> gLastCheckTime{0};
constexpr long long kSizeCheckSeconds = 7200;
constexpr long long kOpenRetrySeconds = 5;
constexpr long long kWriteRetrySeconds = 1;
constexpr long long kHotUpdateSeconds = 5;
// A configuration file is a few hundred bytes.
constexpr size_t kMaxConfigFileBytes = 64 * 1024;
constexpr long long kSecondsPerDay = 86400;
constexpr long long kHeaderlessBytes = 4;
constexpr long long kNotEmptySlack = 10000;
constexpr size_t kMaxPathLength = 250;

constexpr long long kMsPerSecond = 1000;

// Modification time of `path` in nanoseconds, or -1.
long long FileModificationTime(const std::string& path) {
    // Nanoseconds tell apart two edits made within the same second, where the file system records
    // them.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    constexpr long long kNsPerSecond = 1000000000LL;
    return static_cast<long long>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
}

bool ReadConfigFile(const std::string& path, size_t maxBytes, std::string& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
        // Stops an oversized file after at most one buffer beyond the limit. `out` is assigned
        // only on success, so the caller's text survives a failure.
        if (text.size() > maxBytes) break;
    }
    const bool ok = !ferror(f) && text.size() <= maxBytes;
    fclose(f);
    if (ok) out = std::move(text);
    return ok;
}

void flushChannelFiles(Logger& logger, Channel& channel) {
    for (int i = 0; i < channel.device_size; ++i) {
        if (channel.devices[i].out_type != DEVICE_OUT_FILE) continue;
        // The lock is taken per device, so a flush holds up only writers of the device being
        // flushed.
        vrl::LockGuard lk(logger.device_lock(channel.channel_id, i));
        logger.file_handler(channel.channel_id, i).flush();
    }
}

void sleepMs(long ms) { VRLUtils::msleep(ms); }

// How deep the current thread is inside EnterProcChannel, per channel. It is thread-local, so
// InsideProcChannel answers for the calling thread alone, and a count rather than a flag keeps
// nested entries right.
thread_local int tProcDepth[kMaxChannels] = {};

struct ProcScope {
    explicit ProcScope(int ch) : channel(ch) { ++tProcDepth[channel]; }
    ~ProcScope() { --tProcDepth[channel]; }
    int channel;
};

}  // namespace

Logger::Logger() {
    void* mem = calloc(1, sizeof(SharedBlock));
    if (mem != nullptr) shm_ = new (mem) SharedBlock;  // default-init keeps calloc's zeroes, pages stay lazy
    // -1 means no socket yet; 0 is a valid descriptor and could not serve as the mark.
    for (int& h : udp_handles_) h = -1;
}

// Keeps trying to stop until it succeeds or the state is back to uninitialized. A logger stuck in
// its start is given up at the seventh try, after six waits of 20 ms.
Logger::~Logger() {
    for (int tries = 0; shm_ != nullptr && logger_state_ != LOGGER_STATE_UNINIT; ++tries) {
        const int ret = StopLogger(*this);
        if (ret == 0) break;
        if (ret == -2 && logger_state_ == LOGGER_STATE_INITING && tries >= 6) break;
        sleepMs(20);
    }
    for (int& h : udp_handles_) {
        if (h >= 0) ::close(h);
        h = -1;
    }
    if (shm_ != nullptr) {
        // The block was built with placement new in calloc memory, so it needs an explicit
        // destructor call and free instead of delete.
        shm_->~SharedBlock();
        free(shm_);
        shm_ = nullptr;
    }
}

void Logger::close_udp_handles() {
    for (int c = 0; c < kMaxChannels; ++c) {
        for (int d = 0; d < kMaxDevices; ++d) {
            // EnterProcDevice uses the socket under this same lock, so a descriptor is not closed
            // in the middle of a send.
            vrl::LockGuard lk(device_locks_[c][d]);
            int& h = udp_handle(c, d);
            if (h >= 0) ::close(h);
            h = -1;
        }
    }
}

void Logger::write_console(const char* text, int len, int priority) {
    vrl::LockGuard console(console_lock_);
    if (priority < PRIORITY_INFO) {
        fwrite(text, 1, static_cast<size_t>(len), stdout);
    } else {
        const int pri = priority < PRIORITY_MAX ? priority : PRIORITY_ALARM;
        // The coloured form prints up to the first zero byte and ignores len, so `text` must be
        // zero-terminated. Priorities past the table use the PRIORITY_ALARM colour.
        printf("%s%s%s", kPriorityColor[pri], text, kColorReset);
    }
}

// The analysis cannot follow locks taken in a loop and released in another
// function; the order is the one every writer takes them in.
void Logger::lock_for_fork() VRL_NO_THREAD_SAFETY_ANALYSIS {
    // After a fork the child has only the forking thread, so a mutex held by another thread would
    // stay locked there forever. Taking them all first means the forking thread owns each one and
    // can release it on both sides.
    for (int c = 0; c < kMaxChannels; ++c) proc_locks_[c].lock();
    for (int c = 0; c < kMaxChannels; ++c) {
        for (int d = 0; d < kMaxDevices; ++d) device_locks_[c][d].lock();
    }
    console_lock_.lock();
}

void Logger::unlock_after_fork() VRL_NO_THREAD_SAFETY_ANALYSIS {
    console_lock_.unlock();
    for (int c = kMaxChannels - 1; c >= 0; --c) {
        for (int d = kMaxDevices - 1; d >= 0; --d) device_locks_[c][d].unlock();
    }
    for (int c = kMaxChannels - 1; c >= 0; --c) proc_locks_[c].unlock();
}

void Logger::wake(int channel_id) {
    {
        vrl::LockGuard lk(wake_mutex_[channel_id]);
        // Cleared under the mutex, so the consumer cannot test the flag, miss the change and then
        // go to sleep after the notify.
        idle_[channel_id].store(false);
    }
    wake_cv_[channel_id].notify_one();
}

void Logger::wake_if_idle(int channel_id) {
    // The publisher moved the ring's write index with a sequentially
    // consistent exchange, and the consumer marks itself idle before it reads
    // that index (both in one total order): either the consumer sees the
    // record, or this publisher sees the consumer idle.
    if (!idle_[channel_id].load(std::memory_order_seq_cst)) return;
    wake(channel_id);
}

// Waits in two ways. After a pass that handled records it naps for 5 ms without marking itself
// idle, so publishers need not notify it and records gather into batches. After an empty pass it
// marks itself idle and sleeps until it is woken, or for at most a second.
void Logger::wait_for_work(int channel_id, bool found_nothing) {
    vrl::UniqueLock lk(wake_mutex_[channel_id]);
    if (!found_nothing || shm_ == nullptr) {
        wake_cv_[channel_id].wait_for(lk, kConsumerPoll);
        return;
    }
    // Must come before the ring index is read below. In the opposite order a record published
    // between the two steps would be seen by neither side and would wait for the one-second
    // timeout.
    idle_[channel_id].store(true, std::memory_order_seq_cst);
    const Channel& channel = shm_->channels[channel_id];
    const Ring& ring = shm_->rings[channel_id];
    // Stop and exit change the channel before they wake it under this lock.
    const bool pending = ring.proc.value.load() != ring.write.value.load(std::memory_order_seq_cst) ||
                         channel.channel_state.load() != CHANNEL_RUNNING || channel.channel_type.load() != CHANNEL_ASYNC;
    if (!pending) {
        // The predicate ignores spurious wake-ups: only wake() clears the flag, so anything else
        // goes back to sleep until the timeout.
        wake_cv_[channel_id].wait_for(lk, kIdleConsumerWake, [&] { return !idle_[channel_id].load(); });
    }
    idle_[channel_id].store(false);
}

Logger& GetDefaultLogger() {
    // Never deleted, so the destructor does not run at exit and threads that still log then keep a
    // valid object.
    static Logger* logger = new Logger();
    return *logger;
}

// Parses the whole text before touching the logger, so a text with errors leaves the old settings
// in place. Returns 0, -1 when the logger is not uninitialized, -2 for missing memory or a bad
// channel count, or the parser's error code.
int InitFromYMAL(Logger& logger, const std::string& text, const std::string& path) {
    vrl::RecursiveLockGuard lk(logger.main_lock_);
    if (logger.logger_state_ != LOGGER_STATE_UNINIT) {
        printf("init from ymal:<%s> text error\n", path.c_str());
        return -1;
    }
    if (logger.shm_ == nullptr) {
        printf("init from ymal text error. no shm.\n");
        return -2;
    }
    auto* ls = new (std::nothrow) LexState();
    if (ls == nullptr) return -2;
    std::unique_ptr<LexState> owner(ls);
    const int ret = ParseLogger(*ls, text.data(), text.size());
    if (ret != PEC_NONE) {
        std::string msg = "load has error:<" + std::to_string(ret) + "> in line:[" + std::to_string(ls->line_number) +
                          "], line type:" + std::to_string(ls->line_type);
        if (ls->current != nullptr && ls->current < ls->end) {
            const char* p = ls->current;
            const char* e = p;
            while (e < ls->end && *e != '\0' && e - p < kErrorContextChars) ++e;
            msg += " before:" + std::string(p, e);
        }
        printf("%s\n", msg.c_str());
        return ret;
    }
    // An empty path switches hot update off, whatever the configuration says, because there is no
    // file to watch.
    logger.yaml_path_ = path;
    logger.hot_update_ = ls->result.hot_update;
    SharedBlock& shm = *logger.shm_;
    const long long mtime = path.empty() ? 0 : FileModificationTime(path);
    // Each channel keeps its own copy, since applyHotUpdate serves one channel at a time and one
    // channel's reload must not hide the change from the others.
    for (auto& ch : shm.channels) ch.yaml_mtime = mtime;
    shm.channel_size = ls->result.channel_size;
    for (int ci = 0; ci < ls->result.channel_size; ++ci) {
        const ChannelConfig& cc = ls->result.channels[ci];
        Channel& ch = shm.channels[ci];
        ch.channel_id = cc.channel_id;
        ch.channel_type = cc.channel_type;
        ch.priority = cc.priority;
        ch.category = cc.category;
        ch.category_extend = cc.category_extend;
        ch.device_size = cc.device_size;
        // Counters and the devices' runtime fields carry over.
        for (int di = 0; di < cc.device_size; ++di) copyDeviceConfig(ch.devices[di], cc.devices[di]);
    }
    if (shm.channel_size < 1 || shm.channel_size > kMaxChannels) {
        printf("start error 2");
        return -2;
    }
    return 0;
}

// Starts the channels in order and returns at the first failure, leaving the earlier ones running;
// the caller must then call undoStart. A synchronous channel has no thread and is running at once.
int StartChannels(Logger& logger) {
    SharedBlock& shm = *logger.shm_;
    for (int i = 0; i < shm.channel_size; ++i) {
        Channel& ch = shm.channels[i];
        if (ch.channel_type == CHANNEL_SYNC) {
            ch.channel_state = CHANNEL_RUNNING;
            continue;
        }
        if (ch.channel_type != CHANNEL_ASYNC) {
            printf("unknown channel type");
            return -10;
        }
        logger.threads_[i] = VRLThread(i == 0 ? "fnlog_channel_0" : "fnlog_channel_1",
                                       [&logger, i]() { EnterProcChannel(logger, i); });
        int checks = 0;
        const int startChecks = gStartChecks.load(std::memory_order_relaxed);
        // The new thread itself moves the channel from stopped to running at the end of its first
        // drain pass. With the defaults this waits for up to 100 checks of 10 ms, about one
        // second.
        while (ch.channel_state == CHANNEL_STOPPED && checks < startChecks) {
            sleepMs(kStartCheckMs);
            ++checks;
        }
        if (ch.channel_state == CHANNEL_STOPPED) {
            printf("start async log thread timeout.\n");
            return -2;
        }
        if (ch.channel_state != CHANNEL_RUNNING) {
            printf("start async log thread has inner error.\n");
            return -3;
        }
    }
    return 0;
}

namespace {

// Takes back a partly finished start. Channels that were never reached have no joinable thread and
// are simply marked stopped.
void undoStart(Logger& logger) {
    SharedBlock& shm = *logger.shm_;
    for (int i = 0; i < shm.channel_size; ++i) {
        Channel& ch = shm.channels[i];
        if (ch.channel_type == CHANNEL_SYNC) {
            ch.channel_state = CHANNEL_STOPPED;
        } else if (ch.channel_type == CHANNEL_ASYNC) {
            if (logger.threads_[i].joinable()) {
                // A consumer slower to start than the wait has not reported running yet: mark
                // the channel stopping first, so its own switch to running fails and it ends
                // instead of waiting for work that never comes while this thread joins it.
                int state = CHANNEL_STOPPED;
                // A failed exchange loads the actual state into `state`. If the consumer reported
                // running just before, the second step marks it stopping; a channel that has
                // already finished is left alone.
                if (!ch.channel_state.compare_exchange_strong(state, CHANNEL_STOPPING) && state == CHANNEL_RUNNING) {
                    ch.channel_state = CHANNEL_STOPPING;
                }
                logger.wake(i);
                logger.threads_[i].join();
            }
            ch.channel_state = CHANNEL_STOPPED;
        } else {
            printf("unknown channel type");
            break;
        }
    }
    logger.logger_state_ = LOGGER_STATE_UNINIT;
}

}  // namespace

// A negative count restores the default; 0 leaves no waiting time at all.
void setStartChecksForTesting(int checks) { gStartChecks.store(checks < 0 ? kStartChecks : checks); }

// Needs a configuration loaded by InitFromYMAL and a non-null shm_, which it reads without a test.
// The state and channel count are checked once without the lock for a quick refusal and again
// under it, because another thread may have started the logger in between. Codes -1 and -2 come
// from the first check, -3 and -4 from the second, and -5 from a channel that did not start.
int StartLogger(Logger& logger) {
    if (logger.logger_state_ != LOGGER_STATE_UNINIT) {
        printf("start error. state:<%u> not uninit:<%u>.\n", static_cast<unsigned>(logger.logger_state_.load()), 0u);
        return -1;
    }
    if (logger.shm_->channel_size < 1 || logger.shm_->channel_size > kMaxChannels) {
        printf("start error. channel size:<%d> invalid.\n", logger.shm_->channel_size);
        return -2;
    }
    vrl::RecursiveLockGuard lk(logger.main_lock_);
    if (logger.logger_state_ != LOGGER_STATE_UNINIT) {
        printf("start error. state:<%u> not uninit:<%u>.\n", static_cast<unsigned>(logger.logger_state_.load()), 0u);
        return -3;
    }
    if (logger.shm_->channel_size < 1 || logger.shm_->channel_size > kMaxChannels) {
        printf("start error. channel size:<%d> invalid.\n", logger.shm_->channel_size);
        return -4;
    }
    logger.logger_state_ = LOGGER_STATE_INITING;
    int ret = 0;
    try {
        ret = StartChannels(logger);
    } catch (...) {
        // A thread that cannot be made: leave the logger as it was, so a later start can succeed.
        undoStart(logger);
        throw;
    }
    if (ret != 0) {
        undoStart(logger);
        return -5;
    }
    logger.logger_state_ = LOGGER_STATE_RUNNING;
    return 0;
}

int ParseAndStartLogger(Logger& logger, const std::string& text) {
    if (logger.logger_state_ != LOGGER_STATE_UNINIT) {
        printf("parse and start error. state:<%u> not uninit:<%u>.\n",
               static_cast<unsigned>(logger.logger_state_.load()), 0u);
        return -1;
    }
    // Held across loading and starting, so no other thread can load a different configuration in
    // between. Both calls take it again, which works because the lock is recursive.
    vrl::RecursiveLockGuard lk(logger.main_lock_);
    int ret = InitFromYMAL(logger, text, "");
    if (ret != 0) {
        printf("init and load default logger error. ret:<%d>.\n", ret);
        return ret;
    }
    ret = StartLogger(logger);
    if (ret != 0) {
        printf("start default logger error. ret:<%d>.\n", ret);
        return ret;
    }
    return 0;
}

// Drains and joins the asynchronous consumers, then resets the rings, closes files and sockets,
// and allows a new start. It must not run on a consumer thread, which would then join itself.
// Needs a non-null shm_.
int StopLogger(Logger& logger) {
    SharedBlock& shm = *logger.shm_;
    if (shm.channel_size < 1 || shm.channel_size > kMaxChannels) {
        printf("try stop error. channel size:<%d> invalid.\n", shm.channel_size);
        return -1;
    }
    if (logger.logger_state_ != LOGGER_STATE_RUNNING) {
        printf("try stop logger error. state:<%u> not running:<%u>.\n",
               static_cast<unsigned>(logger.logger_state_.load()), 2u);
        return -2;
    }
    vrl::RecursiveLockGuard lk(logger.main_lock_);
    if (logger.logger_state_ != LOGGER_STATE_RUNNING) {
        printf("try stop logger error. state:<%u> not running:<%u>.\n",
               static_cast<unsigned>(logger.logger_state_.load()), 2u);
        return -3;
    }
    logger.logger_state_ = LOGGER_STATE_CLOSING;
    for (int i = 0; i < shm.channel_size; ++i) {
        Channel& ch = shm.channels[i];
        if (ch.channel_type == CHANNEL_ASYNC) {
            if (logger.threads_[i].joinable()) {
                // Only a running channel is marked stopping; one whose consumer has already
                // finished keeps its state. The mark must be set before the wake, or the consumer
                // could find nothing changed and go back to sleep.
                if (ch.channel_state == CHANNEL_RUNNING) ch.channel_state = CHANNEL_STOPPING;
                logger.wake(i);
                logger.threads_[i].join();
            }
            ch.channel_state = CHANNEL_STOPPED;
        } else if (ch.channel_type == CHANNEL_SYNC) {
            ch.channel_state = CHANNEL_STOPPED;
        } else {
            printf("unknown channel type");
            break;
        }
    }
    for (int i = 0; i < shm.channel_size; ++i) {
        Ring& ring = shm.rings[i];
        // Slots between read and write may still be marked as used, for instance on a synchronous
        // channel, which has no thread to drain it. They are freed before the indexes return to 0,
        // while the range is still known.
        for (int s = ring.read.value; s != ring.write.value; s = NextIndex(s)) ring.log_data[s].data_mark = SLOT_FREE;
        ring.read.value = 0;
        ring.proc.value = 0;
        ring.write.value = 0;
        ring.hold.value = 0;
    }
    // Comes after the joins, so no consumer thread can open a file again once it has been closed.
    CloseLogFiles(logger);
    logger.close_udp_handles();
    // Set last: a new start is refused until everything above is reset.
    logger.logger_state_ = LOGGER_STATE_UNINIT;
    return 0;
}

bool InsideProcChannel(int channel_id) { return tProcDepth[channel_id] > 0; }

// Each round drains the ring under the channel's processing lock, flushes, looks for new settings
// and then decides how to go on. A synchronous caller returns after one round; an asynchronous
// consumer waits for work and repeats until it is stopped or the channel becomes synchronous.
void EnterProcChannel(Logger& logger, int channel_id) {
    ProcScope scope(channel_id);
    Channel& channel = logger.shm_->channels[channel_id];
    Ring& ring = logger.shm_->rings[channel_id];
    for (;;) {
        int pass = 0;
        bool consumed = false;
        // One consumer at a time: records reach the devices in ring order even
        // when the publishers of a synchronous channel (or of a channel made
        // synchronous at exit, while its thread still drains) consume too.
        vrl::UniqueLock consuming(logger.proc_lock(channel_id));
        for (;;) {
            int proc = ring.proc.value.load(std::memory_order_acquire);
            if (proc == ring.write.value.load(std::memory_order_acquire)) break;
            // Claims the slot by moving proc past it before the record is handled. With read 3,
            // proc 5 and write 8, slots 5 to 7 still wait for a consumer and 3 to 4 are already
            // claimed. A failed exchange means the index moved elsewhere, so this pass ends.
            if (!ring.proc.value.compare_exchange_strong(proc, NextIndex(proc), std::memory_order_acq_rel,
                                                         std::memory_order_relaxed)) {
                break;
            }
            consumed = true;
            LogData& log = ring.log_data[proc];
            // A marker carries no text for the devices. Since it travels through the ring, the
            // flush happens after every record queued ahead of it has been written.
            if (log.flush_marker) {
                flushChannelFiles(logger, channel);
                pass = 0;
            }
            for (int d = 0; d < channel.device_size && !log.flush_marker; ++d) {
                Device& dev = channel.devices[d];
                // A device's priority is the lowest it accepts: a device set to 2 skips records of
                // priority 1 and takes 2 and above.
                if (dev.enabled == 0 || dev.priority > log.priority) continue;
                if (!passesCategory(dev.category, dev.category_extend, log.category)) continue;
                EnterProcDevice(logger, channel_id, d, log);
            }
            // Done only after the last device has the record. The read index moves over free slots
            // alone, so an earlier mark would let it pass a record still being written.
            log.data_mark.store(SLOT_FREE, std::memory_order_release);
            channel.proc_count.fetch_add(1, std::memory_order_release);
            // Moves read over every finished slot and stops at the first one still in use, so
            // slots are given back strictly in ring order.
            for (;;) {
                int rd = ring.read.value.load(std::memory_order_acquire);
                if (rd == ring.proc.value.load(std::memory_order_acquire)) break;
                if (ring.log_data[rd].data_mark.load(std::memory_order_acquire) != SLOT_FREE) break;
                ring.read.value.compare_exchange_strong(rd, NextIndex(rd), std::memory_order_acq_rel,
                                                        std::memory_order_relaxed);
            }
            // `pass` counts records since the last flush: it reaches 1000 after the thousandth,
            // and the next record triggers the flush and resets it.
            if (pass >= kFlushEveryRecords) {
                flushChannelFiles(logger, channel);
                pass = 0;
            } else {
                ++pass;
            }
        }
        int stopped = CHANNEL_STOPPED;
        // Changes only a stopped channel, so a stop requested before the thread got this far is
        // not overwritten. StartChannels waits for this change.
        channel.channel_state.compare_exchange_strong(stopped, CHANNEL_RUNNING);
        if (pass > 0) flushChannelFiles(logger, channel);
        // Released first because applyHotUpdate takes this lock itself, under the main lock.
        // Keeping it through the wait below would also block anyone else who wants to consume.
        consuming.unlock();
        HotUpdateLogger(logger, channel_id);
        if (channel.channel_type == CHANNEL_SYNC) return;
        if (channel.channel_state == CHANNEL_RUNNING) {
            logger.wait_for_work(channel_id, !consumed);
            // MakeChannelsSynchronous may have changed the type during the wait. The thread then
            // leaves at once, and the caller that joins it drains what remains.
            if (channel.channel_type != CHANNEL_ASYNC) return;
            continue;
        }
        // A stopping channel finishes only when read has caught up with write, so records queued
        // before the stop are still written; otherwise another round follows.
        if (ring.write.value.load() == ring.read.value.load()) {
            channel.channel_state = CHANNEL_FINISHED;
            return;
        }
    }
}

// Writes one record to one device. The caller has already applied the enabled, priority and
// category filters.
void EnterProcDevice(Logger& logger, int channel_id, int device_id, LogData& log) {
    Channel& channel = logger.shm_->channels[channel_id];
    Device& device = channel.devices[device_id];
    // Every device write holds its device's lock: flush and close from other
    // threads and the publishers of a synchronous channel share the file.
    vrl::LockGuard lk(logger.device_lock(channel_id, device_id));
    switch (device.out_type) {
        case DEVICE_OUT_SCREEN: {
            ++device.total_count;
            device.total_bytes += log.content_len;
            logger.write_console(log.content, log.content_len, log.priority);
            break;
        }
        case DEVICE_OUT_UDP: {
            int& sock = logger.udp_handle(channel_id, device_id);
            // The socket is created on first use and kept for later records. If that fails, the
            // record is skipped for this device and the next one tries again.
            if (sock < 0) sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (sock < 0) break;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            // Address and port are used as stored, so the configuration must already hold them in
            // network byte order.
            addr.sin_addr.s_addr = static_cast<in_addr_t>(device.udp_addr.load());
            addr.sin_port = static_cast<in_port_t>(device.udp_port.load());
            // MSG_DONTWAIT keeps a full socket buffer from stalling the consumer; the result is
            // ignored, so a datagram that could not be sent still counts in the totals.
            sendto(sock, log.content, static_cast<size_t>(log.content_len), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
            ++device.total_count;
            device.total_bytes += log.content_len;
            break;
        }
        case DEVICE_OUT_FILE: {
            // Log files go only into a configured directory, never the working directory.
            if (device.directory[0] == '\0') break;
            FileHandler& writer = logger.file_handler(channel_id, device_id);
            // After a failed open at second 100, records stamped before 105 are dropped, which
            // avoids trying the path again for every record. A successful open sets the time back
            // to 0.
            if (!writer.is_open() && log.timestamp < device.last_failed_open + kOpenRetrySeconds) break;
            // After a failed write (a full disk) the file and the kept history
            // stay as they are; records are dropped until the retry time.
            if (device.last_failed_write != 0 && log.timestamp >= device.last_failed_write &&
                log.timestamp < device.last_failed_write + kWriteRetrySeconds) {
                // Records stamped before the failure do not get here: when the clock has been set
                // back, writing goes on instead of pausing until the old time returns.
                break;
            }
            // Once a second: a file or directory removed under the logger is
            // noticed, and the same path is opened again (and the directory
            // made again) without rolling the other files over.
            if (writer.is_open() && log.timestamp != device.last_path_check) {
                device.last_path_check = log.timestamp;
                if (!writer.still_at_path()) {
                    writer.close();
                    // Tells OpenFileDevice to skip the roll-over for the next successful open.
                    device.reopen_in_place = 1;
                }
            }
            // Called for every record; it returns early while the open file still fits the day and
            // the size limit.
            OpenFileDevice(logger, channel, device, writer, log);
            if (writer.is_open()) {
                const size_t len = static_cast<size_t>(log.content_len);
                const size_t written = writer.write(log.content, len);
                // Counts the bytes really written, so the next size check needs no system call and
                // a short write is not overcounted.
                device.curr_size += static_cast<long long>(written);
                device.last_failed_write = written < len ? log.timestamp : 0;
            }
            ++device.total_count;
            device.total_bytes += log.content_len;
            break;
        }
        default:
            break;
    }
}

// Makes sure `writer` holds the right file for this record, and must run under the device's lock.
// An open file is kept while the day and size fit; a new day or a full file closes it. The rest
// then builds the path, rolls old files over and opens a new one. On failure the writer is left
// closed and last_failed_open starts the retry pause.
void OpenFileDevice(Logger& logger, Channel& channel, Device& device, FileHandler& writer, LogData& log) {
    const long long limit = device.limit_size;
    const long long depth = device.rollback;
    const long long curr = device.curr_size;
    const bool same_day = device.day_start <= log.timestamp && log.timestamp < device.day_start + kSecondsPerDay;
    // Tested before the write, so a file is changed before it would pass its limit. With limit
    // 1000 and 950 bytes used, a record of 50 still fits and one of 60 rolls over. Without a
    // positive rollback depth the limit is not applied.
    const bool over = limit > 0 && depth > 0 && curr + log.content_len > limit;
    long long noted_limit = 0;
    long long noted_size = 0;

    if (!over && same_day) {
        if (writer.is_open()) {
            const long long last = gLastCheckTime.load();
            if (last == 0) {
                gLastCheckTime = log.timestamp;
            } else if (log.timestamp - last > kSizeCheckSeconds) {
                // Updated before the message is logged, so a record caused by that message does
                // not start the same check again.
                gLastCheckTime = log.timestamp;
                const long long on_disk = writer.file_size();
                if (on_disk >= 0) {
                    FN_OWN_LOG(2, "OpenFileDevice", "Log file check: file:%s, size:%lld, limit:%lld, filesize:%lld",
                               device.file_template, curr + log.content_len, limit, on_disk);
                } else {
                    FN_OWN_LOG(3, "OpenFileDevice", "failed to get file size of :%s, mem calc size:%lld",
                               device.file_template, curr + log.content_len);
                }
            }
            return;
        }
    } else if (!over) {
        if (depth <= 0) {
            if (vrl::Random::chance(1, 2)) {
                FN_OWN_LOG(3, "OpenFileDevice",
                           "Should not happen: log config should be always rollback on. But now rollback is off.");
            }
        } else if (curr < 0 || curr + log.content_len < 0) {
            if (vrl::Random::chance(1, 2)) {
                FN_OWN_LOG(3, "OpenFileDevice", "Should not happen: log file len should not <0. but:%lld", curr);
            }
        }
        // Reached on a new day and on the first open, when day_start does not yet cover the
        // record's time.
        device.curr_size = 0;
        writer.close();
    } else {
        noted_limit = limit;
        noted_size = curr + log.content_len;
        device.curr_size = 0;
        writer.close();
    }

    struct tm lt {};
    // Day and name come from the record's own time, not the current clock, so a record handled
    // after midnight still opens the file of the day it was logged.
    const long long day_start = localMidnight(log.timestamp, &lt);
    const std::string name = MakeFileName(device.file_template, channel.channel_id, device.device_id, lt);
    std::string dir = device.directory;
    for (char& c : dir) {
        if (c == '\\') c = '/';
    }
    if (!dir.empty()) {
        // The slash is needed before create_dir, which makes only the parts that are followed by
        // one; without it the last directory would be missing.
        if (dir.back() != '/') dir += '/';
        if (!FileHandler::is_dir(dir)) FileHandler::create_dir(dir);
    }
    const std::string path = dir + name;
    // Handled like a failed open, including the retry pause; a path of 250 characters is already
    // refused.
    if (path.size() >= kMaxPathLength) {
        device.last_open_result = OPEN_PATH_TOO_LONG;
        device.last_failed_open = log.timestamp;
        return;
    }
    bool rolled = false;
    // Moves an existing file of this name to ".1" so that the new one starts empty. A depth below
    // 1 is raised to 1. When reopening in place this is skipped, since the history should not
    // shift merely because the path was lost.
    if ((depth > 0 || limit > 0) && device.reopen_in_place == 0) {
        FileHandler::rollback(path, 1, static_cast<int>(depth > 1 ? depth : 1));
        rolled = true;
    }
    writer.close();
    long long size = -1;
    if (writer.open(path.c_str())) {
        size = writer.file_size();
        // A file whose size cannot be read is closed and treated as a failed open, because
        // curr_size would have no valid starting point.
        if (size < 0) writer.close();
    }
    if (!writer.is_open()) {
        device.last_open_result = OPEN_FAILED;
        device.last_failed_open = log.timestamp;
        return;
    }
    if (size < kHeaderlessBytes) {
        if (size < 0) {
            FN_OWN_LOG(3, "OpenFileDevice",
                       "New opened log file size < 0. Limit:%lld, before size:%lld, curr size:%lld, same_day:%d, "
                       "file_over:%d, rollbacked:%d",
                       noted_limit, noted_size, size, same_day ? 1 : 0, over ? 1 : 0, rolled ? 1 : 0);
        }
        // Read once into a local, so the null test and the call use the same function even if the
        // pointer is replaced meanwhile. The header's bytes are added to size and so count towards
        // the limit.
        const FnLogHeaderFunc headerFn = header_str_func.load();
        if (headerFn != nullptr) {
            const std::string header = headerFn();
            if (!header.empty() && writer.is_open()) {
                const size_t written = writer.write(header.data(), header.size());
                if (written < header.size()) device.last_failed_write = log.timestamp;
                size += static_cast<long long>(written);
            }
        }
    } else if (size < noted_limit + kNotEmptySlack) {
        // The file already holds text, and records are appended without a new header. noted_limit
        // is 0 unless the size limit caused the change, so otherwise only files below 10000 bytes
        // are reported.
        FN_OWN_LOG(3, "OpenFileDevice",
                   "New opened log file isn't empty. Limit:%lld, before size:%lld, curr size:%lld, same_day:%d, "
                   "file_over:%d, rollbacked:%d",
                   noted_limit, noted_size, size, same_day ? 1 : 0, over ? 1 : 0, rolled ? 1 : 0);
    }
    // Commits the new file's state only after it is open. curr_size starts from the real size,
    // including a header or older text, so the limit holds for files that were continued.
    device.last_open_result = OPEN_OK;
    device.last_failed_open = 0;
    device.reopen_in_place = 0;
    device.last_path_check = log.timestamp;
    device.open_time = log.timestamp;
    device.day_start = day_start;
    device.curr_size = size;
}

namespace {

// Applies a changed configuration file to one channel while it runs. Only priorities, categories
// and device settings are taken over; the channel's type and the number of channels stay as they
// were at the start.
void applyHotUpdate(Logger& logger, int channel_id) VRL_REQUIRES(logger.main_lock_) {
    // A start writes the configuration, its path and the channel count under
    // the main lock, so all three are read only under it.
    if (!logger.hot_update_ || logger.yaml_path_.empty() || logger.logger_state_ != LOGGER_STATE_RUNNING) return;
    if (channel_id >= logger.shm_->channel_size) return;
    Channel& channel = logger.shm_->channels[channel_id];
    const long long now = vrl::KitClock::wallMs() / kMsPerSecond;
    // Looks at the file at most every 5 seconds per channel. If the clock was set back, now is
    // below last_hot_check and the check runs at once instead of waiting for the old time.
    if (channel.last_hot_check != 0 && now >= channel.last_hot_check && now < channel.last_hot_check + kHotUpdateSeconds) {
        return;
    }
    channel.last_hot_check = now;
    const long long mtime = FileModificationTime(logger.yaml_path_);
    if (mtime < 0 || mtime == channel.yaml_mtime) return;
    // Recorded before the text is read and parsed, so a faulty file is reported once per channel
    // and tried again only after its next change.
    channel.yaml_mtime = mtime;

    std::string text;
    if (!ReadConfigFile(logger.yaml_path_, kMaxConfigFileBytes, text)) {
        FN_OWN_LOG(3, "HotUpdateLogger", "cannot read log configuration %s", logger.yaml_path_.c_str());
        return;
    }
    auto ls = std::make_unique<LexState>();
    const int ret = ParseLogger(*ls, text.data(), text.size());
    if (ret != PEC_NONE) {
        FN_OWN_LOG(3, "HotUpdateLogger", "log configuration %s not applied: error %d in line %d",
                   logger.yaml_path_.c_str(), ret, ls->line_number);
        return;
    }
    if (channel_id >= ls->result.channel_size) return;
    const ChannelConfig& cc = ls->result.channels[channel_id];
    // Consumers read the devices under the channel's processing lock.
    vrl::LockGuard consuming(logger.proc_lock(channel_id));
    channel.priority = cc.priority;
    channel.category = cc.category;
    channel.category_extend = cc.category_extend;
    for (int d = 0; d < cc.device_size; ++d) {
        // Devices are matched by position, so the first id that differs from its index ends the
        // update; the devices before it have already been changed.
        if (cc.devices[d].device_id != d) break;
        if (d < channel.device_size) {
            vrl::LockGuard dev(logger.device_lock(channel_id, d));
            copyDeviceConfig(channel.devices[d], cc.devices[d]);
        } else if (d == channel.device_size) {
            copyDeviceConfig(channel.devices[d], cc.devices[d]);
            // Counted only after its settings are in place, so loops over device_size do not meet
            // an empty device. Devices missing from the new text are kept; the list can only grow
            // here.
            ++channel.device_size;
        }
    }
}

}  // namespace

// When the main lock is busy the check is simply left out. last_hot_check is then unchanged, so a
// later round of the consumer tries again.
void HotUpdateLogger(Logger& logger, int channel_id) {
    if (logger.shm_ == nullptr || channel_id < 0 || channel_id >= kMaxChannels) return;
    // Stop holds the main lock while it joins the consumer that may be here.
    if (!logger.main_lock_.try_lock()) return;
    applyHotUpdate(logger, channel_id);
    logger.main_lock_.unlock();
}

// Hands buffered text to the system for the files of all channels. Records still waiting in a ring
// are not included.
void FlushLogFiles(Logger& logger) {
    if (logger.shm_ == nullptr) return;
    for (int i = 0; i < logger.shm_->channel_size && i < kMaxChannels; ++i) {
        flushChannelFiles(logger, logger.shm_->channels[i]);
    }
}

// Closing also writes out each file's buffer. It does not stop the channels: a record that arrives
// later opens its file again through OpenFileDevice.
void CloseLogFiles(Logger& logger) {
    if (logger.shm_ == nullptr) return;
    for (int i = 0; i < logger.shm_->channel_size && i < kMaxChannels; ++i) {
        Channel& ch = logger.shm_->channels[i];
        for (int d = 0; d < ch.device_size; ++d) {
            if (ch.devices[d].out_type != DEVICE_OUT_FILE) continue;
            vrl::LockGuard lk(logger.device_lock(i, d));
            logger.file_handler(i, d).close();
        }
    }
}

// Ends the consumer threads and drains their rings on the calling thread. It must not be called
// from a consumer thread, because it joins them.
void MakeChannelsSynchronous(Logger& logger) {
    if (logger.shm_ == nullptr) return;
    SharedBlock& shm = *logger.shm_;
    for (int i = 0; i < shm.channel_size && i < kMaxChannels; ++i) {
        Channel& ch = shm.channels[i];
        if (ch.channel_type != CHANNEL_ASYNC) continue;
        // Set before the wake, since the thread leaves its loop only when it finds the type
        // changed. From here on, a caller of EnterProcChannel returns after one round.
        ch.channel_type = CHANNEL_SYNC;
        if (logger.threads_[i].joinable()) {
            logger.wake(i);
            logger.threads_[i].join();
        }
        if (logger.logger_state_ == LOGGER_STATE_RUNNING && ch.channel_state == CHANNEL_RUNNING) {
            // Handles records that the ended thread left in the ring; without this round they
            // would stay there until something else consumed the channel.
            EnterProcChannel(logger, i);
        }
    }
    FlushLogFiles(logger);
}

}  // namespace FNLog
