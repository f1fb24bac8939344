#pragma once
// Hands sound-server events from the server's loop thread to subscribers on
// a thread of its own, so that a subscriber may call the server again (the
// loop thread cannot wait on itself). Events are kept in order and delivered
// one at a time; removing a subscriber waits for a delivery in progress.

#include <condition_variable>
#include <deque>
#include <map>

#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class PulseEventFanout {
public:
    PulseEventFanout();
    ~PulseEventFanout();
    PulseEventFanout(const PulseEventFanout&) = delete;
    PulseEventFanout& operator=(const PulseEventFanout&) = delete;

    int add(PulseAudioPort::EventHandler handler);
    void remove(int token);
    void post(PulseEvent event);

private:
    void run();

    vrl::Mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::deque<PulseEvent> queue_ VRL_GUARDED_BY(mutex_);
    std::map<int, PulseAudioPort::EventHandler> handlers_ VRL_GUARDED_BY(mutex_);
    int nextToken_ VRL_GUARDED_BY(mutex_) = 1;
    int delivering_ VRL_GUARDED_BY(mutex_) = 0;  // token being delivered, 0 when none
    bool stopping_ VRL_GUARDED_BY(mutex_) = false;
    VRLThread thread_;
};
