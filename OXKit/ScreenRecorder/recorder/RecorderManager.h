#pragma once
// Records the screen with mixed audio into a local file. Video comes from the
// capture on its thread and goes straight to the writer; microphone and
// playout buffers go into the mixer's rings, and the "LocalRecordAudio"
// thread hands the writer one 10 ms mixed chunk per 10 ms of microphone
// audio: the microphone is the recording's audio clock, gaps in it are
// padded with silence and late buffers dropped.

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "OXKit/ScreenRecorder/muxer/VRLMuxerAdapter.h"
#include "OXKit/ScreenRecorder/recorder/RecorderAudioMixer.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "OXKit/ScreenRecorder/recorder/ScreenAudioCapture.h"
#include "VRLKit/Audio/VRLAudioMixerDelegate.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class RecorderManager;

// The two flow observers: each forwards to its manager while it is set.
class RecorderAudioIn final : public VRLAudioFlowNotify {
public:
    explicit RecorderAudioIn(RecorderManager* owner) : owner_(owner) {}
    void onReceiveAudioSample(shared_const_buffer pcm, long long timestampMs) override;
    void detach() { owner_ = nullptr; }

private:
    std::atomic<RecorderManager*> owner_;
};

class RecorderAudioOut final : public VRLAudioFlowNotify {
public:
    explicit RecorderAudioOut(RecorderManager* owner) : owner_(owner) {}
    void onReceiveAudioSample(shared_const_buffer pcm, long long timestampMs) override;
    void detach() { owner_ = nullptr; }

private:
    std::atomic<RecorderManager*> owner_;
};

class RecorderManager : public RecorderManagerProtocol,
                        public VRLVideoCaptureDelegate,
                        public VRLAudioMixerDelegate,
                        public ScreenAudioCapturDelegate,
                        public std::enable_shared_from_this<RecorderManager> {
public:
    static constexpr int kBytesPerMs48k = 96;
    // A gap in the microphone flow above this is padded with silence.
    static constexpr int kPadAfterMs = 200;
    // A buffer stamped earlier than this before its expected time is dropped.
    static constexpr int kDropBeforeMs = 30;
    // Longer gaps (a stalled device, a clock step) resynchronise instead of
    // padding: the rings would not hold the silence anyway.
    static constexpr int kMaxPadMs = 5000;
    // A smaller gap is padded once every buffer for this long came at least
    // a chunk later than the audio before it accounts for: buffers the flow
    // dropped never come back, while a stalled device's late ones are soon
    // followed by buffers on time.
    static constexpr int kLastingGapMs = kPadAfterMs;
    static constexpr int kChunkMs = 10;
    // The key-frame spacing when the detector found nothing.
    static constexpr int kDefaultGop = 900;

    explicit RecorderManager(RecorderPorts ports);
    ~RecorderManager() override;

    void setPath(const std::string& path);
    bool GetVideoSize(bool desktop, const OXVideoSize& source, OXVideoSize& output);
    // The detector's entry for the source size (the last one when none
    // matches) lowers `frame_rate` and gives the key-frame spacing.
    static int chooseDetected(const std::vector<RecorderCaptureParameter>& passed, const OXVideoSize& source,
                              int& frame_rate);
    static int64_t minimumBitrate(const OXVideoSize& size);

    bool SelectWindow(int64_t window) override;
    bool SelectScreen(int64_t screen) override;
    void usePortsFromNextStart(RecorderPorts ports) override;
    void option(float scale, int64_t bitrate, int frame_rate, int preset, VideoCodecCategory codec) override;
    void start(const std::string& path, const std::string& window_title) override;
    void stop() override;
    bool isStarted() override { return started_; }
    void addDelegate(std::shared_ptr<RecorderManagerDelegate> delegate) override;
    void SwitchAudioSource(audioSource source) override;

    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext> context) override;
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int bytes) override;
    void onCapturedCallback(const char* pcm, int bytes, int64_t wall_ms) override;

    void onMicAudioData(const shared_const_buffer& pcm, long long timestamp_ms);
    void onSpkAudioData(const shared_const_buffer& pcm, long long timestamp_ms);

    // For tests of the timing rule: the expected time of the next microphone
    // buffer, and the mixer of the running recording.
    double needAudioTimeForTesting() const { return need_audio_time_; }
    std::shared_ptr<RecorderAudioMixer> mixerForTesting() const { return std::atomic_load(&mixer_); }

private:
    // What start has to tell the delegate once the lock is released.
    static constexpr int kNoOutcome = 0;
    // kStateStarted, kStateFailed or kNoOutcome (a recording already runs).
    int startLocked(const std::string& path, const std::string& window_title) VRL_REQUIRES(mutex_);
    // False when no recording runs; `finished` tells whether the file is whole.
    bool stopLocked(bool& finished) VRL_REQUIRES(mutex_);
    // The writer of recording `recording` can write nothing more (on the
    // thread that found it): the recording is ended on a thread of its own,
    // since the finding thread is one the end waits for.
    void onWriterFailed(uint64_t recording);
    // Ends recording `recording`, when it still runs, and tells the delegate.
    void endFailedRecording(uint64_t recording);
    std::shared_ptr<RecorderManagerDelegate> delegate();
    void initKitNativeAudioOutput();
    void releaseKitNativeAudioOutput();
    void initPluginAudioOutput();
    void releasePluginAudioOutput();
    // The part both routes share: the mixer, the call's flows and the
    // mixing thread.
    void startAudioOutput();
    void stopAudioOutput();
    void processAudio();
    // Silence for audio the flow lost, before the buffer that comes after it.
    void padMicGap(RecorderAudioMixer& mixer, int64_t gap_ms, int bytes_per_ms);

    vrl::Mutex mutex_;
    // What the recordings are made of. Replaced only by start, under
    // mutex_ and before anything of the recording exists, so that a
    // recording keeps the ports it started with.
    RecorderPorts ports_;
    std::optional<RecorderPorts> next_ports_ VRL_GUARDED_BY(mutex_);
    // The audio of the running recording (or the last one), as the flow
    // threads read it.
    std::shared_ptr<RecorderAudioPort> audio_;
    std::shared_ptr<RecorderCapturePort> capture_;
    std::shared_ptr<RecorderAudioMixer> mixer_;
    std::shared_ptr<VRLMuxerAdapter> muxer_;
    std::shared_ptr<RecorderManagerDelegate> delegate_ VRL_GUARDED_BY(delegate_mutex_);
    vrl::Mutex delegate_mutex_;
    std::string path_ VRL_GUARDED_BY(mutex_);
    // Counts the recordings started: a late failure report of one that has
    // ended must not end the next.
    uint64_t recording_ VRL_GUARDED_BY(mutex_) = 0;
    // Start is telling the delegate of its start: a failure found meanwhile
    // is told after it.
    bool reporting_start_ VRL_GUARDED_BY(mutex_) = false;
    std::condition_variable_any start_reported_;
    vrl::Mutex failure_mutex_;
    VRLThread failure_thread_ VRL_GUARDED_BY(failure_mutex_);
    std::list<shared_const_buffer> popped_chunks_;
    std::atomic<int64_t> audio_base_ms_{0};
    std::atomic<double> need_audio_time_{0};
    // Length of the last microphone buffer taken: a buffer on time comes
    // this long after the one before.
    std::atomic<int64_t> last_mic_ms_{0};
    // The smallest shortfall while every buffer came late, and how much
    // microphone audio came meanwhile (0: none late).
    std::atomic<int64_t> late_min_ms_{0};
    std::atomic<int64_t> late_for_ms_{0};
    std::atomic<int> chunk_bytes_{960};
    VRLThread audio_thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> audio_running_{false};
    std::atomic<int> audio_source_{kAudioSourceKitNative};
    float scale_ = 1.0f;
    int64_t bitrate_ = 307200;
    int frame_rate_ = 24;
    int preset_ = 0;
    VideoCodecCategory codec_ = VIDEO_CODEC_AUTO;
    std::shared_ptr<RecorderAudioIn> audio_in_;
    std::shared_ptr<RecorderAudioOut> audio_out_;
    // Made when system audio is first used, then kept.
    std::shared_ptr<ScreenAudioCapture> screen_audio_;
};
