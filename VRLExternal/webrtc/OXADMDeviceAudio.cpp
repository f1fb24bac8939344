// The back-end's audio paths: the module's capture and playout callbacks and
// the silence feeder that stands in for a missing direction.

#include <climits>
#include <cstring>
#include <vector>

#include "VRLExternal/webrtc/OXADMDevice.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

// The four delay limits here affect logging alone. The queue limits are tested from the largest
// down, so a wait falls in one band: 60 ms misses 81, meets 51 and is logged about one time in
// eight.
constexpr int64_t kLongDelayMs = 80;
constexpr int64_t kQueueSlowMs = 81;
constexpr int64_t kQueueLateMs = 51;
constexpr int64_t kQueueDelayedMs = 21;
constexpr int64_t kBytesLogPeriodMs = 5000;

// Samples by random draw, not by counting, so a rare event may go unlogged and two in a row may
// both be logged. n must not be 0, as it is the divisor.
bool oneIn(uint32_t n) { return VRLUtils::fastRandom() % n == 0; }

// Zeros that silent capture delivers.
const uint8_t g_silence[OXADMDevice::kSilenceBytes] = {};

}  // namespace

// ---- transport -----------------------------------------------------------------------

int32_t OXADMDevice::RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample,
                                             size_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                             int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                             uint32_t& newMicLevel) {
    if (totalDelayMS > kLongDelayMs && oneIn(5)) {
        VRL_LOGI("(1/5)totalDelayMS is too long, nSamples:%zu, nBytesPerSample:%zu, nChannels:%zu, samplesPerSec:%lu, "
                 "totalDelayMS:%lu, clockDrift:%d, currentMicLevel:%lu, keyPressed:%lu, newMicLevel:%lu",
                 nSamples, nBytesPerSample, nChannels, static_cast<unsigned long>(samplesPerSec),
                 static_cast<unsigned long>(totalDelayMS), clockDrift, static_cast<unsigned long>(currentMicLevel),
                 static_cast<unsigned long>(keyPressed), static_cast<unsigned long>(newMicLevel));
    }
    if (quit) return 0;

    const int64_t t = now();
    // The silence feeder also writes this field when it sees a stall, so the gap measured here can
    // start at its stamp instead of at an earlier callback.
    const int64_t last = lastInputNotifyTime;
    // Zero means there is no earlier time to measure from, so that callback can't count as slow.
    if (last != 0) {
        const int64_t d = t - last;
        // A gap of 41 ms or more counts towards a restart; one of 21 to 40 ms is at most logged.
        if (d >= kSlowCallbackMs) {
            ++slowCallbackCount;
            if (oneIn(4)) {
                VRL_LOGI("(1/4)webrtc record callback duration(%dms), now:%llu, last:%llu, totalDelayMS:%lu",
                         static_cast<int>(d), static_cast<unsigned long long>(t),
                         static_cast<unsigned long long>(last), static_cast<unsigned long>(totalDelayMS));
            }
        } else if (d >= kLateCallbackMs && oneIn(8)) {
            VRL_LOGI("(1/8)webrtc record callback duration(%dms), now:%llu, last:%llu, totalDelayMS:%lu",
                     static_cast<int>(d), static_cast<unsigned long long>(t), static_cast<unsigned long long>(last),
                     static_cast<unsigned long>(totalDelayMS));
        }
    }
    lastInputNotifyTime = t;

    // Slow callbacks are judged once per window, at the first callback more than 5 s after its
    // start. With 11 or more of them the devices restart; with fewer the count starts again from
    // zero.
    if (t - slowWindowStart > kSlowWindowMs) {
        if (slowCallbackCount >= kSlowCallbacksForRestart) {
            // The restart runs on its own thread, so the capture callback returns without waiting
            // for it.
            spawnRestart();
            // Putting the window start in the future holds back the next judgement. After a
            // restart at t = 100000 the start is 160000, and the test passes again only after
            // 165000.
            slowWindowStart = t + kSlowRestartBackoffMs;
            VRL_LOGI("record 5s, duration long count 10, restart");
        } else {
            slowWindowStart = t;
        }
        slowCallbackCount = 0;
    }

    // Mono: one channel as it is, otherwise the mean of each pair.
    const size_t bytes = nChannels > 0 ? nSamples * nBytesPerSample / nChannels : 0;
    // The queued task runs later, when the module may have reused its buffer, so the samples are
    // copied now. The shared pointer keeps them alive until the task is done.
    auto copy = std::make_shared<std::vector<int16_t>>(bytes / sizeof(int16_t));
    const auto* in = static_cast<const int16_t*>(audioSamples);
    if (nChannels == 1) {
        if (bytes > 0) std::memcpy(copy->data(), in, bytes);
    } else {
        // The sum is formed in 32 bits, so two loud samples can't overflow: 30000 + 30000 = 60000,
        // halved to 30000. Only the first two channels of a frame are read, which is why the index
        // steps by nChannels.
        for (size_t i = 0; i < copy->size(); ++i) {
            (*copy)[i] = static_cast<int16_t>((static_cast<int32_t>(in[i * nChannels]) + in[i * nChannels + 1]) >> 1);
        }
    }

    // A delay too large for the signed field is passed on as -1 instead of wrapping to an
    // arbitrary negative number.
    const int32_t delayMs = totalDelayMS > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(totalDelayMS);
    // The task holds a plain this, so the device must outlive whatever is still queued.
    dispatch().runAsyncOnMainQueue([this, copy, t, delayMs] {
        const int64_t runTime = now();
        const int64_t waited = runTime - t;
        if (waited >= kQueueSlowMs) {
            if (oneIn(4)) VRL_LOGI("(1/4)run que slow %lldms, input_time:%lld, run_time:%lld",
                                   static_cast<long long>(waited), static_cast<long long>(t),
                                   static_cast<long long>(runTime));
        } else if (waited >= kQueueLateMs) {
            if (oneIn(8)) VRL_LOGI("(1/8)run que slow %lldms, input_time:%lld, run_time:%lld",
                                   static_cast<long long>(waited), static_cast<long long>(t),
                                   static_cast<long long>(runTime));
        } else if (waited >= kQueueDelayedMs) {
            if (oneIn(16)) VRL_LOGI("(1/16)run que slow %lldms, input_time:%lld, run_time:%lld",
                                    static_cast<long long>(waited), static_cast<long long>(t),
                                    static_cast<long long>(runTime));
        }
        // user and quit are read when the task runs, not when it was queued, so a block still
        // waiting when either changes is dropped.
        void* u = user;
        if (u == nullptr || onRecord == nullptr || quit) return;
        OXAudioBufferC buffer;
        InitOXAudioBufferC(&buffer);
        buffer.channels = 1;
        buffer.bytes = copy->size() * sizeof(int16_t);
        buffer.data = copy->data();
        // The stamp is the time of the capture callback, so time spent waiting in the queue
        // doesn't shift it.
        buffer.timestampMs = t;
        buffer.delayMs = delayMs;
        onRecord(u, buffer);
        // Counts captured audio handed to the receiver; the feeder's silence is not added.
        totalRecordBytes += buffer.bytes;
    });
    return 0;
}

int32_t OXADMDevice::NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels, uint32_t,
                                      void* audioSamples, size_t& nSamplesOut, int64_t*, int64_t*) {
    if (quit) return 0;
    const int64_t t = now();
    const int64_t last = lastOutputNotifyTime;
    if (last != 0 && t - last >= kLateCallbackMs && oneIn(16)) {
        VRL_LOGI("(1/16)webrtc playout callback duration>20ms, now:%llu, last:%llu, duration:%d",
                 static_cast<unsigned long long>(t), static_cast<unsigned long long>(last), static_cast<int>(t - last));
    }
    lastOutputNotifyTime = t;

    // nBytesPerSample covers a whole frame of all channels, so dividing by nChannels gives the
    // mono size: 480 frames of 4 bytes in stereo make 1920 / 2 = 960 bytes.
    const size_t bytes = nChannels > 0 ? nSamples * nBytesPerSample / nChannels : 0;
    std::vector<int16_t> mono(bytes / sizeof(int16_t), 0);
    // With no receiver this stays at the full size, so the zeroed block is written out as silence.
    uint64_t answered = bytes;
    void* u = user;
    if (u != nullptr && onRequestPlayback != nullptr) {
        OXAudioBufferC buffer;
        InitOXAudioBufferC(&buffer);
        buffer.channels = 1;
        buffer.bytes = bytes;
        buffer.data = mono.data();
        buffer.timestampMs = t;
        // The receiver fills mono during this call and must not keep the pointer, as the vector
        // ends with this function.
        answered = onRequestPlayback(u, buffer);
        if (answered == 0) return 0;
        // A receiver that reports more than it was asked for must not make the loop below read
        // past mono.
        answered = std::min<uint64_t>(answered, bytes);
    }
    totalPlayoutBytes += bytes;
    auto* out = static_cast<int16_t*>(audioSamples);
    if (nChannels == 1) {
        std::memcpy(out, mono.data(), nSamples * nBytesPerSample);
    } else {
        // Each mono sample goes to both sides of its frame: in stereo, mono[3] lands in out[6] and
        // out[7].
        for (size_t i = 0; i < answered / sizeof(int16_t); ++i) {
            out[i * nChannels] = mono[i];
            out[i * nChannels + 1] = mono[i];
        }
    }
    // Counts samples over all channels, so 480 stereo frames are reported as 960.
    nSamplesOut = nChannels * nSamples;
    return 0;
}

void OXADMDevice::PullRenderData(int bitsPerSample, int sampleRate, size_t numberOfChannels, size_t numberOfFrames,
                                 void*, int64_t* elapsedTimeMs, int64_t* ntpTimeMs) {
    // Playout audio is supplied by NeedMorePlayData; this entry only logs its arguments, printing
    // 0 for a time pointer that is null.
    VRL_LOGW("bits_per_sample:%d, sample_rate:%d, number_of_channels:%d, number_of_frames:%d, elapsed_time_ms:%lld, "
             "ntp_time_ms:%lld",
             bitsPerSample, sampleRate, static_cast<int>(numberOfChannels), static_cast<int>(numberOfFrames),
             static_cast<long long>(elapsedTimeMs != nullptr ? *elapsedTimeMs : 0),
             static_cast<long long>(ntpTimeMs != nullptr ? *ntpTimeMs : 0));
}

// ---- silence feeder ------------------------------------------------------------------

void OXADMDevice::silenceLoop(int64_t nextTick) {
    VRL_LOGI("in\n");
    int64_t lastSnapshot = now();
    uint64_t lastRecord = 0;
    uint64_t lastPlayout = 0;
    bool sendingSilentPlayout = false;
    bool sendingSilentRecord = false;
    while (!quit) {
        // Sleeping until a set time, not for a length of time, keeps the work of a tick from
        // adding to the period. False means quit cut the wait short.
        if (!sleepUntilKit(nextTick)) break;
        // Every period; after a jump of the clock (or a stall) one tick, not a burst.
        nextTick += kSilencePeriodMs;
        // If the tick due at 1000 wakes at 1500, the next would be 1010, already past, so it
        // becomes 1510 and the ticks between are dropped.
        if (nextTick <= vrl::KitClock::steadyMs()) nextTick = vrl::KitClock::steadyMs() + kSilencePeriodMs;
        const int64_t t = now();
        if (t - lastSnapshot >= kBytesLogPeriodMs) {
            const uint64_t rec = totalRecordBytes;
            const uint64_t play = totalPlayoutBytes;
            if (oneIn(250)) {
                VRL_LOGI("(1/250)total_record_bytes: %llu, record_bytes_5s: %d, total_playout_bytes: %llu, "
                         "playout_bytes_5s: %d",
                         static_cast<unsigned long long>(rec), static_cast<int>(rec - lastRecord),
                         static_cast<unsigned long long>(play), static_cast<int>(play - lastPlayout));
            }
            // The snapshot moves on even when the log line is skipped, so the logged differences
            // cover about 5 s and not the time since the last line.
            lastRecord = rec;
            lastPlayout = play;
            lastSnapshot = t;
        }
        // Read once per tick, so the playout and record tests below work from the same values.
        void* u = user;
        const bool isRunning = running;
        const bool isRestarting = restarting;

        // Silence stands in when the output is missing or the device isn't running, but pauses
        // during a restart. The record test below follows the same rule for the input.
        const bool silentPlayout = !(outputCreated && isRunning) && u != nullptr && !isRestarting;
        if (silentPlayout != sendingSilentPlayout) {
            VRL_LOGI("%s silent audio. isOutputCreated:%d,isRunning:%p,OXAudioDeviceThis:%p,isRestarting:%d,"
                     "onRequestPlayback:%p",
                     silentPlayout ? "Starting to send" : "Stop sending", outputCreated ? 1 : 0,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(isRunning)), static_cast<void*>(this),
                     isRestarting ? 1 : 0, reinterpret_cast<void*>(onRequestPlayback));
            sendingSilentPlayout = silentPlayout;
        }
        if (silentPlayout && onRequestPlayback != nullptr) {
            OXAudioBufferC buffer;
            InitOXAudioBufferC(&buffer);
            buffer.channels = 1;
            // The size must match the tick period: 960 bytes are 480 samples, or 10 ms at 48 kHz.
            // Changing one alone would make the receiver run too fast or too slow.
            buffer.bytes = kSilenceBytes;
            buffer.data = silentPlayout_.data();  // what the receiver writes is discarded
            buffer.timestampMs = t;
            onRequestPlayback(u, buffer);
        }

        const bool silentRecord = !(inputCreated && isRunning) && u != nullptr && !isRestarting;
        if (silentRecord != sendingSilentRecord) {
            VRL_LOGI("%s silent audio. isInputCreated:%d,isRunning:%p,OXAudioDeviceThis:%p,isRestarting:%d,"
                     "onRecord:%p",
                     silentRecord ? "Starting to receive" : "Stop receiving", inputCreated ? 1 : 0,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(isRunning)), static_cast<void*>(this),
                     isRestarting ? 1 : 0, reinterpret_cast<void*>(onRecord));
            sendingSilentRecord = silentRecord;
        }
        if (silentRecord && onRecord != nullptr) {
            OXAudioBufferC buffer;
            InitOXAudioBufferC(&buffer);
            buffer.channels = 1;
            buffer.bytes = kSilenceBytes;
            buffer.data = const_cast<uint8_t*>(g_silence);  // receivers only read captured audio
            buffer.timestampMs = t;
            // This call comes straight from the feeder's thread, while captured blocks arrive
            // through the dispatch queue, so the receiver has to accept both.
            onRecord(u, buffer);
        }

        // One quiet direction is enough: a gap of 3001 ms in either triggers a restart, 3000 does
        // not.
        if (!restarting && running &&
            (t - lastOutputNotifyTime > kStallMs || t - lastInputNotifyTime > kStallMs)) {
            VRL_LOGW("last notify time > 3000. last_output_notify_time: %llu, last_input_notify_time: %llu, now: %llu",
                     static_cast<unsigned long long>(lastOutputNotifyTime.load()),
                     static_cast<unsigned long long>(lastInputNotifyTime.load()), static_cast<unsigned long long>(t));
            // Both times are stamped so that the next attempt is at least another 3 s away.
            // Otherwise the test could pass again on the next tick, 10 ms later.
            lastOutputNotifyTime = t;
            lastInputNotifyTime = t;
            spawnRestart();
        }
    }
    VRL_LOGI("out\n");
}
