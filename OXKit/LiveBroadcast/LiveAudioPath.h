#pragma once
// The audio half of a live push that needs no audio engine: PCM written by
// the application in its own format, and the system's audio with its timing
// repaired. Everything leaves as 48 kHz mono signed 16-bit chunks through
// the sink (the push thread's PCM queue).
//
// Application PCM is converted from the format it was declared in (rate,
// sample width and channel count; stereo is mixed down), and the converter
// keeps its state from one call to the next: chunk boundaries leave no seam.
//
// Gaps in captured audio are filled with silence, at most kMaxSilenceMs at
// a time: a longer gap (a stalled device, a clock jump) resynchronises the
// expected time instead of allocating its whole length.
//
// Threads: each source is written from one thread at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "OXKit/LiveBroadcast/LivePushThread.h"
#include "OXKit/LiveBroadcast/LivePushTypes.h"
#include "OXKit/ScreenRecorder/muxer/ffmpeg_pcm_resample.h"

class LiveAudioPath {
public:
    using Sink = std::function<void(LivePcmChunk)>;
    static constexpr int kRate = 48000;
    static constexpr int kBytesPerMs = kRate / 1000 * 2;
    static constexpr int64_t kMaxSilenceMs = 2000;
    static constexpr int kMaxChannels = 8;

    explicit LiveAudioPath(Sink sink);
    ~LiveAudioPath();
    LiveAudioPath(const LiveAudioPath&) = delete;
    LiveAudioPath& operator=(const LiveAudioPath&) = delete;

    // Widths other than 1, 2 and 4 keep the previous sample format.
    void SetThirdAudioType(ThirdAuidoType type);
    // Sets the converter up for the declared format; false when it cannot be.
    bool initThirdAudioOutput();
    // Frees the converter (the few milliseconds in its delay line go).
    void releaseThirdAudioOutput();
    // False for a call without a converter, without data, or with less than
    // one whole sample frame.
    bool WriteThirdAudioStream(const char* pcm, int bytes);

    // System audio (48 kHz mono signed 16-bit) stamped with wall-clock ms.
    void onCapturedCallback(const char* pcm, int bytes, int64_t ms);
    // Forgets the expected time (a new push).
    void reset();

private:
    void emit(const uint8_t* data, size_t bytes, int64_t ms);

    Sink sink_;
    ThirdAuidoType type_;
    int sampleFormat_ = 1;
    std::unique_ptr<cclass_ffmpeg_pcm_resample> resampler_;
    std::vector<uint8_t> scratch_;
    double needAudioTime_ = 0;
};
