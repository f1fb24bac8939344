/*
 * Moves 16-bit PCM between the device's threads and the registered transport, and counts what
 * passes. For capture, the device calls SetRecordedBuffer, then DeliverRecordedData; for playout,
 * RequestPlayoutData fills the buffer that GetPlayoutData copies out. The audio threads add to
 * stats_ under lock_, while LogStats runs on the task queue, compares a snapshot with the previous
 * one and posts itself again. The first side to start begins that chain and the last one to stop
 * ends it.
 */
#include "VRLExternal/webrtc/modules/audio_device/audio_device_buffer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "VRLExternal/webrtc/rtc_base/event.h"
#include "VRLExternal/webrtc/rtc_base/logging.h"
#include "VRLExternal/webrtc/rtc_base/signal_processing.h"
#include "VRLExternal/webrtc/rtc_base/time_utils.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {
// A recording shorter than this says nothing about "only zeros recorded".
constexpr int64_t kMinValidCallTimeMs = 10000;
// Statistics lines start once a pass covers more than this.
constexpr int64_t kMinStatsIntervalMs = 5000;
// The pass run by LOG_START is number 1 and the one about 10 s later number 2; both stay silent,
// so the first lines come about 20 s after the start.
constexpr uint64_t kFirstLoggedPass = 2;
constexpr double kGrowthFactor = 1.5;
constexpr int kMsPerSecond = 1000;
constexpr int kPercent = 100;
}  // namespace

AudioDeviceBuffer::AudioDeviceBuffer(TaskQueueFactory* taskQueueFactory)
    : taskQueue_(std::make_unique<rtc::TaskQueue>(
          taskQueueFactory->CreateTaskQueue(kTimerQueueName, TaskQueueFactory::Priority::NORMAL))) {
    RTC_LOG(LS_INFO) << "AudioDeviceBuffer::ctor";
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
    RTC_LOG(LS_INFO) << "AudioDeviceBuffer::~dtor";
    // Pending statistics work is dropped with the queue; it ends while the
    // fields a running pass touches are still intact.
    taskQueue_->Stop();
}

int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
    // The audio threads read the transport pointer without a lock, so it may change only while
    // both sides are stopped. The pointer is not owned, and null is accepted.
    if (playing_ || recording_) {
        RTC_LOG(LS_ERROR) << "Failed to set audio transport since media was active";
        return -1;
    }
    audioTransport_ = transport;
    return 0;
}

void AudioDeviceBuffer::StartPlayout() {
    if (playing_) return;
    // The reset is posted before LOG_START, so the first pass takes its snapshot of cleared
    // playout counters. Only the playout half is cleared, because recording may be running and
    // still needs its own.
    taskQueue_->PostTask(ToQueuedTask([this] { ResetPlayStats(); }));
    if (!recording_) StartPeriodicLogging();
    playStartTime_ = rtc::TimeMillis();
    playing_ = true;
}

void AudioDeviceBuffer::StartRecording() {
    if (recording_) return;
    taskQueue_->PostTask(ToQueuedTask([this] { ResetRecStats(); }));
    // If playout is active its logging chain already covers both sides, and a second LOG_START
    // would restart the pass count.
    if (!playing_) StartPeriodicLogging();
    recStartTime_ = rtc::TimeMillis();
    recording_ = true;
    onlySilenceRecorded_ = true;
}

void AudioDeviceBuffer::StopPlayout() {
    if (!playing_) return;
    // Clearing the flag first leaves recording_ alone to decide whether logging must go on.
    playing_ = false;
    if (!recording_) StopPeriodicLogging();
    RTC_LOG(LS_INFO) << "total playout time: " << rtc::TimeMillis() - playStartTime_;
}

void AudioDeviceBuffer::StopRecording() {
    if (!recording_) return;
    recording_ = false;
    if (!playing_) StopPeriodicLogging();
    const int64_t elapsed = rtc::TimeMillis() - recStartTime_;
    // The level is checked on one chunk in 50, about every 500 ms with 10 ms chunks, so a
    // recording over 10 s has had around 20 checks behind the "only zeros" verdict.
    if (elapsed > kMinValidCallTimeMs) {
        RTC_LOG(LS_INFO) << "HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): " << (onlySilenceRecorded_ ? 1 : 0);
    }
    RTC_LOG(LS_INFO) << "total recording time: " << elapsed;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t fsHz) {
    RTC_LOG(LS_INFO) << "SetRecordingSampleRate(" << fsHz << ")";
    recSampleRate_ = fsHz;
    return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t fsHz) {
    RTC_LOG(LS_INFO) << "SetPlayoutSampleRate(" << fsHz << ")";
    playSampleRate_ = fsHz;
    return 0;
}

int32_t AudioDeviceBuffer::SetRecordingChannels(size_t channels) {
    RTC_LOG(LS_INFO) << "SetRecordingChannels(" << channels << ")";
    recChannels_ = channels;
    return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(size_t channels) {
    RTC_LOG(LS_INFO) << "SetPlayoutChannels(" << channels << ")";
    playChannels_ = channels;
    return 0;
}

void AudioDeviceBuffer::resizeKeeping(std::vector<int16_t>& v, size_t n) {
    // Grow by at least half the old capacity; a smaller size keeps the storage.
    if (n > v.capacity()) {
        // For example, with capacity 480 a request for 500 reserves 720, while a request for 960
        // reserves exactly 960.
        v.reserve(std::max(n, static_cast<size_t>(static_cast<double>(v.capacity()) * kGrowthFactor)));
    }
    v.resize(n);
}

int32_t AudioDeviceBuffer::SetRecordedBuffer(const void* audioBuffer, size_t samplesPerChannel) {
    // The size counts samples of all channels: 2 channels of 480 give 960 values, or 1920 bytes to
    // copy. Channel changes take effect here, at the next chunk.
    const size_t total = recChannels_ * samplesPerChannel;
    if (recBuffer_.size() != total) {
        resizeKeeping(recBuffer_, total);
        RTC_LOG(LS_INFO) << "Size of recording buffer: " << recBuffer_.size();
    }
    if (total > 0 && audioBuffer != nullptr) std::memcpy(recBuffer_.data(), audioBuffer, total * sizeof(int16_t));

    int16_t maxAbs = 0;
    // On the 49 callbacks in between maxAbs stays 0, which cannot raise the recorded maximum, so
    // UpdateRecStats can be called every time.
    if (++recStatCount_ >= kLevelEveryNCallbacks) {
        maxAbs = WebRtcSpl_MaxAbsValueW16(recBuffer_.data(), recBuffer_.size());
        recStatCount_ = 0;
        if (maxAbs > 0) onlySilenceRecorded_ = false;
    }
    UpdateRecStats(maxAbs, samplesPerChannel);
    return 0;
}

// Both delays stay in force for later chunks until the next call; DeliverRecordedData passes on
// their sum, so 30 and 20 arrive as 50 ms.
void AudioDeviceBuffer::SetVQEData(int32_t playDelayMs, int32_t recDelayMs) {
    playDelayMs_ = playDelayMs;
    recDelayMs_ = recDelayMs;
}

int32_t AudioDeviceBuffer::SetTypingStatus(bool typingStatus) {
    typingStatus_ = typingStatus;
    return 0;
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
    if (audioTransport_ == nullptr) {
        RTC_LOG(LS_WARNING) << "Invalid audio transport";
        return 0;
    }
    // The channel count is atomic and may change between reads, so one copy serves the frame
    // count, the frame size and the call. Zero channels give zero frames instead of a division by
    // zero.
    const size_t channels = recChannels_;
    const size_t frames = channels > 0 ? recBuffer_.size() / channels : 0;
    const size_t bytesPerFrame = 2 * channels;
    const uint32_t totalDelayMs = static_cast<uint32_t>(playDelayMs_ + recDelayMs_);
    // The transport can write a level here, but it is not applied to the microphone.
    uint32_t newMicLevel = 0;
    const int32_t res = audioTransport_->RecordedDataIsAvailable(recBuffer_.data(), frames, bytesPerFrame, channels,
                                                                 recSampleRate_, totalDelayMs, 0, 0, typingStatus_,
                                                                 newMicLevel);
    // A failure is only logged; the method returns 0 either way, so the device thread cannot
    // detect it from the result.
    if (res == -1) RTC_LOG(LS_ERROR) << "RecordedDataIsAvailable() failed";
    return 0;
}

int32_t AudioDeviceBuffer::RequestPlayoutData(size_t samplesPerChannel) {
    const size_t channels = playChannels_;
    const size_t total = channels * samplesPerChannel;
    if (playBuffer_.size() != total) {
        resizeKeeping(playBuffer_, total);
        RTC_LOG(LS_INFO) << "Size of playout buffer: " << playBuffer_.size();
    }
    if (audioTransport_ == nullptr) {
        RTC_LOG(LS_WARNING) << "Invalid audio transport";
        return 0;
    }
    // Starts at 0, so a transport that leaves it unset counts as having delivered nothing.
    size_t samplesOut = 0;
    int64_t elapsedTimeMs = -1;
    int64_t ntpTimeMs = -1;
    const int32_t res = audioTransport_->NeedMorePlayData(samplesPerChannel, 2 * channels, channels, playSampleRate_,
                                                          playBuffer_.data(), samplesOut, &elapsedTimeMs, &ntpTimeMs);
    if (res != 0) RTC_LOG(LS_ERROR) << "NeedMorePlayData() failed";

    int16_t maxAbs = 0;
    if (++playStatCount_ >= kLevelEveryNCallbacks) {
        maxAbs = WebRtcSpl_MaxAbsValueW16(playBuffer_.data(), playBuffer_.size());
        playStatCount_ = 0;
    }
    // samplesOut is taken as the total over all channels: 960 with 2 channels returns 480.
    // Statistics use this delivered amount, not the requested one.
    const size_t perChannel = channels > 0 ? samplesOut / channels : 0;
    UpdatePlayStats(maxAbs, perChannel);
    return static_cast<int32_t>(perChannel);
}

int32_t AudioDeviceBuffer::GetPlayoutData(void* audioBuffer) {
    // The caller must provide room for the whole buffer as sized by the last RequestPlayoutData,
    // for example 1920 bytes for 480 stereo frames. The result is frames per channel from that
    // size, whatever the transport reported.
    if (!playBuffer_.empty()) std::memcpy(audioBuffer, playBuffer_.data(), playBuffer_.size() * sizeof(int16_t));
    const size_t channels = playChannels_;
    return channels > 0 ? static_cast<int32_t>(playBuffer_.size() / channels) : 0;
}

AudioDeviceBuffer::Stats AudioDeviceBuffer::CurrentStats() {
    MutexLock l(&lock_);
    return stats_;
}

bool AudioDeviceBuffer::WaitStatsQueueForTest(int timeoutMs) {
    // The event is shared with the task because the wait may time out and return before the task
    // has run.
    auto done = std::make_shared<rtc::Event>();
    taskQueue_->PostTask(ToQueuedTask([done] { done->Set(); }));
    return done->Wait(timeoutMs);
}

void AudioDeviceBuffer::StartPeriodicLogging() {
    taskQueue_->PostTask(ToQueuedTask([this] { LogStats(LOG_START); }));
}

void AudioDeviceBuffer::StopPeriodicLogging() {
    taskQueue_->PostTask(ToQueuedTask([this] { LogStats(LOG_STOP); }));
}

// Runs only on the task queue, which is why logStats_, lastStats_ and the pass count need no lock.
// LOG_START and LOG_STOP switch the chain on or off; LOG_ACTIVE is the timed repeat, which ends at
// the check below once logging is off.
void AudioDeviceBuffer::LogStats(LogState state) {
    int64_t now = rtc::TimeMillis();
    if (state == LOG_START) {
        numStatReports_ = 0;
        lastTimerTaskTime_ = now;
        logStats_ = true;
    } else if (state == LOG_STOP) {
        logStats_ = false;
    }
    if (!logStats_) return;

    const int64_t elapsed = now - lastTimerTaskTime_;
    lastTimerTaskTime_ = now;
    Stats stats;
    {
        // Copying and clearing the peaks under one lock keeps a peak stored by an audio thread
        // from falling between the two. The counters are not cleared, as lastStats_ supplies the
        // difference.
        MutexLock l(&lock_);
        stats = stats_;
        stats_.maxRecLevel = 0;
        stats_.maxPlayLevel = 0;
    }
    const uint32_t recRate = recSampleRate_;
    const uint32_t playRate = playSampleRate_;
    ++numStatReports_;

    if (numStatReports_ > kFirstLoggedPass && elapsed > kMinStatsIntervalMs) {
        const float seconds = static_cast<float>(elapsed) / kMsPerSecond;
        auto logSide = [&](const char* prefix, uint64_t samples, uint64_t lastSamples, uint64_t callbacks,
                           uint64_t lastCallbacks, uint32_t rate, int16_t level) {
            const auto diff = static_cast<uint32_t>(samples - lastSamples);
            const float measured = static_cast<float>(diff) / seconds;
            // Skips a side with no rate set or no samples in the interval, which also avoids
            // dividing by a zero rate.
            if (rate == 0 || !(measured > 0)) return;
            // Adding 0.5 rounds to the nearest percent. With 470400 samples in 10 s at a rate of
            // 48000, measured is 47040, the gap 960, and 2.5 is cut to 2.
            const int rateDiffPercent =
                static_cast<int>(0.5 + kPercent * std::fabs(measured - static_cast<float>(rate)) / rate);
            RTC_LOG(LS_INFO) << prefix << elapsed << "msec, " << rate / kMsPerSecond
                             << "kHz] callbacks: " << callbacks - lastCallbacks << ", samples: " << diff
                             << ", rate: " << static_cast<int>(measured + 0.5f) << ", rate diff: " << rateDiffPercent
                             << "%, level: " << level;
        };
        logSide("[REC : ", stats.recSamples, lastStats_.recSamples, stats.recCallbacks, lastStats_.recCallbacks,
                recRate, stats.maxRecLevel);
        logSide("[PLAY: ", stats.playSamples, lastStats_.playSamples, stats.playCallbacks, lastStats_.playCallbacks,
                playRate, stats.maxPlayLevel);
    }
    // Stored on silent passes too, so the next difference spans one interval only.
    lastStats_ = stats;

    const int64_t nextTime = now + kTimerIntervalMs;
    // Time spent in this pass is taken off the wait: 3 ms of work leaves 9997. A negative delay
    // must become 0 before the unsigned cast, or it would turn into a huge wait.
    const int64_t delay = nextTime - rtc::TimeMillis();
    taskQueue_->PostDelayedTask(ToQueuedTask([this] { LogStats(LOG_ACTIVE); }),
                                static_cast<uint32_t>(delay > 0 ? delay : 0));
}

// Both snapshots must be cleared together: if lastStats_ kept old totals, the unsigned difference
// in LogStats would wrap. It is posted to the queue because lastStats_ has no lock.
void AudioDeviceBuffer::ResetRecStats() {
    lastStats_.recCallbacks = 0;
    lastStats_.recSamples = 0;
    lastStats_.maxRecLevel = 0;
    MutexLock l(&lock_);
    stats_.recCallbacks = 0;
    stats_.recSamples = 0;
    stats_.maxRecLevel = 0;
}

void AudioDeviceBuffer::ResetPlayStats() {
    lastStats_.playCallbacks = 0;
    lastStats_.playSamples = 0;
    lastStats_.maxPlayLevel = 0;
    MutexLock l(&lock_);
    stats_.playCallbacks = 0;
    stats_.playSamples = 0;
    stats_.maxPlayLevel = 0;
}

// Samples are counted per channel, so a 480-frame chunk adds 480 in mono or stereo and the total
// can be compared directly with the sample rate.
void AudioDeviceBuffer::UpdateRecStats(int16_t maxAbs, size_t samplesPerChannel) {
    MutexLock l(&lock_);
    ++stats_.recCallbacks;
    stats_.recSamples += samplesPerChannel;
    if (maxAbs > stats_.maxRecLevel) stats_.maxRecLevel = maxAbs;
}

void AudioDeviceBuffer::UpdatePlayStats(int16_t maxAbs, size_t samplesPerChannel) {
    MutexLock l(&lock_);
    ++stats_.playCallbacks;
    stats_.playSamples += samplesPerChannel;
    if (maxAbs > stats_.maxPlayLevel) stats_.maxPlayLevel = maxAbs;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
