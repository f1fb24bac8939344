#pragma once
// Runs one function on a thread with a chosen scheduling priority, for the
// busy audio threads. On Linux the priority (0 to 1, 0.5 normal) maps onto
// the nice value of the thread; a priority the process may not take is
// logged and the thread runs at its default.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "VRLSdwan/Utils/VRLThread.h"

class ThreadCreator {
public:
    ThreadCreator() = default;
    ~ThreadCreator();
    ThreadCreator(const ThreadCreator&) = delete;
    ThreadCreator& operator=(const ThreadCreator&) = delete;

    // Set before every start.
    std::function<void()> body;

    // `name` names the thread (the audio device names its threads).
    void start(double priority, const std::string& name = "ThreadCreator");
    // A thread is held and its body still runs.
    bool joinable() const;
    // Waits for the held thread to end (polling every 5 ms) and releases it.
    void join();
    // Releases the held thread without waiting; it runs on to its end.
    void destory();

private:
    struct Held {
        VRLThread thread;
        std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    };
    std::shared_ptr<Held> held_;
};
