#pragma once
// What the two input monitors share: the newest recorded event (type,
// window, wall-clock milliseconds), written by the monitor's own thread and
// read by capture threads, and the start/stop bookkeeping. Window exclusion
// reads the timestamp to decide whether the application just touched one
// of its own windows.

#include <atomic>
#include <cstdint>


class EventMonitor {
public:
    virtual ~EventMonitor() = default;
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;

    // True once the platform hooks are in place; a started monitor answers
    // true at once.
    virtual bool Start() = 0;
    // Removes the hooks; the recorded event stays.
    virtual void Stop() = 0;

    bool IsStarted() const { return started_.load(); }
    uint32_t GetEventType() const { return event_type_.load(); }
    long GetEventWindowId() const { return event_window_id_.load(); }
    // 0 until the first event.
    uint64_t GetEventTimestamp() const { return event_timestamp_.load(); }
    void GetEventInfo(uint32_t& type, long& window, uint64_t& timestamp) const {
        type = GetEventType();
        window = GetEventWindowId();
        timestamp = GetEventTimestamp();
    }

protected:
    EventMonitor() = default;
    // The window id is kept as its 32-bit value, zero-extended.
    void Record(uint32_t type, long window, uint64_t timestamp) {
        event_type_.store(type);
        event_window_id_.store(static_cast<long>(static_cast<uint32_t>(window)));
        event_timestamp_.store(timestamp);
    }

    std::atomic<bool> started_{false};

private:
    std::atomic<uint32_t> event_type_{0};
    std::atomic<long> event_window_id_{0};
    std::atomic<uint64_t> event_timestamp_{0};
};
