#pragma once
// The push thread of a live push and its two workers. It connects the stream
// writer, drains the writer's packet queue onto the network, raises and
// clears the high-delay alarm, measures each minute of the stream, and
// reconnects without limit after a failed write. The video worker moves
// encoded frames into the writer, the audio worker cuts PCM into encoder
// frames for it.
//
// Encoded frames and PCM wait in bounded queues until a connection takes
// them: during a long outage the oldest go, with a log line, and the audio
// clock skips what was dropped so audio stays in step with the picture.
//
// A PCM source that falls silent while the push runs (the application
// stops writing) leaves silence in the audio track rather than a hole, so
// that the track keeps pace with the picture.
//
// Connection attempts follow one schedule, first connection or not: six at
// 1000 / frame rate ms, then one a second. A first connection that keeps
// failing tells the application and the service at its first failure and
// then at most once per kFailureReportIntervalMs, not at every attempt.
//
// Threads: start() and stop() from the owner's threads (never from the push
// thread); pushFrame/pushPcm from any producer; the events are called on
// the push thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/LiveBroadcast/MuxerImpl.h"
#include "OXKit/LiveBroadcast/concurrent_queue.h"
#include "OXKit/LiveBroadcast/live_audio_fifo.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/shared_buffer.h"

// One minute of the stream, as the service's statistics report wants it.
struct LivePushWindow {
    int64_t startServerMs = 0;
    int64_t endServerMs = 0;
    int audioKbps = 0;
    int videoKbps = 0;
    int audioDelayMs = 0;
    int videoDelayMs = 0;
    int audioFps = 0;
    int videoFps = 0;
    int64_t trafficMiB = 0;
};

// What the push thread tells its owner (the live push manager).
class LivePushEvents {
public:
    // 0 connected; 624 a connection attempt failed; 888 the server went
    // silent or closed the connection.
    virtual void OnPushState(int code) = 0;
    // "LIVE_PUSH_START", "LIVE_PUSH_BREAK", "LIVE_PUSH_HIGHDELAY",
    // "LIVE_PUSH_HIGHDELAYRECOVER", "LIVE_PUSH_STOP".
    virtual void ReportPushException(const std::string& event, int code, const std::string& message) = 0;
    // "INLIVE", "SUSPEND".
    virtual void UpdateLiveStatus(const std::string& status) = 0;
    // Ask the service for the push address again (the reply replaces the
    // writer's address); must not wait for the reply.
    virtual void RequestPushUrl() = 0;
    virtual void ReportPushData(const LivePushWindow& window) = 0;
    virtual ~LivePushEvents() = default;
};

struct LiveVideoFrame {
    shared_const_buffer data;
    int64_t pts = 0;
    bool key = false;
};

struct LivePcmChunk {
    std::vector<uint8_t> pcm;
    int64_t ms = 0;
};

class LivePushThread {
public:
    static constexpr int kConnectFailed = 624;
    static constexpr int kConnectionLost = 888;
    static constexpr int kFastAttempts = 6;
    static constexpr int kSlowAttemptMs = 1000;
    static constexpr int kUrlRequestEvery = 100;
    static constexpr int64_t kFailureReportIntervalMs = 10000;
    static constexpr size_t kHighDelayPackets = 400;
    static constexpr size_t kHighDelayRecoverPackets = 99;
    static constexpr int64_t kWindowMs = 60000;
    // About ten seconds of frames at the highest frame rate, and of 10 ms
    // PCM chunks.
    static constexpr size_t kMaxQueuedFrames = 600;
    static constexpr size_t kMaxQueuedPcm = 1000;

    LivePushThread(MuxerImpl& writer, LivePushEvents& events);
    ~LivePushThread();
    LivePushThread(const LivePushThread&) = delete;
    LivePushThread& operator=(const LivePushThread&) = delete;

    // Starts the push thread (once per push); `localFile` ignores write
    // failures as a file cannot reconnect.
    void start(bool localFile);
    bool running() const { return thread_.joinable(); }
    // Ends the push: wakes and joins every thread (a blocked connect or write
    // is cut short), then drops what is queued and closes the writer.
    void stop();

    // Producers. Frames before the writer holds parameter sets are dropped
    // by the caller (see LiveMuexer); PCM is 48 kHz mono signed 16-bit.
    void pushFrame(LiveVideoFrame frame);
    void pushPcm(LivePcmChunk chunk);
    size_t queuedFramesForTesting() const { return frames_.size(); }
    size_t queuedPcmForTesting() const { return pcm_.size(); }

    // Told each worker's thread name on the push thread just before that
    // worker starts, so a test can see the order of the starts. Set before
    // start().
    void setWorkerStartObserverForTesting(std::function<void(const std::string&)> observer) {
        workerStartObserver_ = std::move(observer);
    }

private:
    void run();
    bool connect(int attempt, bool first);
    void sendLoop();
    void measure(const AVPacket* packet, int64_t nowMs);
    // The video then the audio worker on the first connection; after a
    // reconnection the audio one first.
    void startWorkers(bool reconnected);
    VRLThread startWorker(const std::string& name, std::function<void()> body);
    void stopWorkers();
    void videoWorkProc();
    void audioWorkProc();
    // The presentation time of the next sample after `pendingSamples` more.
    int64_t audioClockMs(int64_t pendingSamples) const;
    // Silence up to the wall clock once the audio source has been silent for
    // a while; empty when none is due.
    std::vector<uint8_t> silenceForStall();
    // Sleeps `ms` unless the push is stopped first; false when stopped.
    bool pause(int ms);
    int attemptDelayMs(int attempt) const;
    bool pushing() const { return pushing_.load(); }

    MuxerImpl& writer_;
    LivePushEvents& events_;
    std::function<void(const std::string&)> workerStartObserver_;
    std::atomic<bool> pushing_{false};
    bool localFile_ = false;
    VRLThread thread_;
    VRLThread video_;
    VRLThread audio_;
    vrl::Mutex pauseMutex_;
    std::condition_variable_any pauseCond_;
    // Set by stop(): ends every pause between connection attempts at once.
    bool stopping_ VRL_GUARDED_BY(pauseMutex_) = false;

    concurrent_queue<LiveVideoFrame> frames_{kMaxQueuedFrames};
    concurrent_queue<LivePcmChunk> pcm_{kMaxQueuedPcm};
    live_audio_fifo fifo_;
    std::atomic<int64_t> firstAudioMs_{0};
    // PCM dropped from the queue's head, in 48 kHz samples.
    std::atomic<int64_t> droppedSamples_{0};
    int64_t sampleCounter_ = 0;
    // The audio worker is filling a silent source's gap (logged once).
    bool audioStalled_ = false;

    // Statistics of the current window (push thread only).
    int64_t windowStartSteadyMs_ = -1;
    int64_t windowStartServerMs_ = 0;
    int64_t lastAudioMs_ = 0;
    int64_t lastVideoMs_ = 0;
    // Both streams have sent a packet in this push: their gap means something.
    bool audioSeen_ = false;
    bool videoSeen_ = false;
    int audioCount_ = 0;
    int videoCount_ = 0;
    int64_t audioBytes_ = 0;
    int64_t videoBytes_ = 0;
    bool highDelay_ = false;
    int64_t lastFailureReportMs_ = 0;
};
