#pragma once
// The logger engine: up to two channels, each with a ring of record slots
// and up to twenty devices (console, file, UDP). An asynchronous channel is
// drained by a thread of its own; a synchronous one by the publishing thread.
//
// The process-wide logger (GetDefaultLogger) is never destroyed: code that
// runs during process exit can still log. An exit hook drains its queue and
// turns its asynchronous channels synchronous, so later records are written
// at once by the thread that logs them.

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>

#include "VRLSdwan/Utils/VRLFNlog/FNLogData.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogFile.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace FNLog {

enum LoggerState : int { LOGGER_STATE_UNINIT = 0, LOGGER_STATE_INITING = 1, LOGGER_STATE_RUNNING = 2, LOGGER_STATE_CLOSING = 3 };

constexpr int kHandlerCount = kMaxChannels * kMaxDevices;

class Logger {
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Lock order: a channel's processing lock, then a device lock of that
    // channel, then the console lock.
    //
    // Held by whoever consumes a channel's ring, and by a hot update while it
    // changes the channel's devices.
    vrl::Mutex& proc_lock(int channel_id) VRL_RETURN_CAPABILITY(proc_locks_[channel_id]) {
        return proc_locks_[channel_id];
    }
    // Held by every write to a device's file or socket, and by flush and close.
    vrl::Mutex& device_lock(int channel_id, int device_id) VRL_RETURN_CAPABILITY(device_locks_[channel_id][device_id]) {
        return device_locks_[channel_id][device_id];
    }
    FileHandler& file_handler(int channel_id, int device_id) VRL_REQUIRES(device_locks_[channel_id][device_id]) {
        return file_handles_[channel_id * kMaxDevices + device_id];
    }
    // The device's UDP socket, -1 until its first record.
    int& udp_handle(int channel_id, int device_id) VRL_REQUIRES(device_locks_[channel_id][device_id]) {
        return udp_handles_[channel_id * kMaxDevices + device_id];
    }
    // Closes every device's UDP socket, each under its device lock.
    void close_udp_handles();
    // Writes a record to standard output; records of the channels' console
    // devices do not interleave.
    void write_console(const char* text, int len, int priority) VRL_EXCLUDES(console_lock_);

    // Fork: the child has only the forking thread, so every lock is taken
    // before the fork (no other thread is inside a write) and released after
    // it in the parent and the child.
    void lock_for_fork();
    void unlock_after_fork();

    // Wakes an asynchronous channel's consumer before its next poll.
    void wake(int channel_id) VRL_EXCLUDES(wake_mutex_[channel_id]);
    // Called by a publisher after its record is published: wakes the
    // channel's consumer only when it sleeps on an empty ring.
    void wake_if_idle(int channel_id) VRL_EXCLUDES(wake_mutex_[channel_id]);
    // A consumer that just wrote records polls again shortly (publishers keep
    // batching without a system call each); one that found nothing sleeps
    // until a publisher wakes it, so a quiet log costs no wake-ups.
    void wait_for_work(int channel_id, bool found_nothing) VRL_EXCLUDES(wake_mutex_[channel_id]);

    // Init, start and stop hold it; a hot update only tries it, since stop
    // holds it while it joins the consumer thread that runs the update.
    vrl::RecursiveMutex main_lock_;
    bool hot_update_ VRL_GUARDED_BY(main_lock_) = false;
    std::string yaml_path_ VRL_GUARDED_BY(main_lock_);
    std::atomic<int> logger_state_{LOGGER_STATE_UNINIT};
    SharedBlock* shm_ = nullptr;
    VRLThread threads_[kMaxChannels];

private:
    vrl::Mutex proc_locks_[kMaxChannels];
    vrl::Mutex device_locks_[kMaxChannels][kMaxDevices];
    vrl::Mutex console_lock_;
    FileHandler file_handles_[kHandlerCount];
    int udp_handles_[kHandlerCount];
    // Pairs with wake_cv_ only: idle_ is read without it by publishers.
    vrl::Mutex wake_mutex_[kMaxChannels];
    std::condition_variable_any wake_cv_[kMaxChannels];
    std::atomic<bool> idle_[kMaxChannels] = {};
};

// The process-wide logger, built on first use and never destroyed.
Logger& GetDefaultLogger();

int ParseAndStartLogger(Logger& logger, const std::string& text);
int InitFromYMAL(Logger& logger, const std::string& text, const std::string& path);
int StartLogger(Logger& logger);
// How many 10 ms checks a start waits for each consumer thread to run (100;
// a negative value puts that back). Tests shorten it to meet a slow start.
void setStartChecksForTesting(int checks);
int StartChannels(Logger& logger);
int StopLogger(Logger& logger);

// Consumes every published record of a channel.
void EnterProcChannel(Logger& logger, int channel_id);
// True while the calling thread is consuming records of the channel (its
// device writes may log again).
bool InsideProcChannel(int channel_id);
void EnterProcDevice(Logger& logger, int channel_id, int device_id, LogData& log) VRL_REQUIRES(logger.proc_lock(channel_id));
void OpenFileDevice(Logger& logger, Channel& channel, Device& device, FileHandler& writer, LogData& log);
void HotUpdateLogger(Logger& logger, int channel_id);

// Flushes (or closes) the open files of every file device of every channel.
void FlushLogFiles(Logger& logger);
void CloseLogFiles(Logger& logger);

// Exit and fork handling of the process-wide logger: drains the asynchronous
// channels, ends their threads and lets publishers write from then on.
void MakeChannelsSynchronous(Logger& logger);

}  // namespace FNLog
