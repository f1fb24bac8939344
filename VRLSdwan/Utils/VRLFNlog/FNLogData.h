#pragma once
// The logger's shared block: per channel its configuration, statistics, and a
// ring of record slots that producers fill and the channel's consumer drains.
// Everything here is allocated once, when the logger is built.

#include <atomic>
#include <cstdint>

#include "FNLogConfig.h"

namespace FNLog {

constexpr int kLogBufSize = 1600;
constexpr int kRingSize = 5000;
constexpr int kCacheLine = 64;

enum SlotState : int { SLOT_FREE = 0, SLOT_WRITING = 1, SLOT_READY = 2 };
enum ChannelState : int { CHANNEL_STOPPED = 0, CHANNEL_RUNNING = 1, CHANNEL_STOPPING = 2, CHANNEL_FINISHED = 3 };
enum OpenResult : int { OPEN_OK = 0, OPEN_PATH_TOO_LONG = 1, OPEN_FAILED = 2 };

struct LogData {
    std::atomic<int> data_mark;
    int channel_id;
    int priority;
    int category;
    long long timestamp;  // wall-clock seconds
    int precise;          // milliseconds 0..999
    unsigned int thread;
    int content_len;
    // Set on the records flush_fn_log places: no text; the consumer flushes
    // its files when it reaches one.
    bool flush_marker;
    char content[kLogBufSize];
};

struct Device {
    int device_id;
    int out_type;
    char file_template[kMaxFileTemplate + 1];
    char directory[kMaxDirectory + 1];
    std::atomic<long long> enabled;
    std::atomic<long long> priority;
    std::atomic<long long> category;
    std::atomic<long long> category_extend;
    std::atomic<long long> limit_size;
    std::atomic<long long> rollback;
    std::atomic<long long> udp_addr;
    std::atomic<long long> udp_port;

    // Runtime of the open file; changed only under the device's lock.
    std::atomic<long long> curr_size;
    long long open_time;
    long long day_start;
    long long last_failed_open;
    long long last_open_result;
    // A write that failed (a full disk): records are dropped, and the file
    // and its history kept, until this second plus the retry interval.
    long long last_failed_write;
    // Second of the last check that the open file is still at its path.
    long long last_path_check;
    // The next open reuses the path without rolling files over (the file
    // or its directory was removed under it).
    long long reopen_in_place;
    std::atomic<long long> total_count;
    std::atomic<long long> total_bytes;
};

struct alignas(kCacheLine) RingIndex {
    std::atomic<int> value;
};

struct Ring {
    RingIndex read;
    RingIndex proc;
    RingIndex write;
    RingIndex hold;
    LogData log_data[kRingSize];
};

struct Channel {
    int channel_id;
    std::atomic<int> channel_type;
    std::atomic<int> channel_state;
    long long yaml_mtime;
    long long last_hot_check;
    int device_size;
    Device devices[kMaxDevices];
    // Read by every producer; the counters below are written by producers
    // and the consumer, so each sits on a cache line of its own.
    alignas(kCacheLine) std::atomic<long long> priority;
    std::atomic<long long> category;
    std::atomic<long long> category_extend;
    alignas(kCacheLine) std::atomic<long long> hold_count;
    alignas(kCacheLine) std::atomic<long long> push_count;
    alignas(kCacheLine) std::atomic<long long> proc_count;
};

struct SharedBlock {
    int channel_size;
    Channel channels[kMaxChannels];
    Ring rings[kMaxChannels];
};

inline int NextIndex(int i) { return (i + 1) % kRingSize; }

}  // namespace FNLog
