#pragma once
// Turns captured microphone PCM into encoded frames: validates the capture
// time stamps the echo canceller relies on, cuts device buffers into encoder
// frames, runs the capture filters, tracks voice activity and the speaking
// level, gates silence and encodes. Everything but the filter list belongs
// to the device's capture thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "VRLKit/Audio/Device/VRLRingBuffer.h"
#include "VRLKit/Audio/OXAudioCodecMetrix.h"
#include "VRLKit/Audio/OXAutoAnalogLevelChecker.h"
#include "VRLKit/Audio/VRLAudioDispatch.h"
#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLKit/Audio/VRLAudioFrameContext.h"
#include "VRLKit/Audio/VRLAudioSessionOutDelegate.h"
#include "VRLKit/Audio/VRLOpus.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLCallQuality;

class VRLAudioSessionOut {
public:
    // The first stretch of sent audio is always silence (device start-up
    // clicks, echo canceller settling).
    static constexpr int kInitialSilenceMs = 500;

    static std::shared_ptr<VRLAudioSessionOut> init(int sampleRate, int frameMs);
    explicit VRLAudioSessionOut(const int& sampleRate);
    ~VRLAudioSessionOut();
    VRLAudioSessionOut(const VRLAudioSessionOut&) = delete;
    VRLAudioSessionOut& operator=(const VRLAudioSessionOut&) = delete;

    // False when the buffer's time stamp is implausible enough that the
    // device should be restarted.
    bool processNewAudioCaptureData(OXAudioBuffer buffer, std::shared_ptr<VRLAudioFrameContext> context);

    void addFilter(std::shared_ptr<VRLAudioFilterProtocol> filter);
    void removeFilter(const std::shared_ptr<VRLAudioFilterProtocol>& filter);
    bool replaceFilter(const std::shared_ptr<VRLAudioFilterProtocol>& old,
                       std::shared_ptr<VRLAudioFilterProtocol> replacement);
    bool hasFilter(const std::shared_ptr<VRLAudioFilterProtocol>& filter);

    int getCurrentSeqid() const { return seqid.load(std::memory_order_relaxed); }
    // The Opus wrapper the capture path encodes with (null before init);
    // tests reach the codec's own settings through it.
    std::shared_ptr<VRLOpus> encoderForTesting();
    void setAudioQuality(int q);
    int getAudioQuality() const;
    bool isMusicMode() const;
    void setMusicMode(bool music);
    void cleanInputTimestamp();

    // Read by tests and by the engine, from threads other than the capture's.
    bool isVadActive() const;
    // Voice activity of the last frame sent on (0.0 to 1.0): 1.0 while no
    // noise suppressor runs, the suppressor's voice probability otherwise,
    // 0.0 for a frame replaced by silence and before the first frame. Any thread.
    float voiceActivity() const { return voiceActivity_.load(std::memory_order_relaxed); }
    int32_t getLevelForTesting() const;
    int32_t getTotalDurationForTesting() const;
    int64_t getRingTimestampForTesting() const;
    const OXAudioCodecMetrix& bitrateMetrixForTesting() const { return *codecMetrix; }

    std::shared_ptr<VRLAudioSessionOutDelegate> delegate;
    // Set by the engine from other threads while the capture thread reads them.
    std::atomic<bool> isMute{false};
    std::atomic<bool> dtxEnabled{false};
    std::atomic<int32_t> silenceSendIntervalMs{1000};
    std::shared_ptr<VRLCallQuality> callQuality;
    VRLAudioDispatch* recordDispatch = nullptr;
    std::unique_ptr<OXAutoAnalogLevelChecker> levelChecker;

private:
    // One capture at a time: a back-end's capture thread and the engine's
    // self-drive may both deliver while a device restarts.
    mutable vrl::Mutex captureMutex_;
    bool musicModeLocked() const VRL_REQUIRES(captureMutex_);
    int64_t checkTimestamp(int64_t ts, int64_t now, int dur, bool& ok) VRL_REQUIRES(captureMutex_);
    void runFilters(char* frame, int bytes, int64_t frameTs, int32_t delayMs) VRL_REQUIRES(captureMutex_);
    void trackVoice(int k) VRL_REQUIRES(captureMutex_);
    int frameLevel(const short* pcm, int n) const;
    void encodeAndSend(const short* pcm, int n, int ms, int a, const std::shared_ptr<VRLAudioFrameContext>& ctx)
        VRL_REQUIRES(captureMutex_);

    vrl::RecursiveMutex filterLock;
    std::vector<std::shared_ptr<VRLAudioFilterProtocol>> filters VRL_GUARDED_BY(filterLock);
    std::shared_ptr<VRLRingBuffer> ringBuffer VRL_GUARDED_BY(captureMutex_);
    std::shared_ptr<VRLOpus> opus VRL_GUARDED_BY(captureMutex_);
    int32_t level VRL_GUARDED_BY(captureMutex_) = 0;
    int32_t lastReportedLevel VRL_GUARDED_BY(captureMutex_) = 0;
    int32_t levelCount VRL_GUARDED_BY(captureMutex_) = 0;
    int32_t totalDuration VRL_GUARDED_BY(captureMutex_) = 0;
    bool vadActive VRL_GUARDED_BY(captureMutex_) = false;
    float vadProbability VRL_GUARDED_BY(captureMutex_) = 1.0f;
    float vadSmoothed VRL_GUARDED_BY(captureMutex_) = 0;
    // vadProbability once a frame is done, for readers off the capture thread.
    std::atomic<float> voiceActivity_{0.0f};
    int32_t lastOutputResult VRL_GUARDED_BY(captureMutex_) = -1;
    int64_t lastOutputTime VRL_GUARDED_BY(captureMutex_) = 0;
    // Written by the capture thread, read by the video engine for lip sync.
    std::atomic<int16_t> seqid{0};
    int32_t sampleRate;
    // Bitrate of the encoded audio sent while the speaker was audible.
    std::shared_ptr<OXAudioCodecMetrix> codecMetrix;
    int64_t lastInputTimestamp VRL_GUARDED_BY(captureMutex_) = 0;
    int64_t ringTimestamp VRL_GUARDED_BY(captureMutex_) = 0;
};
