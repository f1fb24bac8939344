/*
 * Brings two kinds of audio to one sink. Application PCM needs its format declared first, then the
 * converter set up, and only then is it accepted for writing; it is stamped with the wall clock.
 * Captured audio skips the converter and is checked against a running expected time, which decides
 * whether silence is added or a buffer dropped. Both paths end in emit, which copies the bytes
 * into a chunk and calls the sink on the caller's thread.
 */
#include "OXKit/LiveBroadcast/LiveAudioPath.h"

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// These codes go straight to the converter and equal FFmpeg's values for the same packed sample
// formats.
constexpr int kSigned16 = 1;
constexpr int kUnsigned8 = 0;
constexpr int kSigned32 = 2;
// An expected time at or below this counts as not set.
constexpr double kUnsetTime = 1.0;
// Between this and kGapPadMs a time difference is taken as jitter, and the buffer passes
// unchanged.
constexpr int64_t kLateDropMs = -31;
constexpr int64_t kGapPadMs = 201;
// Room for the converter's delay on top of the converted input.
constexpr int kResampleSlackSamples = 1024;
constexpr int64_t kSlowConvertMs = 10;

int sampleFormatOfWidth(int ibps, int previous) {
    switch (ibps) {
        case 1:
            return kUnsigned8;
        case 2:
            return kSigned16;
        case 4:
            return kSigned32;
        default:
            return previous;
    }
}

}  // namespace

LiveAudioPath::LiveAudioPath(Sink sink) : sink_(std::move(sink)) {}

LiveAudioPath::~LiveAudioPath() = default;

// Call this before initThirdAudioOutput. An existing converter keeps the format it was built with,
// while WriteThirdAudioStream computes its frame size from the values stored here; a new format
// therefore needs a release and a new setup.
void LiveAudioPath::SetThirdAudioType(ThirdAuidoType type) {
    VRL_LOGI("ibps %d,channel %d,samplerate %d.", type.ibps, type.channel, type.sample_rate);
    sampleFormat_ = sampleFormatOfWidth(type.ibps, sampleFormat_);
    type_.channel = type.channel;
    type_.sample_rate = type.sample_rate;
    type_.ibps = type.ibps;
}

bool LiveAudioPath::initThirdAudioOutput() {
    VRL_LOGI("Call...");
    // A repeated call keeps the present converter and its delay line.
    if (resampler_) return true;
    VRL_LOGI("m_Tir_audio_channel %d,m_Tir_audio_format %d,m_Tir_sample_rate %d", type_.channel, sampleFormat_,
             type_.sample_rate);
    // Also keeps the rate that WriteThirdAudioStream divides by above zero.
    if (type_.channel < 1 || type_.channel > kMaxChannels || type_.sample_rate <= 0) {
        VRL_LOGE("Could not allocate output resampler context\n");
        return false;
    }
    auto resampler = std::make_unique<cclass_ffmpeg_pcm_resample>();
    if (resampler->init_ffmpeg_resample(type_.channel, type_.sample_rate, sampleFormat_, 1, kRate, kSigned16) == 0) {
        VRL_LOGE("swr_init failed,ret %d\n", 0);
        return false;
    }
    VRL_LOGI("swr_init success\n");
    // Stored only after a successful setup, so after a failure writes are still refused.
    resampler_ = std::move(resampler);
    VRL_LOGI("Finsh...");
    return true;
}

void LiveAudioPath::releaseThirdAudioOutput() {
    VRL_LOGI("start!");
    if (!resampler_) return;
    resampler_.reset();
    VRL_LOGI("Finsh...");
}

bool LiveAudioPath::WriteThirdAudioStream(const char* pcm, int bytes) {
    if (!resampler_) {
        VRL_LOGE("SwrContext is null ...");
        return false;
    }
    const int frameBytes = type_.channel * (sampleFormat_ == kUnsigned8 ? 1 : sampleFormat_ == kSigned16 ? 2 : 4);
    if (pcm == nullptr || bytes < frameBytes || frameBytes <= 0) {
        VRL_LOGE("audio stream error");
        return false;
    }
    // Taken before converting, so the time spent there does not shift the stamp.
    const int64_t now = vrl::KitClock::wallMs();
    // An incomplete last frame is left out: 1923 bytes of 16-bit stereo give 480 frames, and 3
    // bytes are dropped.
    const int samples = bytes / frameBytes;
    // Data already in the output format bypasses the converter, though one must still have been
    // set up.
    if (type_.sample_rate == kRate && sampleFormat_ == kSigned16 && type_.channel == 1) {
        emit(reinterpret_cast<const uint8_t*>(pcm), static_cast<size_t>(samples) * 2, now);
        return true;
    }
    // 441 samples at 44.1 kHz become 480, plus the slack 1504. The product is formed in 64 bits so
    // that a large buffer cannot overflow it.
    const int64_t capacity = static_cast<int64_t>(samples) * kRate / type_.sample_rate + kResampleSlackSamples;
    scratch_.assign(static_cast<size_t>(capacity) * 2, 0);
    int outBytes = static_cast<int>(scratch_.size());
    int outSamples = 0;
    int pts = 0;
    int dts = 0;
    const int64_t started = vrl::KitClock::steadyMs();
    const int ok = resampler_->ffmpeg_resample(pcm, samples * frameBytes, samples, 0, 0,
                                               reinterpret_cast<char*>(scratch_.data()), &outBytes, &outSamples, &pts,
                                               &dts);
    const int64_t took = vrl::KitClock::steadyMs() - started;
    if (took > kSlowConvertMs) VRL_LOGI("swr take %d ms", static_cast<int>(took));
    // A conversion that succeeds without output still counts as written; there is just nothing to
    // emit.
    if (ok == 0 || outBytes <= 0) return ok != 0;
    emit(scratch_.data(), static_cast<size_t>(outBytes), now);
    return true;
}

// The first buffer sets the expected time to its own stamp, so in steady flow diff equals one
// buffer's length. With 960-byte (10 ms) buffers at 1000 and 1010, the second sees a diff of 10
// and moves the expected time to 1010.
void LiveAudioPath::onCapturedCallback(const char* pcm, int bytes, int64_t ms) {
    if (pcm == nullptr || bytes <= 0) return;
    if (needAudioTime_ <= kUnsetTime) {
        VRL_LOGI("Init needAudioTime");
        needAudioTime_ = static_cast<double>(ms);
    } else {
        const int64_t diff = static_cast<int64_t>(static_cast<double>(ms) - needAudioTime_);
        const int64_t lengthMs = bytes / kBytesPerMs;
        if (diff >= kGapPadMs && lengthMs < diff) {
            // The buffer's own length is part of diff and is taken off. Expected 1010, stamp 1510
            // and 10 ms of data give 490 ms of silence, 47040 bytes.
            int64_t gap = diff - lengthMs;
            if (gap > kMaxSilenceMs) {
                VRL_LOGE("audio capture error....");
                gap = kMaxSilenceMs;
            }
            VRL_LOGI("output need patch audio frame,ts %lld,nt %f,duration %lld,slientsize %lld",
                     static_cast<long long>(ms), needAudioTime_, static_cast<long long>(diff),
                     static_cast<long long>(gap * kBytesPerMs));
            const std::vector<uint8_t> silence(static_cast<size_t>(gap * kBytesPerMs), 0);
            emit(silence.data(), silence.size(), static_cast<int64_t>(needAudioTime_));
            // Moves by the whole diff even when the silence was capped, so that the next buffer is
            // not seen as late again.
            needAudioTime_ += static_cast<double>(diff);
        } else if (diff <= kLateDropMs) {
            VRL_LOGI("output patch audio frame more,len %d,dura %lld,need drop", bytes,
                     static_cast<long long>(diff));
            // The expected time stays, so the following buffers are measured against the same
            // point.
            return;
        } else if (diff < kGapPadMs) {
            // Advances by the audio's length rather than to the stamp, so jitter in the stamps is
            // not carried over.
            needAudioTime_ += bytes / static_cast<double>(kBytesPerMs);
        }
    }
    // Clearing the lowest bit drops an odd last byte, which would be half a sample.
    emit(reinterpret_cast<const uint8_t*>(pcm), static_cast<size_t>(bytes) & ~static_cast<size_t>(1), ms);
}

// Zero counts as unset, so the next captured buffer starts the time again.
void LiveAudioPath::reset() { needAudioTime_ = 0; }

// The data is copied, so the caller may reuse its buffer on return. Empty data or a missing sink
// emits nothing.
void LiveAudioPath::emit(const uint8_t* data, size_t bytes, int64_t ms) {
    if (bytes == 0 || !sink_) return;
    LivePcmChunk chunk;
    chunk.pcm.assign(data, data + bytes);
    chunk.ms = ms;
    sink_(std::move(chunk));
}
