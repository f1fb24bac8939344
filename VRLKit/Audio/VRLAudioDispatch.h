#pragma once
// Hands PCM that an audio engine captured or played to its observers on a
// thread of its own ("AudioDispatch"), so slow observers never hold up the
// device callbacks. The queue keeps the newest 5 samples; older ones are
// dropped and counted.
//
// start/stop may be called from any thread; stop returns at once and the
// thread ends after its current pass. Observers are called with the observer
// mutex held, so add/del wait for the sample in delivery and must not be
// called from inside a callback of the same flow.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <vector>

#include "VRLKit/Audio/VRLAudioFlowNotify.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class VRLAudioDispatch {
public:
    static constexpr int kIdleSleepMs = 20;
    static constexpr int kQueueLimit = 5;
    // A batch slower than this is reported.
    static constexpr long long kSlowDeliveryMs = 1000;

    explicit VRLAudioDispatch(VRLAudioFlowType type);
    ~VRLAudioDispatch();
    VRLAudioDispatch(const VRLAudioDispatch&) = delete;
    VRLAudioDispatch& operator=(const VRLAudioDispatch&) = delete;

    void start();
    void stop();
    bool isRunning() const { return running_.load(); }

    void inputSample(shared_const_buffer pcm, long long timestampMs);
    void addReceiver(VRLAudioFlowNotify* receiver);
    void delReceiver(VRLAudioFlowNotify* receiver);

    unsigned droppedSamples() const;
    // "record" or "playground".
    const char* flowName() const;

private:
    void run();
    void joinThread() VRL_REQUIRES(controlMutex_);

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    const VRLAudioFlowType type_;
    mutable vrl::Mutex queueMutex_;
    std::deque<VRLAudioFlowSample> queue_ VRL_GUARDED_BY(queueMutex_);
    unsigned dropped_ VRL_GUARDED_BY(queueMutex_) = 0;
    vrl::Mutex receiverMutex_;
    std::vector<VRLAudioFlowNotify*> receivers_ VRL_GUARDED_BY(receiverMutex_);
    // Serialises start, stop-and-join and destruction around the thread object.
    vrl::Mutex controlMutex_;
    // Wakes an idle thread early when stop is requested.
    std::condition_variable_any idleWake_;
    VRLThread thread_ VRL_GUARDED_BY(controlMutex_);
};
