#pragma once
// The echo-cancellation capture filter: runs the echo canceller and gain
// controller on each 10 ms chunk of the microphone signal against the
// loudspeaker signal that the playout side hands in with putReferenceAudio.
//
// The far-end reference waits in a ring of 800 ms with the time of its oldest
// byte; capture chunks carry their own time, and disagreements between the
// two clocks are repaired by moving the reference time or emptying the ring.
//
// Threads: filterAudio on the capture thread, putReferenceAudio on the
// playout side, the settings from the engine. The reference ring and its
// bookkeeping sit behind one lock; the canceller behind another, so a
// setting or a replaced canceller never meets a chunk in progress.

#include <atomic>
#include <cstdint>
#include <memory>

#include "VRLKit/Audio/Device/VRLRingBuffer.h"
#include "VRLKit/Audio/Device/webrtc_aec/webrtc_aec.h"
#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLKit/Audio/VRLPcmDump.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLAudioFilterAEC3 : public VRLAudioFilterProtocol {
public:
    // Reference ring: 160 chunks of 10 ms.
    static constexpr int kReferenceChunks = 160;

    explicit VRLAudioFilterAEC3(int sampleRate);
    ~VRLAudioFilterAEC3() override;

    int filterType() override { return kEchoCancellation; }
    void filterAudio(char* data, int bytes) override { filterAudio(data, bytes, false, 0, -1); }
    void filterAudio(char* data, int bytes, bool flag) override {
        filterAudio(data, bytes, flag, 0, -1);
    }
    // inputTs: wall-clock ms of the first sample (0 unknown); delayMs: the
    // device's delay estimate (-1 unknown).
    void filterAudio(char* data, int bytes, bool flag, long long inputTs, int delayMs);

    // Far-end PCM being played, with the wall-clock ms of its first sample
    // (0 unknown).
    void putReferenceAudio(const char* data, int bytes, long long ts);
    // Empties the reference (the canceller keeps its state).
    void softReset(bool quiet);

    void setFixGain(float gainDb);
    // Replaces the canceller by one with (on) or without adaptive digital gain.
    void enableAgc(bool on);
    void captureGainLevelChanged() { gainChanged_.store(true); }
    void setUsingCaptureOutput(bool used);

    // Raw PCM dumps of the far chunk, the near chunk and the output; the
    // engine opens them when its debug configuration asks for it.
    void setDumps(std::shared_ptr<VRLPcmDump> far, std::shared_ptr<VRLPcmDump> near,
                  std::shared_ptr<VRLPcmDump> output);

    // ---- observation, for tests and logs ----------------------------------
    bool active() const;
    int referenceBytesForTesting() const;
    long long referenceTimeForTesting() const;
    struct Counters {
        uint64_t timeAhead, timeBehind, largeLead, mediumLead;
    };
    static Counters counters();

private:
    struct StateDeleter {
        void operator()(webrtc_aec_state* st) const { webrtc_aec_state_destroy(st); }
    };
    using CancellerPtr = std::unique_ptr<webrtc_aec_state, StateDeleter>;

    // Takes one far-end chunk (silence when the ring runs dry).
    void takeFarChunk(char* far, int chunkBytes, bool first, long long& ref, int& left);
    void checkTiming(long long inputTs, long long ref, int left);
    int bytesToMs(int bytes) const;

    mutable vrl::Mutex cancellerLock_;
    CancellerPtr canceller_ VRL_GUARDED_BY(cancellerLock_);
    bool usingCaptureOutput_ VRL_GUARDED_BY(cancellerLock_) = true;
    std::shared_ptr<VRLPcmDump> farDump_ VRL_GUARDED_BY(cancellerLock_);
    std::shared_ptr<VRLPcmDump> nearDump_ VRL_GUARDED_BY(cancellerLock_);
    std::shared_ptr<VRLPcmDump> outputDump_ VRL_GUARDED_BY(cancellerLock_);
    bool refusalLogged_ VRL_GUARDED_BY(cancellerLock_) = false;

    // Recursive: a reference put that finds the clocks too far apart empties
    // the ring through softReset with the lock held.
    mutable vrl::RecursiveMutex lock_;
    VRLRingBuffer reference_ VRL_GUARDED_BY(lock_);
    int32_t fullCount_ VRL_GUARDED_BY(lock_) = 0;
    int64_t fullWindowStart_ VRL_GUARDED_BY(lock_) = 0;
    int64_t refTs_ VRL_GUARDED_BY(lock_) = 0;

    std::atomic<bool> gainChanged_{false};
};
