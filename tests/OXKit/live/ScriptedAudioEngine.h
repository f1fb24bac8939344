#pragma once
// The call's audio engine as the live push sees it: the test plays the
// microphone and playout flows into whatever observes them.

#include <algorithm>
#include <atomic>
#include <vector>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace livetest {

class ScriptedAudioEngine : public RecorderAudioPort {
public:
    int getAudioSampleRate() override { return 48000; }
    bool getisSpeakerMuted() override { return speakerMuted.load(); }
    void addRecordObserver(VRLAudioFlowNotify* o) override { add(record_, o); }
    void addPlayingObserver(VRLAudioFlowNotify* o) override { add(playing_, o); }
    void delRecordObserver(VRLAudioFlowNotify* o) override { del(record_, o); }
    void delPlayingObserver(VRLAudioFlowNotify* o) override { del(playing_, o); }

    void mic(const shared_const_buffer& pcm, long long ts) { play(record_, pcm, ts); }
    void speaker(const shared_const_buffer& pcm, long long ts) { play(playing_, pcm, ts); }
    size_t observers() {
        vrl::LockGuard lock(mutex_);
        return record_.size() + playing_.size();
    }

    std::atomic<bool> speakerMuted{false};

private:
    void add(std::vector<VRLAudioFlowNotify*>& list, VRLAudioFlowNotify* o) VRL_NO_THREAD_SAFETY_ANALYSIS {
        vrl::LockGuard lock(mutex_);
        list.push_back(o);
    }
    void del(std::vector<VRLAudioFlowNotify*>& list, VRLAudioFlowNotify* o) VRL_NO_THREAD_SAFETY_ANALYSIS {
        vrl::LockGuard lock(mutex_);
        list.erase(std::remove(list.begin(), list.end(), o), list.end());
    }
    // Delivered under the lock, as the engine's dispatcher does, so that a
    // removed observer is never called afterwards.
    void play(std::vector<VRLAudioFlowNotify*>& list, const shared_const_buffer& pcm, long long ts) VRL_NO_THREAD_SAFETY_ANALYSIS {
        vrl::LockGuard lock(mutex_);
        for (auto* o : list) o->onReceiveAudioSample(pcm, ts);
    }

    vrl::Mutex mutex_;
    std::vector<VRLAudioFlowNotify*> record_ VRL_GUARDED_BY(mutex_);
    std::vector<VRLAudioFlowNotify*> playing_ VRL_GUARDED_BY(mutex_);
};

// `ms` of 48 kHz mono samples all of `value`.
inline shared_const_buffer constantPcm(int ms, int16_t value) {
    std::vector<int16_t> s(static_cast<size_t>(ms) * 48, value);
    return shared_const_buffer(s.data(), s.size() * sizeof(int16_t));
}

}  // namespace livetest
