/*
 * Fills log records in place inside a shared ring and hands them to the channel's consumer. A
 * stream claims a slot by moving the ring's hold index, writes a header and text straight into it,
 * and on publishing marks the slot ready and moves the write index over the ready slots. Producers
 * and consumer meet only through the hold, write and read indices and each slot's mark, so a
 * claimed slot must be published or the write index stops there. Asynchronous channels get their
 * consumer woken, while on synchronous ones the publishing thread enters the consuming side
 * itself. Date text and thread ids are cached per thread and need no lock.
 */
#include "VRLSdwan/Utils/VRLFNlog/FNLogStream.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>
#include <chrono>

#include "VRLSdwan/Utils/KitClock.h"

namespace FNLog {
namespace {

// Bounds the retries lost to other producers before the channel state is looked at again and the
// thread sleeps; a full ring leaves the retry loop at once.
constexpr int kHoldAttempts = 5000;
constexpr int kPrefetchLines = 3;
constexpr int kWakeAtUsedSlots = kRingSize / 4;
constexpr long kMaxBackoffUs = 2000;
constexpr int kDateLength = 24;
// Milliseconds are clamped to this because writeFixed keeps only the low digits: 1000 in three
// places would come out as "000".
constexpr unsigned int kMaxMillisecond = 999;
constexpr long long kSecondsPerDay = 86400;
constexpr int kSourceSeparators = 3;
// The record's text ends with a line end at most here, then a terminating zero.
constexpr int kLastTextPosition = kLogBufSize - 2;

// Each tag is padded to the same seven characters, since the header copies kPriorityTagLength
// bytes whichever tag is chosen.
const char* const kPriorityTag[PRIORITY_MAX] = {"[TRACE]", "[DEBUG]", "[INFO ]", "[WARN ]",
                                                "[ERROR]", "[ALARM]", "[FATAL]"};
constexpr int kPriorityTagLength = 7;

// The two digits of every number from 0 to 99, side by side: 42 has its '4' at index 84 and its
// '2' at 85. One division by 100 then yields two characters.
struct DecPairs {
    char digits[200];
    DecPairs() {
        for (int i = 0; i < 100; ++i) {
            digits[i * 2] = static_cast<char>('0' + i / 10);
            digits[i * 2 + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
const DecPairs kDecPairs;

// "YYYY-MM-DD HH:MM:SS." of the last second written.
constexpr int kSecondTextLength = 20;

// Holds two results with separate validity flags: the local date with its midnight, reused through
// the day, and the finished text of one second, reused by records within that second.
struct DateCache {
    long long midnight = 0;
    int year = 0;
    int mon = 0;
    int day = 0;
    bool valid = false;
    long long text_second = 0;
    bool text_valid = false;
    char text[kSecondTextLength] = {};
};

thread_local DateCache tDateCache;
thread_local unsigned int tThreadId = 0;

// Zero stands for "not asked yet", so the system call is made once and later records of the thread
// reuse its result.
unsigned int currentThreadId() {
    if (tThreadId == 0) tThreadId = static_cast<unsigned int>(syscall(SYS_gettid));
    return tThreadId;
}

// Fills exactly `width` characters from the right, with leading zeros and no terminator: 7 in
// width 3 gives "007". The value must not be negative, and digits beyond the width are dropped.
int writeFixed(char* dst, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        dst[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return width;
}

// Copies at most what still fits into the record.
void appendRaw(LogData& log, const char* text, size_t len) {
    const int room = kLogBufSize - log.content_len;
    if (room <= 0 || text == nullptr) return;
    // The minimum is taken as size_t before narrowing, so a very large len cannot turn into a
    // negative int.
    const int n = static_cast<int>(std::min<size_t>(len, static_cast<size_t>(room)));
    memcpy(log.content + log.content_len, text, static_cast<size_t>(n));
    log.content_len += n;
}

}  // namespace

// Collects the digits backwards in tmp, then reverses them into dst. No terminator is written, so
// callers rely on the returned length; dst needs up to 20 characters, sign included.
int write_dec_unsafe(char* dst, long long value) {
    char tmp[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive
    // counterpart does not fit the signed type.
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // For 12345 this stores "54" and then "32", leaving v at 1; the single digit follows, and the
    // reversal gives "12345".
    while (v >= 100) {
        const unsigned idx = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        tmp[n++] = kDecPairs.digits[idx + 1];
        tmp[n++] = kDecPairs.digits[idx];
    }
    if (v >= 10) {
        const unsigned idx = static_cast<unsigned>(v) * 2;
        tmp[n++] = kDecPairs.digits[idx + 1];
        tmp[n++] = kDecPairs.digits[idx];
    } else {
        tmp[n++] = static_cast<char>('0' + v);
    }
    int out = 0;
    if (value < 0) dst[out++] = '-';
    while (n > 0) dst[out++] = tmp[--n];
    return out;
}

// Tries the cached second first, then the cached day, and calls localtime_r and mktime only when
// the time lies outside that day. dst must have room for 24 characters and gets no terminator.
int write_date_unsafe(char* dst, long long seconds, unsigned int milliseconds) {
    DateCache& cache = tDateCache;
    // Most records of a thread share their second with the previous one.
    if (cache.text_second == seconds && cache.text_valid) {
        memcpy(dst, cache.text, kSecondTextLength);
        writeFixed(dst + kSecondTextLength, static_cast<int>(std::min(milliseconds, kMaxMillisecond)), 3);
        dst[kDateLength - 1] = ' ';
        return kDateLength;
    }
    // As an unsigned value, a time before the cached midnight wraps to a huge number, so one
    // comparison catches both earlier and later days.
    if (!cache.valid || static_cast<unsigned long long>(seconds - cache.midnight) >= static_cast<unsigned long long>(kSecondsPerDay)) {
        time_t t = static_cast<time_t>(seconds);
        struct tm lt {};
        localtime_r(&t, &lt);
        cache.year = lt.tm_year + 1900;
        cache.mon = lt.tm_mon + 1;
        cache.day = lt.tm_mday;
        lt.tm_hour = 0;
        lt.tm_min = 0;
        lt.tm_sec = 0;
        // Lets mktime decide whether daylight saving applied at midnight, which may differ from
        // the moment being logged.
        lt.tm_isdst = -1;
        cache.midnight = static_cast<long long>(mktime(&lt));
        cache.valid = true;
        cache.text_valid = false;
    }
    long long in_day = seconds - cache.midnight;
    if (in_day < 0 || in_day >= kSecondsPerDay) in_day = 0;
    // A year outside four digits would break the fixed layout. The caller adds the returned 0 to
    // content_len, so the record simply carries no timestamp.
    if (cache.year < 0 || cache.year > 9999) return 0;
    const int hour = static_cast<int>(in_day / 3600);
    const int minute = static_cast<int>(in_day % 3600 / 60);
    const int second = static_cast<int>(in_day % 60);
    char* p = dst;
    p += writeFixed(p, cache.year, 4);
    *p++ = '-';
    p += writeFixed(p, cache.mon, 2);
    *p++ = '-';
    p += writeFixed(p, cache.day, 2);
    *p++ = ' ';
    p += writeFixed(p, hour, 2);
    *p++ = ':';
    p += writeFixed(p, minute, 2);
    *p++ = ':';
    p += writeFixed(p, second, 2);
    *p++ = '.';
    // Only the 20 characters up to the dot are kept; the milliseconds are rewritten for each
    // record.
    memcpy(cache.text, dst, kSecondTextLength);
    cache.text_second = seconds;
    cache.text_valid = true;
    p += writeFixed(p, static_cast<int>(std::min(milliseconds, kMaxMillisecond)), 3);
    *p++ = ' ';
    return static_cast<int>(p - dst) == kDateLength ? kDateLength : 0;
}

// Slots are reused, so every field set here replaces what the previous record left. content_len
// must be zero before the header is written, because the date goes to the start of content and
// appendRaw continues from content_len.
void InitLogData(Logger& /*logger*/, LogData& log, int channel, int priority, int category, unsigned int prefix) {
    log.channel_id = channel;
    log.priority = priority;
    log.category = category;
    log.content_len = 0;
    log.flush_marker = false;
    const int64_t ms = vrl::KitClock::wallMs();
    log.timestamp = ms / 1000;
    log.precise = static_cast<int>(ms % 1000);
    log.thread = 0;
    if (prefix == LOG_PREFIX_NULL) return;
    log.thread = currentThreadId();
    if (prefix & LOG_PREFIX_TIMESTAMP) {
        log.content_len += write_date_unsafe(log.content, log.timestamp, static_cast<unsigned int>(log.precise));
    }
    if (prefix & LOG_PREFIX_PRIORITY) {
        // The double remainder brings any int into the table's range, negatives included: -1
        // selects the last entry. log.priority keeps the value as given.
        const int pri = ((priority % PRIORITY_MAX) + PRIORITY_MAX) % PRIORITY_MAX;
        appendRaw(log, kPriorityTag[pri], kPriorityTagLength);
    }
    if (prefix & LOG_PREFIX_THREAD) {
        char buf[32];
        int n = 0;
        buf[n++] = ' ';
        buf[n++] = '[';
        n += write_dec_unsafe(buf + n, static_cast<long long>(log.thread));
        buf[n++] = ']';
        appendRaw(log, buf, static_cast<size_t>(n));
    }
}

namespace {

void writeSource(LogData& log, const char* file, int file_len, int line) {
    appendRaw(log, " ", 1);
    if (file == nullptr || file_len <= 0) {
        appendRaw(log, "nofile", 6);
    } else {
        int start = 0;
        int seps = 0;
        for (int i = file_len - 1; i >= 0; --i) {
            if (file[i] == '/' || file[i] == '\\') {
                if (++seps == kSourceSeparators) {
                    start = i + 1;
                    break;
                }
            }
        }
        appendRaw(log, file + start, static_cast<size_t>(file_len - start));
    }
    char buf[32];
    int n = 0;
    buf[n++] = ':';
    buf[n++] = '<';
    n += write_dec_unsafe(buf + n, line);
    buf[n++] = '>';
    buf[n++] = ' ';
    appendRaw(log, buf, static_cast<size_t>(n));
}

void writeFunction(LogData& log, const char* func, int func_len) {
    if (func == nullptr || func_len <= 0) {
        appendRaw(log, "null", 4);
    } else {
        appendRaw(log, func, static_cast<size_t>(func_len));
    }
    appendRaw(log, " ", 1);
}

}  // namespace

// Filters run before anything is claimed, so a rejected record costs no slot. On success the
// caller owns the returned index and must pass it to PushLogSlot, since later records cannot be
// published past it.
int HoldLogSlot(Logger& logger, int channel_id, int priority, int category) {
    SharedBlock* shm = logger.shm_;
    if (shm == nullptr || channel_id < 0 || channel_id >= shm->channel_size) return -1;
    if (logger.logger_state_.load(std::memory_order_acquire) != LOGGER_STATE_RUNNING) return -1;
    Channel& channel = shm->channels[channel_id];
    if (channel.channel_state.load(std::memory_order_acquire) != CHANNEL_RUNNING) return -1;
    if (priority < channel.priority.load(std::memory_order_relaxed)) return -1;
    // The range includes both ends: category 10 with an extend of 5 accepts 10 to 15. A channel
    // category of zero or less turns this filter off.
    if (channel.category.load(std::memory_order_relaxed) > 0 &&
        (category < channel.category || category > channel.category + channel.category_extend)) {
        return -1;
    }
    Ring& ring = shm->rings[channel_id];
    long passes = 0;
    for (;;) {
        for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
            if (channel.channel_state.load(std::memory_order_acquire) != CHANNEL_RUNNING) return -1;
            int h = ring.hold.value.load(std::memory_order_relaxed);
            const int r = ring.read.value.load(std::memory_order_acquire);
            if (NextIndex(h) == r) break;  // full
            if (ring.hold.value.compare_exchange_weak(h, NextIndex(h), std::memory_order_acq_rel,
                                                      std::memory_order_relaxed)) {
                // A filling ring wakes its consumer before the next poll, so
                // producers rarely meet a full ring.
                if ((h - r + kRingSize) % kRingSize == kWakeAtUsedSlots &&
                    channel.channel_type.load(std::memory_order_relaxed) == CHANNEL_ASYNC) {
                    // The test is for equality, so a wake is sent as the fill level crosses the
                    // mark and not for every claim above it. Adding kRingSize handles wrapped
                    // indices: in a ring of 1000, h = 50 and r = 800 give 250 used slots.
                    logger.wake(channel_id);
                }
                channel.hold_count.fetch_add(1, std::memory_order_relaxed);
                // The next record most likely takes the next slot: start fetching
                // its first lines for writing now.
                const char* next = reinterpret_cast<const char*>(&ring.log_data[NextIndex(h)]);
                for (int line = 0; line < kPrefetchLines; ++line) __builtin_prefetch(next + line * kCacheLine, 1);
                // Nobody but this producer looks at the slot until it is ready.
                ring.log_data[h].data_mark.store(SLOT_WRITING, std::memory_order_relaxed);
                return h;
            }
        }
        // Without this check a producer waiting on a full ring would never return once the channel
        // stops.
        if (channel.channel_state.load(std::memory_order_acquire) != CHANNEL_RUNNING) return -1;
        // A consumer that logs into the ring it drains would wait for itself.
        if (InsideProcChannel(channel_id)) return -1;
        // Full: let the consumer know rather than wait for its next poll.
        if (channel.channel_type.load(std::memory_order_relaxed) == CHANNEL_ASYNC) {
            logger.wake(channel_id);
        } else {
            // A synchronous channel has the waiting producer enter the consuming side itself to
            // make room.
            EnterProcChannel(logger, channel_id);
        }
        ++passes;
        // The sleep grows by one microsecond per pass, 1, 2, 3 and so on, up to kMaxBackoffUs.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(passes, kMaxBackoffUs)));
    }
}

// Slots may become ready out of order, but the write index moves only in claim order. If slots 5
// and 6 are held and 6 is finished first, its producer stops at 5; the producer of 5 later moves
// the index over both.
void PushLogSlot(Logger& logger, int channel_id, int hold_idx) {
    SharedBlock* shm = logger.shm_;
    Channel& channel = shm->channels[channel_id];
    Ring& ring = shm->rings[channel_id];
    // The release store makes the record's content visible to whoever reads the mark with acquire,
    // so all writing to the slot must come before it.
    ring.log_data[hold_idx].data_mark.store(SLOT_READY, std::memory_order_release);
    while (channel.channel_state.load(std::memory_order_acquire) == CHANNEL_RUNNING) {
        int w = ring.write.value.load(std::memory_order_acquire);
        if (w == ring.hold.value.load(std::memory_order_acquire)) break;
        // This slot's producer is still writing; it will run this same loop when it finishes and
        // carry the index on.
        if (ring.log_data[w].data_mark.load(std::memory_order_acquire) != SLOT_READY) break;
        // Sequentially consistent: ordered against an idle consumer's mark (wake_if_idle).
        if (ring.write.value.compare_exchange_strong(w, NextIndex(w), std::memory_order_seq_cst,
                                                     std::memory_order_relaxed)) {
            // Only the thread whose exchange succeeded counts the slot, so each record is counted
            // once. A loser goes round again with a fresh index.
            channel.push_count.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Every publisher that moved the write index checks, after its move, for
    // a consumer asleep on an empty ring.
    if (channel.channel_type.load(std::memory_order_relaxed) == CHANNEL_ASYNC) logger.wake_if_idle(channel_id);
    // A publisher already consuming this channel (a device write that logs)
    // leaves the record to its own consuming loop.
    if (channel.channel_type.load() == CHANNEL_SYNC && !InsideProcChannel(channel_id) &&
        channel.channel_state.load(std::memory_order_acquire) == CHANNEL_RUNNING) {
        EnterProcChannel(logger, channel_id);
    }
}

// When no slot is granted, log_ stays null and the appending, committing and publishing calls do
// nothing, so callers need not test the stream first.
LogStream::LogStream(Logger& logger, int channel, int priority, int category, const char* file, int file_len,
                     int line, const char* func, int func_len, unsigned int prefix)
    : logger_(logger) {
    const int idx = HoldLogSlot(logger, channel, priority, category);
    if (idx < 0) return;
    hold_idx_ = idx;
    log_ = &logger.shm_->rings[channel].log_data[idx];
    InitLogData(logger, *log_, channel, priority, category, prefix);
    if (prefix == LOG_PREFIX_NULL) return;
    if (prefix & LOG_PREFIX_FILE) writeSource(*log_, file, file_len, line);
    if (prefix & LOG_PREFIX_FUNCTION) writeFunction(*log_, func, func_len);
}

LogStream& LogStream::append(const char* text, size_t len) {
    if (log_ != nullptr) appendRaw(*log_, text, len);
    return *this;
}

LogStream& LogStream::append(const char* text) { return append(text, text ? strlen(text) : 0); }

// The room includes the two bytes publish() may overwrite with the line end and the zero, so text
// filling it completely loses its last two characters.
char* LogStream::tail(size_t& room) {
    room = 0;
    if (log_ == nullptr || log_->content_len >= kLogBufSize) return nullptr;
    room = static_cast<size_t>(kLogBufSize - log_->content_len);
    return log_->content + log_->content_len;
}

void LogStream::commit(size_t len) {
    if (log_ == nullptr) return;
    log_->content_len = std::min(kLogBufSize, log_->content_len + static_cast<int>(len));
}

LogStream& LogStream::append_dec(long long value) {
    char buf[32];
    const int n = write_dec_unsafe(buf, value);
    return append(buf, static_cast<size_t>(n));
}

// Also run by the destructor; clearing log_ ensures the slot is pushed only once, even after an
// explicit call.
void LogStream::publish() {
    if (log_ == nullptr) return;
    LogData& log = *log_;
    // The channel is read out before the push, because afterwards the slot belongs to the consumer
    // and may be reused.
    const int channel = log.channel_id;
    const int pos = std::min(log.content_len, kLastTextPosition);
    log.content[pos] = '\n';
    log.content[pos + 1] = '\0';
    // Counts the line end but not the terminating zero. A full record is cut to kLogBufSize - 2
    // characters of text, giving a length of kLogBufSize - 1.
    log.content_len = pos + 1;
    log_ = nullptr;
    const int idx = hold_idx_;
    hold_idx_ = -1;
    PushLogSlot(logger_, channel, idx);
}

// Needs len of at least 1, as len - 1 would wrap. The result is never below kMinCutPosition, so a
// caller's loop always advances.
size_t CutPositionOf(const char* text, size_t len) {
    const size_t last = std::min(kCutPosition, len - 1);
    // The comparison happens before the decrement, so the body sees positions from last down to
    // kMinCutPosition inclusive.
    for (size_t i = last + 1; i-- > kMinCutPosition;) {
        if (text[i] == '\n') return i + 1;
    }
    for (size_t i = last + 1; i-- > kMinCutPosition;) {
        // The blank itself is left to begin the next part, whereas a line end stays with the part
        // before it.
        if (text[i] == ' ') return i;
    }
    return kCutPosition;
}

// For 3000 characters without blanks or line ends, the records take 1450, 1450 and 100.
// kSplitLength is not tested here: a short text with a break from position 8 onwards is divided
// too.
void split_and_log(LogStream& stream, const char* text, size_t len, int channel, int priority, int category,
                   const char* file, int file_len, int line, const char* func, int func_len, unsigned int prefix) {
    // A short text without a break yields kCutPosition, which can lie past its end, hence the
    // minimum.
    const size_t cut = std::min(CutPositionOf(text, len), len);
    stream.append(text, cut);
    // Published before the continuations claim their slots: a held slot
    // stops the ring's write index, and waiting for a slot behind it while
    // the ring is full would wait forever. Claim order keeps the parts in order.
    stream.publish();
    const char* rest = text + cut;
    size_t rest_len = len - cut;
    while (rest_len > kCutPosition) {
        const size_t next = CutPositionOf(rest, rest_len);
        // Scoped to one pass, so its destructor publishes this part before the next one claims a
        // slot.
        LogStream cont(stream.logger(), channel, priority, category, file, file_len, line, func, func_len, prefix);
        cont.append(kContinuationMark).append(rest, next);
        rest += next;
        rest_len -= next;
    }
    // A text that ends exactly at a cut leaves nothing for a last record.
    if (rest_len > 0) {
        LogStream last(stream.logger(), channel, priority, category, file, file_len, line, func, func_len, prefix);
        last.append(kContinuationMark).append(rest, rest_len);
    }
}

}  // namespace FNLog
