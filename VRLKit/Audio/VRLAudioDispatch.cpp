/*
 * Decouples PCM producers from observers with one worker thread. inputSample appends under the
 * queue mutex; run swaps the whole queue into a local batch and delivers it under the receiver
 * mutex, so a slow observer does not keep the queue locked. stop only raises a flag and wakes the
 * worker, while start and the destructor join the old thread under the control mutex.
 */
#include "VRLKit/Audio/VRLAudioDispatch.h"

#include <algorithm>
#include <chrono>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

VRLAudioDispatch::VRLAudioDispatch(VRLAudioFlowType type) : type_(type) {}

VRLAudioDispatch::~VRLAudioDispatch() {
    stop();
    vrl::LockGuard control(controlMutex_);
    joinThread();
}

const char* VRLAudioDispatch::flowName() const { return type_ == VRLAudioFlowTypeRecord ? "record" : "playground"; }

void VRLAudioDispatch::joinThread() {
    if (thread_.joinable()) thread_.join();
}

void VRLAudioDispatch::start() {
    vrl::LockGuard control(controlMutex_);
    // A worker that was told to stop but has not ended counts as not running, so start goes on to
    // join it and launch a new one.
    if (thread_.joinable() && running_.load() && !stop_.load()) return;
    {
        vrl::LockGuard lk(queueMutex_);
        stop_.store(true);
    }
    idleWake_.notify_all();
    joinThread();
    VRL_LOGI("audio %s flow start", flowName());
    // Set only after the join, because the old worker's last act is to store false here and would
    // overwrite the new state.
    running_.store(true);
    stop_.store(false);
    vrl::LockGuard lk(queueMutex_);
    queue_.clear();
    dropped_ = 0;
    thread_ = VRLThread("AudioDispatch", [this] { run(); });
}

void VRLAudioDispatch::stop() {
    VRL_LOGI("audio %s flow stop", flowName());
    {
        // Under the queue mutex so an idle thread cannot miss the wake-up.
        vrl::LockGuard lk(queueMutex_);
        stop_.store(true);
    }
    idleWake_.notify_all();
}

void VRLAudioDispatch::inputSample(shared_const_buffer pcm, long long timestampMs) {
    vrl::LockGuard lk(queueMutex_);
    queue_.push_back(VRLAudioFlowSample{std::move(pcm), timestampMs});
    // With 5 samples queued, a sixth is appended and the first removed, so the size returns to 5.
    if (queue_.size() > static_cast<size_t>(kQueueLimit)) {
        queue_.pop_front();
        ++dropped_;
    }
}

unsigned VRLAudioDispatch::droppedSamples() const {
    vrl::LockGuard lk(queueMutex_);
    return dropped_;
}

void VRLAudioDispatch::addReceiver(VRLAudioFlowNotify* receiver) {
    if (!receiver) return;
    VRL_LOGI("%p", static_cast<void*>(receiver));
    vrl::LockGuard lk(receiverMutex_);
    if (std::find(receivers_.begin(), receivers_.end(), receiver) == receivers_.end()) receivers_.push_back(receiver);
}

void VRLAudioDispatch::delReceiver(VRLAudioFlowNotify* receiver) {
    VRL_LOGI("%p", static_cast<void*>(receiver));
    vrl::LockGuard lk(receiverMutex_);
    auto it = std::find(receivers_.begin(), receivers_.end(), receiver);
    if (it != receivers_.end()) receivers_.erase(it);
}

void VRLAudioDispatch::run() {
    VRL_LOGI("audio %s flow thread in", flowName());
    std::deque<VRLAudioFlowSample> batch;
    while (!stop_.load()) {
        {
            vrl::LockGuard lk(queueMutex_);
            batch.swap(queue_);
        }
        const int64_t began = vrl::KitClock::steadyMs();
        for (const auto& sample : batch) {
            // Locked per sample, so addReceiver and delReceiver can get in between two samples of
            // a batch.
            vrl::LockGuard lk(receiverMutex_);
            for (VRLAudioFlowNotify* r : receivers_) r->onReceiveAudioSample(sample.pcm, sample.timestampMs);
        }
        const long long took = vrl::KitClock::steadyMs() - began;
        if (took > kSlowDeliveryMs) {
            VRL_LOGW("audio %zu samples dispatch %lldms, drop %u", batch.size(), took, droppedSamples());
        }
        batch.clear();
        vrl::UniqueLock lk(queueMutex_);
        if (queue_.empty() && !stop_.load()) {
            // The predicate tests only stop, so a new sample does not end the wait and may sit for
            // up to about 20 ms.
            idleWake_.wait_for(lk, std::chrono::milliseconds(kIdleSleepMs), [this] { return stop_.load(); });
        }
    }
    running_.store(false);
    VRL_LOGI("audio %s flow thread out", flowName());
}
