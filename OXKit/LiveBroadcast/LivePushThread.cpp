/*
 * Moves encoded video and raw PCM from producer threads into the stream writer, and the writer's
 * packets out to the network or a file. Two workers empty the producers' queues into the writer,
 * while the push thread pops, measures and writes the resulting packets. Workers last for one
 * connection; the queues, the FIFO and the audio clock carry over reconnections and are reset in
 * stop(). The sending and worker loops need both the writer's started flag and pushing_, so ending
 * one means lowering a flag first, then waking the thread that waits.
 */
#include "OXKit/LiveBroadcast/LivePushThread.h"

#include <cerrno>
#include <chrono>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr int kSampleRate = 48000;
constexpr int kBytesPerSample = 2;
constexpr int kAudioStreamIndex = 0;
constexpr int kMsPerSecond = 1000;
constexpr int kWindowSeconds = 60;
// Bytes per kbit/s over a 60 s window.
constexpr int64_t kBytesPerKbpsWindow = 7500;
constexpr int64_t kBytesPerMiB = 1048576;
// Reported in place of a delay below 1 ms, which arises when a packet's time is at or ahead of the
// wall clock.
constexpr int kMinDelayMs = 10;
constexpr int kErrorTextBytes = 64;
// The timed-out code of the platform the protocol was first written for.
constexpr int kForeignTimedOut = -138;
// One log line per this many frames or PCM chunks dropped from a full queue.
constexpr int64_t kDropLogEvery = 500;
constexpr size_t kFrameQueueWarn = 20;
constexpr uint32_t kSampledLogOneIn = 50;
// Audio and video this far apart in the stream are worth a (sampled) warning.
constexpr int64_t kAvGapWarnMs = 1001;
// An audio source that falls silent for this long (the application stopped
// writing, a source that stalled) has its gap filled with silence: the audio
// track of a live stream must keep up with the picture, or players that wait
// for both tracks (and any that play by the audio clock) stand still.
constexpr int64_t kAudioStallMs = 500;
// At most this much silence is encoded at once; a longer gap moves the
// audio clock forward instead.
constexpr int64_t kMaxSilenceFillMs = 2000;

// Decides whether a failed write is also told to the application as kConnectionLost; other codes
// only go into the exception report. Either way sendLoop reconnects.
bool lostConnection(int code) {
    return code == kForeignTimedOut || code == AVERROR(ETIMEDOUT) || code == AVERROR_EOF || code == AVERROR_EXIT;
}

std::string errorText(int code) {
    char text[kErrorTextBytes] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// Both references are kept, not owned. They must outlive this object, because the destructor runs
// stop(), which still uses the writer.
LivePushThread::LivePushThread(MuxerImpl& writer, LivePushEvents& events) : writer_(writer), events_(events) {}

LivePushThread::~LivePushThread() { stop(); }

// Does nothing while an earlier push thread has not been joined, so a repeated call cannot reset
// the counters under a running push.
void LivePushThread::start(bool localFile) {
    if (thread_.joinable()) return;
    localFile_ = localFile;
    {
        vrl::LockGuard lock(pauseMutex_);
        stopping_ = false;
    }
    // Must be set before the thread is created: run() tests it first and would otherwise end
    // without a connection attempt.
    pushing_.store(true);
    writer_.ClearAbort();
    // The statistics window and the alarm belong to one push: a push that
    // stopped mid-minute or while its queue was long leaves nothing to the next.
    audioSeen_ = videoSeen_ = false;
    // A negative start makes sendLoop open the window on its first turn, so time spent connecting
    // is not counted.
    windowStartSteadyMs_ = -1;
    windowStartServerMs_ = 0;
    lastAudioMs_ = lastVideoMs_ = 0;
    audioCount_ = videoCount_ = 0;
    audioBytes_ = videoBytes_ = 0;
    highDelay_ = false;
    lastFailureReportMs_ = 0;
    thread_ = VRLThread("RunAVPushThread", [this] { run(); });
}

// Flags go down first, then the waits are broken, then the threads are joined; only after that is
// shared state cleared. The cleanup also runs when no thread was started.
void LivePushThread::stop() {
    pushing_.store(false);
    writer_.SetStarted(false);
    writer_.Abort();
    {
        // Setting the flag under the mutex closes the gap between pause() testing it and going to
        // sleep, in which a notification would be missed.
        vrl::LockGuard lock(pauseMutex_);
        stopping_ = true;
    }
    pauseCond_.notify_all();
    if (thread_.joinable()) {
        writer_.WakeConsumer();
        thread_.join();
    }
    stopWorkers();
    // From here on no thread of this object runs, so the FIFO and the plain counters, which have
    // no lock, can be reset.
    writer_.clearFrame();
    frames_.clear();
    pcm_.clear();
    fifo_.uinit_ffmpeg_audio_fifo();
    // Zero means "not set" to pushPcm(), so the first chunk of the next push starts a new audio
    // clock.
    firstAudioMs_.store(0);
    droppedSamples_.store(0);
    sampleCounter_ = 0;
    audioStalled_ = false;
    writer_.Stop();
    writer_.SetStarted(false);
}

void LivePushThread::pushFrame(LiveVideoFrame frame) {
    LiveVideoFrame dropped;
    if (frames_.push(std::move(frame), &dropped)) {
        static std::atomic<int64_t> drops{0};
        // fetch_add returns the count before the addition, so the 1st, 501st and 1001st drops are
        // logged. The counter is static: it is shared by all instances and runs on across pushes.
        if (drops.fetch_add(1) % kDropLogEvery == 0) {
            VRL_LOGW("live frame queue full (%zu): oldest frames dropped", frames_.capacity());
        }
    } else if (frames_.size() > kFrameQueueWarn && vrl::Random::chance(1, kSampledLogOneIn)) {
        VRL_LOGW("frame_que size %d\n", static_cast<int>(frames_.size()));
    }
}

// The first chunk's stamp becomes the base of the audio clock, and is stored before the chunk is
// queued so the worker finds it set. Stamps of later chunks do not move the clock. If a full queue
// drops 960 bytes, 480 samples are added to the skip, which is 10 ms.
void LivePushThread::pushPcm(LivePcmChunk chunk) {
    int64_t unset = 0;
    firstAudioMs_.compare_exchange_strong(unset, chunk.ms);
    LivePcmChunk dropped;
    if (pcm_.push(std::move(chunk), &dropped)) {
        // The audio clock skips the dropped samples, so what follows keeps
        // its place against the picture.
        droppedSamples_.fetch_add(static_cast<int64_t>(dropped.pcm.size()) / kBytesPerSample);
        static std::atomic<int64_t> drops{0};
        if (drops.fetch_add(1) % kDropLogEvery == 0) {
            VRL_LOGW("live pcm queue full (%zu): oldest audio dropped", pcm_.capacity());
        }
    }
}

// The predicate covers a stop() that came before the wait began: the call then returns false
// without sleeping.
bool LivePushThread::pause(int ms) {
    vrl::UniqueLock lock(pauseMutex_);
    pauseCond_.wait_for(lock, std::chrono::milliseconds(ms), [this]() VRL_REQUIRES(pauseMutex_) { return stopping_; });
    return !stopping_ && pushing_.load();
}

bool LivePushThread::connect(int attempt, bool first) {
    VRL_LOGI("connect push url address %s\n", LivePushUrl::redact(writer_.GetUrl()).c_str());
    if (writer_.Start()) {
        events_.OnPushState(0);
        if (first) {
            VRL_LOGI("connect server success, start now\n");
        } else {
            VRL_LOGI("connect server success, start now,reqcount %d", attempt + 1);
        }
        events_.ReportPushException("LIVE_PUSH_START", 0, "");
        return true;
    }
    VRL_LOGE("start ffpemg push failed\n");
    if (first) {
        const int64_t now = vrl::KitClock::steadyMs();
        // On a first connection, attempt 0 is reported, then one failure per 10 s. A clock reading
        // below the last report also lets a report through, so the limit cannot block for long.
        if (attempt == 0 || now - lastFailureReportMs_ >= kFailureReportIntervalMs || now < lastFailureReportMs_) {
            lastFailureReportMs_ = now;
            events_.OnPushState(kConnectFailed);
            events_.ReportPushException("LIVE_PUSH_BREAK", kConnectFailed, "starterror");
        }
    } else if (attempt >= kFastAttempts - 1) {
        events_.OnPushState(kConnectFailed);
    }
    return false;
}

// At 24 frames a second, attempts 0 to 5 give 1000 / 24 = 41 ms and attempt 6 gives 1000 ms. A
// frame rate of 0 takes the slow delay, which also avoids dividing by zero.
int LivePushThread::attemptDelayMs(int attempt) const {
    const int fps = writer_.GetVideoFormat().frame_rate;
    return attempt < kFastAttempts && fps > 0 ? kMsPerSecond / fps : kSlowAttemptMs;
}

void LivePushThread::run() {
    for (int attempt = 0; pushing() && !writer_.IsStarted(); ++attempt) {
        if (connect(attempt, true)) break;
        // The result can be ignored because the loop condition reads pushing() again.
        pause(attemptDelayMs(attempt));
    }
    events_.UpdateLiveStatus("INLIVE");
    if (writer_.IsStarted() && pushing()) {
        startWorkers(false);
        sendLoop();
    }
    VRL_LOGW("Stop AV thread");
    // sendLoop can return with the workers still up, for example after stop() lowered the flags;
    // they are joined here before this thread ends.
    stopWorkers();
    events_.UpdateLiveStatus("SUSPEND");
    events_.ReportPushException("LIVE_PUSH_STOP", 0, "");
    VRL_LOGI("RunAVPushThread Stop success");
}

void LivePushThread::sendLoop() {
    while (writer_.IsStarted() && pushing()) {
        if (windowStartSteadyMs_ < 0) {
            windowStartSteadyMs_ = vrl::KitClock::steadyMs();
            windowStartServerMs_ = vrl::KitClock::serverMs();
        }
        AVPacket* packet = writer_.PopPacket();
        // No packet is not an error: going round again tests both flags, which is how a woken
        // thread notices a stop.
        if (packet == nullptr) continue;
        // Measuring comes before the write, so a packet counts in the statistics even if its write
        // fails.
        measure(packet, vrl::KitClock::steadyMs());
        const size_t waiting = writer_.QueuedPackets();
        // Two thresholds keep the alarm from flickering: it rises at 401 waiting packets and
        // clears at 99. At 250 it stays as it was.
        if (!highDelay_ && waiting > kHighDelayPackets) {
            highDelay_ = true;
            events_.ReportPushException("LIVE_PUSH_HIGHDELAY", 0, "");
        } else if (highDelay_ && waiting <= kHighDelayRecoverPackets) {
            highDelay_ = false;
            events_.ReportPushException("LIVE_PUSH_HIGHDELAYRECOVER", 0, "");
        }
        const int ret = writer_.WritePopped(packet);
        if (ret == 0 || localFile_) continue;
        const std::string text = errorText(ret);
        VRL_LOGE("av_interleaved_write_frame false ,errorcode : %d,errordes :%s", ret, text.c_str());
        // A write that fails because stop() cut it short is not reported as a break.
        if (!pushing()) break;
        if (lostConnection(ret)) events_.OnPushState(kConnectionLost);
        events_.ReportPushException("LIVE_PUSH_BREAK", ret, text);
        // The order matters: the lowered flag lets the workers leave their loops, joining them
        // ends their calls into the writer, and only then is the writer closed.
        writer_.SetStarted(false);
        stopWorkers();
        writer_.Stop();
        for (int attempt = 0; pushing() && !writer_.IsStarted(); ++attempt) {
            // Asked at attempts 0, 100, 200 and so on, before the pause, so a reply that arrives
            // in the meantime is used by a following attempt.
            if (attempt % kUrlRequestEvery == 0) events_.RequestPushUrl();
            if (!pause(attemptDelayMs(attempt))) break;
            if (connect(attempt, false)) startWorkers(true);
        }
    }
}

void LivePushThread::measure(const AVPacket* packet, int64_t nowMs) {
    const int64_t ms = writer_.PacketTimeMs(packet);
    const bool audio = packet->stream_index == kAudioStreamIndex;
    if (audio) {
        lastAudioMs_ = ms;
        audioSeen_ = true;
        ++audioCount_;
    } else {
        // Keeps video time from running backwards: after 2000, a packet at 1960 gives 2001, while
        // a second one at 2000 leaves 2000.
        lastVideoMs_ = ms > lastVideoMs_ ? ms : lastVideoMs_ + (ms < lastVideoMs_ ? 1 : 0);
        videoSeen_ = true;
        ++videoCount_;
    }
    const int64_t gap = lastAudioMs_ - lastVideoMs_;
    if (audioSeen_ && videoSeen_ && (gap >= kAvGapWarnMs || -gap >= kAvGapWarnMs) &&
        vrl::Random::chance(1, kSampledLogOneIn)) {
        VRL_LOGW("streamid :%d,currenttime %lld,lastaduio %lld,lastvideo% lld,dur %lld\n", packet->stream_index,
                 static_cast<long long>(vrl::KitClock::wallMs()), static_cast<long long>(lastAudioMs_),
                 static_cast<long long>(lastVideoMs_), static_cast<long long>(gap));
    }
    // One clock measures the window; the report carries server time.
    if (nowMs - windowStartSteadyMs_ < kWindowMs && nowMs >= windowStartSteadyMs_) {
        (audio ? audioBytes_ : videoBytes_) += packet->size;
        return;
    }
    const int64_t wallNow = vrl::KitClock::wallMs();
    LivePushWindow window;
    window.startServerMs = windowStartServerMs_;
    window.endServerMs = vrl::KitClock::serverMs();
    // 11,250,000 bytes in the window give 11,250,000 / 7500 = 1500 kbit/s.
    window.audioKbps = static_cast<int>(audioBytes_ / kBytesPerKbpsWindow);
    window.videoKbps = static_cast<int>(videoBytes_ / kBytesPerKbpsWindow);
    const int64_t audioDelay = wallNow - lastAudioMs_;
    const int64_t videoDelay = wallNow - lastVideoMs_;
    window.audioDelayMs = static_cast<int>(audioDelay < 1 ? kMinDelayMs : audioDelay);
    window.videoDelayMs = static_cast<int>(videoDelay < 1 ? kMinDelayMs : videoDelay);
    // Whole division rounds down: 1440 packets give 24 a second, 1439 give 23.
    window.audioFps = audioCount_ / kWindowSeconds;
    window.videoFps = videoCount_ / kWindowSeconds;
    window.trafficMiB = (audioBytes_ + videoBytes_) / kBytesPerMiB;
    events_.ReportPushData(window);
    audioCount_ = videoCount_ = 0;
    audioBytes_ = videoBytes_ = 0;
    windowStartSteadyMs_ = nowMs;
    // The next window begins where this one ended, so successive reports leave no gap in server
    // time.
    windowStartServerMs_ = window.endServerMs;
}

void LivePushThread::startWorkers(bool reconnected) {
    if (reconnected) {
        audio_ = startWorker("liveAudioWorkProc", [this] { audioWorkProc(); });
        video_ = startWorker("liveVideoWorkProc", [this] { videoWorkProc(); });
        return;
    }
    video_ = startWorker("liveVideoWorkProc", [this] { videoWorkProc(); });
    audio_ = startWorker("liveAudioWorkProc", [this] { audioWorkProc(); });
}

VRLThread LivePushThread::startWorker(const std::string& name, std::function<void()> body) {
    if (workerStartObserver_) workerStartObserver_(name);
    return VRLThread(name, std::move(body));
}

// Call this only after the started flag or pushing_ is down. The empty item merely wakes a waiting
// worker, which then tests the flags; with both still set it would wait again and the join would
// hang. An empty item left behind in the queue is skipped by the next worker.
void LivePushThread::stopWorkers() {
    if (audio_.joinable()) {
        pcm_.push(LivePcmChunk{});
        audio_.join();
    }
    if (video_.joinable()) {
        frames_.push(LiveVideoFrame{});
        video_.join();
    }
}

void LivePushThread::videoWorkProc() {
    VRL_LOGI("start .....");
    while (writer_.IsStarted() && pushing()) {
        LiveVideoFrame frame;
        // This wait has no time limit, so without the empty frame from stopWorkers() an idle
        // worker would never end.
        frames_.wait_and_pop(frame);
        if (frame.data.size() == 0) {
            VRL_LOGW("videoframe data empty");
            continue;
        }
        writer_.WriteVideo(reinterpret_cast<const uint8_t*>(frame.data.data()), static_cast<int>(frame.data.size()), frame.pts, frame.key ? 1 : 0);
    }
    VRL_LOGI("end..");
}

void LivePushThread::audioWorkProc() {
    VRL_LOGI("start .....");
    // Set up only when empty: after a reconnection the FIFO may still hold part of a frame, which
    // is joined to the next PCM.
    if (fifo_.size() == 0 && !fifo_.init_ffmpeg_audio_fifo(1, 1, 1)) return;
    const int frameSamples = writer_.GetAudioFormat().frame_samples;
    std::vector<uint8_t> frame(static_cast<size_t>(frameSamples > 0 ? frameSamples : 0) * kBytesPerSample);
    while (writer_.IsStarted() && pushing()) {
        LivePcmChunk chunk;
        // A timeout means the source is quiet. Any silence due then takes the same path as real
        // PCM, so it is cut into frames and counted by the clock.
        if (!pcm_.wait_and_pop_for(chunk, std::chrono::milliseconds(kAudioStallMs))) {
            chunk.pcm = silenceForStall();
            if (chunk.pcm.empty()) continue;
        } else if (!chunk.pcm.empty()) {
            audioStalled_ = false;
        } else {
            VRL_LOGW("pcmData empty....");
            continue;
        }
        const int samples = static_cast<int>(chunk.pcm.size()) / kBytesPerSample;
        // The FIFO refuses an empty write, and a refusal ends this worker.
        if (samples == 0) continue;
        char* in[] = {reinterpret_cast<char*>(chunk.pcm.data())};
        if (!fifo_.ffmpeg_audio_fifo_write(in, samples)) {
            VRL_LOGE("ffmpeg_audio_fifo_write error \n");
            return;
        }
        char* out[] = {reinterpret_cast<char*>(frame.data())};
        // With 1024-sample frames and 480-sample chunks, the third chunk brings 1440 samples: one
        // frame leaves and 416 wait.
        while (frameSamples > 0 && fifo_.size() >= frameSamples && fifo_.ffmpeg_audio_fifo_read(out, frameSamples)) {
            // The frame is stamped with the time of its first sample, so this must come before
            // sampleCounter_ advances.
            const int64_t pts = audioClockMs(0);
            if (!writer_.WriteRawAudio(frame.data(), static_cast<int>(frame.size()), pts)) {
                VRL_LOGE("send audio buffer fail");
            }
            // Advances even when the writer refused the frame, so later audio keeps its place in
            // time.
            sampleCounter_ += frameSamples;
        }
    }
    VRL_LOGI("end .....");
}

// Computed from the running total, so rounding does not build up. With 48,000 samples encoded and
// 4,800 dropped, the clock stands 1100 ms after the first chunk's stamp.
int64_t LivePushThread::audioClockMs(int64_t pendingSamples) const {
    return firstAudioMs_.load() + av_rescale_q(sampleCounter_ + droppedSamples_.load() + pendingSamples,
                                               AVRational{1, kSampleRate}, AVRational{1, kMsPerSecond});
}

std::vector<uint8_t> LivePushThread::silenceForStall() {
    // Before the first real PCM there is no clock to measure a gap against.
    if (firstAudioMs_.load() <= 0) return {};
    // Samples still in the FIFO count as already delivered; leaving them out would overstate the
    // gap.
    const int64_t behind = vrl::KitClock::wallMs() - audioClockMs(fifo_.size());
    if (behind <= kAudioStallMs) return {};
    // For a gap of 5000 ms, 2000 ms are filled (96,000 samples, 192,000 bytes) and the clock jumps
    // over the other 3000 ms (144,000 samples).
    const int64_t fill = std::min(behind, kMaxSilenceFillMs);
    // The rest of a longer gap is skipped: the clock jumps as for dropped audio.
    droppedSamples_.fetch_add((behind - fill) * kSampleRate / kMsPerSecond);
    // Logs once per silent spell; audioWorkProc clears the flag when real PCM arrives.
    if (!audioStalled_) {
        VRL_LOGW("live audio source silent: %lld ms of silence fill the gap, %lld ms skipped",
                 static_cast<long long>(fill), static_cast<long long>(behind - fill));
    }
    audioStalled_ = true;
    return std::vector<uint8_t>(static_cast<size_t>(fill * kSampleRate / kMsPerSecond) * kBytesPerSample, 0);
}
