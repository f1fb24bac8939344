#pragma once
// The call's audio as a live push source: the microphone and the playout of
// the kit's audio engine, mixed 10 ms at a time by the recorder's mixer and
// handed on as 48 kHz mono signed 16-bit chunks (the engine's rate). The
// microphone sets the pace: a gap in it is filled with silence (at most
// kMaxSilenceMs at a time, a longer one restarts the expected time), a
// buffer that comes too early is dropped.
//
// With the system's output mixed in (push audio type 4) the system audio is
// the first input and the call's playout is added only while the engine's
// speaker is muted (it is otherwise in the system's output already).
//
// Threads: start() and stop() from the owner's threads; the engine's flow
// threads, the system-audio thread and the mixing thread
// "processKitNativeAudio" write one input each.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "OXKit/LiveBroadcast/LivePushThread.h"
#include "OXKit/ScreenRecorder/recorder/RecorderAudioMixer.h"
#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"
#include "VRLSdwan/Utils/VRLThread.h"

class LiveCallAudio {
public:
    using Sink = std::function<void(LivePcmChunk)>;
    static constexpr int kChunkMs = 10;
    static constexpr int64_t kGapPadMs = 201;
    static constexpr int64_t kLateDropMs = -31;
    static constexpr int64_t kMaxSilenceMs = 2000;

    LiveCallAudio(std::shared_ptr<RecorderAudioPort> engine, Sink sink);
    ~LiveCallAudio();
    LiveCallAudio(const LiveCallAudio&) = delete;
    LiveCallAudio& operator=(const LiveCallAudio&) = delete;

    // Observes the engine's flows and starts mixing; false without an engine.
    bool start(bool withSystemAudio);
    // Leaves the flows and joins the mixing thread; the expected time goes.
    void stop();
    bool running() const { return running_.load(); }

    // The engine's microphone and playout flows.
    void onMicAudioData(const shared_const_buffer& pcm, int64_t ts);
    void onSpkAudioData(const shared_const_buffer& pcm);
    // The system's output, for the mix with the system audio.
    void onSystemAudio(const char* pcm, int bytes);

private:
    class Flow;
    class Popped;
    void process();
    std::shared_ptr<RecorderAudioMixer> mixer() const { return std::atomic_load(&mixer_); }

    const std::shared_ptr<RecorderAudioPort> engine_;
    const Sink sink_;
    std::shared_ptr<Flow> mic_;
    std::shared_ptr<Flow> speaker_;
    std::shared_ptr<Popped> popped_;
    std::shared_ptr<RecorderAudioMixer> mixer_;
    std::atomic<bool> running_{false};
    std::atomic<bool> withSystemAudio_{false};
    std::atomic<int> bytesPerMs_{96};
    std::atomic<double> needAudioTime_{0};
    VRLThread thread_;
};
