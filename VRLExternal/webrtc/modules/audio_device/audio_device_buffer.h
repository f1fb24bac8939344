#pragma once
// Between the platform audio device and the registered transport: the device
// hands in each 10 ms of captured PCM and asks for each 10 ms to play; the
// buffer forwards both with rate, channels, delay and key-press state, and
// logs capture and playout statistics every 10 s on its own task queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VRLExternal/webrtc/api/task_queue/task_queue_factory.h"
#include "VRLExternal/webrtc/modules/audio_device/include/audio_device_defines.h"
#include "VRLExternal/webrtc/rtc_base/synchronization/mutex.h"
#include "VRLExternal/webrtc/rtc_base/task_queue.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioDeviceBuffer {
public:
    static constexpr const char* kTimerQueueName = "AudioDeviceBufferTimer";
    static constexpr int64_t kTimerIntervalMs = 10000;
    // Levels are measured on one chunk in this many.
    static constexpr int16_t kLevelEveryNCallbacks = 50;

    enum LogState { LOG_START = 0, LOG_STOP = 1, LOG_ACTIVE = 2 };

    struct Stats {
        uint64_t recCallbacks = 0;
        uint64_t playCallbacks = 0;
        uint64_t recSamples = 0;
        uint64_t playSamples = 0;
        int16_t maxRecLevel = 0;
        int16_t maxPlayLevel = 0;
    };

    explicit AudioDeviceBuffer(TaskQueueFactory* taskQueueFactory);
    virtual ~AudioDeviceBuffer();
    AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
    AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

    // ---- control side ---------------------------------------------------
    int32_t RegisterAudioCallback(AudioTransport* transport);
    void StartPlayout();
    void StartRecording();
    void StopPlayout();
    void StopRecording();
    int32_t SetRecordingSampleRate(uint32_t fsHz);
    int32_t SetPlayoutSampleRate(uint32_t fsHz);
    int32_t SetRecordingChannels(size_t channels);
    int32_t SetPlayoutChannels(size_t channels);
    uint32_t RecordingSampleRate() const { return recSampleRate_; }
    uint32_t PlayoutSampleRate() const { return playSampleRate_; }
    size_t RecordingChannels() const { return recChannels_; }
    size_t PlayoutChannels() const { return playChannels_; }

    // ---- device side (the device's worker threads) ------------------------
    virtual int32_t SetRecordedBuffer(const void* audioBuffer, size_t samplesPerChannel);
    virtual void SetVQEData(int32_t playDelayMs, int32_t recDelayMs);
    int32_t SetTypingStatus(bool typingStatus);
    virtual int32_t DeliverRecordedData();
    virtual int32_t RequestPlayoutData(size_t samplesPerChannel);
    virtual int32_t GetPlayoutData(void* audioBuffer);

    // For tests: the current statistics (under the lock), and a wait until the
    // statistics queue has run what was posted before the call.
    Stats CurrentStats();
    bool WaitStatsQueueForTest(int timeoutMs);

private:
    void StartPeriodicLogging();
    void StopPeriodicLogging();
    void LogStats(LogState state);
    void ResetRecStats();
    void ResetPlayStats();
    void UpdateRecStats(int16_t maxAbs, size_t samplesPerChannel);
    void UpdatePlayStats(int16_t maxAbs, size_t samplesPerChannel);
    static void resizeKeeping(std::vector<int16_t>& v, size_t n);

    Mutex lock_;
    std::unique_ptr<rtc::TaskQueue> taskQueue_;
    AudioTransport* audioTransport_ = nullptr;
    std::atomic<uint32_t> recSampleRate_{0};
    std::atomic<uint32_t> playSampleRate_{0};
    std::atomic<size_t> recChannels_{0};
    std::atomic<size_t> playChannels_{0};
    // Control-thread state; read by the audio threads only through their own
    // calls, which the control thread orders by starting and stopping sides.
    std::atomic<bool> playing_{false};
    std::atomic<bool> recording_{false};
    std::vector<int16_t> playBuffer_;
    std::vector<int16_t> recBuffer_;
    bool typingStatus_ = false;
    int32_t playDelayMs_ = 0;
    int32_t recDelayMs_ = 0;
    uint64_t numStatReports_ = 0;
    int64_t lastTimerTaskTime_ = 0;
    int16_t recStatCount_ = 0;
    int16_t playStatCount_ = 0;
    int64_t playStartTime_ = 0;
    int64_t recStartTime_ = 0;
    Stats stats_;      // under lock_
    Stats lastStats_;  // statistics queue only
    std::atomic<bool> onlySilenceRecorded_{true};  // capture thread; set at start, read at stop
    bool logStats_ = false;            // statistics queue only
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
