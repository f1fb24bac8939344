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
#include <mutex>
#include <string>
#include <thread>

#include "VRLSdwan/Utils/VRLFNlog/FNLogData.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogFile.h"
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

    FileHandler& file_handler(int channel_id, int device_id) { return file_handles_[channel_id * kMaxDevices + device_id]; }
    std::mutex& device_lock(int channel_id, int device_id) { return device_locks_[channel_id][device_id]; }
    // Held by whoever consumes a channel's ring; taken before any device lock.
    std::mutex& proc_lock(int channel_id) { return proc_locks_[channel_id]; }
    // Wakes an asynchronous channel's consumer before its next poll.
    void wake(int channel_id);
    // Called by a publisher after its record is published: wakes the
    // channel's consumer only when it sleeps on an empty ring.
    void wake_if_idle(int channel_id);
    // A consumer that just wrote records polls again shortly (publishers keep
    // batching without a system call each); one that found nothing sleeps
    // until a publisher wakes it, so a quiet log costs no wake-ups.
    void wait_for_work(int channel_id, bool found_nothing);

    bool hot_update_ = false;
    std::string yaml_path_;
    std::atomic<int> logger_state_{LOGGER_STATE_UNINIT};
    std::recursive_mutex main_lock_;
    SharedBlock* shm_ = nullptr;
    std::mutex console_lock_;
    VRLThread threads_[kMaxChannels];
    int udp_handles_[kHandlerCount];

private:
    std::mutex proc_locks_[kMaxChannels];
    std::mutex device_locks_[kMaxChannels][kMaxDevices];
    FileHandler file_handles_[kHandlerCount];
    std::mutex wake_mutex_[kMaxChannels];
    std::condition_variable wake_cv_[kMaxChannels];
    std::atomic<bool> idle_[kMaxChannels] = {};
};

// The process-wide logger, built on first use and never destroyed.
Logger& GetDefaultLogger();

int ParseAndStartLogger(Logger& logger, const std::string& text);
int InitFromYMAL(Logger& logger, const std::string& text, const std::string& path);
int StartLogger(Logger& logger);
int StartChannels(Logger& logger);
int StopLogger(Logger& logger);

// Consumes every published record of a channel.
void EnterProcChannel(Logger& logger, int channel_id);
// True while the calling thread is consuming records of the channel (its
// device writes may log again).
bool InsideProcChannel(int channel_id);
void EnterProcDevice(Logger& logger, int channel_id, int device_id, LogData& log);
void OpenFileDevice(Logger& logger, Channel& channel, Device& device, FileHandler& writer, LogData& log);
void HotUpdateLogger(Logger& logger, int channel_id);

// Flushes (or closes) the open files of every file device of every channel.
void FlushLogFiles(Logger& logger);
void CloseLogFiles(Logger& logger);

// Exit and fork handling of the process-wide logger: drains the asynchronous
// channels, ends their threads and lets publishers write from then on.
void MakeChannelsSynchronous(Logger& logger);

}  // namespace FNLog
