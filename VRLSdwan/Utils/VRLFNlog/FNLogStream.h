#pragma once
// The producer side of the logger: a stream holds one record slot of a
// channel's ring while its owner fills it, and publishes it when done.

#include <cstddef>

#include "VRLSdwan/Utils/VRLFNlog/FNLogLogger.h"

namespace FNLog {

// Record header flags (the ninth argument of fn_log_print).
enum LogPrefix : unsigned int {
    LOG_PREFIX_NULL = 0,
    LOG_PREFIX_TIMESTAMP = 1,
    LOG_PREFIX_PRIORITY = 2,
    LOG_PREFIX_THREAD = 4,
    LOG_PREFIX_FILE = 8,
    LOG_PREFIX_FUNCTION = 16,
};

// Text longer than this is split over continuation records.
constexpr size_t kSplitLength = 1449;
constexpr size_t kCutPosition = 1450;
constexpr size_t kMinCutPosition = 8;
constexpr const char kContinuationMark[] = "(.LOG.CONT.)";

class LogStream {
public:
    LogStream(Logger& logger, int channel, int priority, int category, const char* file, int file_len, int line,
              const char* func, int func_len, unsigned int prefix);
    ~LogStream() { publish(); }
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    bool empty() const { return log_ == nullptr; }
    Logger& logger() const { return logger_; }
    LogStream& append(const char* text, size_t len);
    LogStream& append(const char* text);
    LogStream& append_dec(long long value);
    // Free room at the end of the record, for formatting in place; commit()
    // then takes `len` bytes written there.
    char* tail(size_t& room);
    void commit(size_t len);
    // Ends the record and hands it to the channel; the stream is then empty.
    void publish();

private:
    Logger& logger_;
    LogData* log_ = nullptr;
    int hold_idx_ = -1;
};

// Claims a slot of a channel's ring for a record of `priority` and `category`
// (waiting while the ring is full); -1 when the record is filtered out or the
// channel is not running.
int HoldLogSlot(Logger& logger, int channel, int priority, int category);
// Marks a held slot ready and publishes every consecutive ready slot.
void PushLogSlot(Logger& logger, int channel, int hold_idx);

void InitLogData(Logger& logger, LogData& log, int channel, int priority, int category, unsigned int prefix);
// Writes "YYYY-MM-DD HH:MM:SS.mmm " (24 characters); 0 when it did not come out at 24.
int write_date_unsafe(char* dst, long long seconds, unsigned int milliseconds);
int write_dec_unsafe(char* dst, long long value);

// Appends `text` to the stream's record and, beyond the split length, to
// continuation records made with the same arguments.
void split_and_log(LogStream& stream, const char* text, size_t len, int channel, int priority, int category,
                   const char* file, int file_len, int line, const char* func, int func_len, unsigned int prefix);
// Where a long text is cut: after the last line end, else at the last blank,
// at or before kCutPosition; else at kCutPosition.
size_t CutPositionOf(const char* text, size_t len);

}  // namespace FNLog
