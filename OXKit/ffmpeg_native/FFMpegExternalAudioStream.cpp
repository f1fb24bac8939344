/*
 * Converts blocks of interleaved 16-bit PCM between sample rates and channel counts with one
 * libswresample context. The caller sizes the buffer, sets up the converter, then calls resample
 * for each block and reads the result from the internal buffer before the next call overwrites it.
 * Samples that do not fit stay inside the context, so consecutive blocks depend on each other
 * until clean drops that state. Closing is final: resample then answers 0.
 */
#include "OXKit/ffmpeg_native/FFMpegExternalAudioStream.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr int kBytesPerSample = 2;  // signed 16-bit interleaved on both sides
// One in this many conversions from a foreign thread is logged.
constexpr uint32_t kThreadDiffLogRatio = 50;
constexpr size_t kErrorTextBytes = 64;

uint64_t currentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

bool rateInRange(int rate) {
    return rate >= FFMpegExternalAudioStream::kMinRate && rate <= FFMpegExternalAudioStream::kMaxRate;
}

bool channelsInRange(int channels) { return channels >= 1 && channels <= FFMpegExternalAudioStream::kMaxChannels; }

}  // namespace

// Both formats must stay 16-bit interleaved, because the byte arithmetic in resample relies on
// kBytesPerSample. A new stream is valid but converts nothing until init_resample succeeds.
FFMpegExternalAudioStream::FFMpegExternalAudioStream()
    : inSampleFormat_(AV_SAMPLE_FMT_S16), outSampleFormat_(AV_SAMPLE_FMT_S16) {
    VRL_LOGI("ctor %p", static_cast<void*>(this));
}

FFMpegExternalAudioStream::~FFMpegExternalAudioStream() {
    swr_free(&swr_);
    VRL_LOGI("dtor %p", static_cast<void*>(this));
}

// Only ever grows the buffer. Swapping with an empty vector frees the old block before the new one
// is allocated, so the two never exist together; a pointer taken earlier from getBufferPtr dangles
// after growth.
void FFMpegExternalAudioStream::make_sure_buffer_size(size_t bytes) {
    if (bytes == 0 || buffer_.size() >= bytes) return;
    // The contents need not survive: the caller copies out after every conversion.
    std::vector<uint8_t>().swap(buffer_);
    buffer_.resize(bytes);
}

// Can be called again on a live stream to change rates or channels. The stored parameters change
// only on success, while any failure clears inited_, which makes resample answer 0 until a later
// set-up works.
void FFMpegExternalAudioStream::init_resample(int outRate, int outChannels, int inRate, int inChannels) {
    // The layout helpers and the rate rescaling divide by these, and an
    // application can pass anything: refuse what no converter can honour.
    if (!rateInRange(outRate) || !rateInRange(inRate) || !channelsInRange(outChannels) ||
        !channelsInRange(inChannels)) {
        VRL_LOGE("init_resample refused: rates %d -> %d, channels %d -> %d. %p", inRate, outRate, inChannels,
                 outChannels, static_cast<void*>(this));
        inited_ = false;
        return;
    }
    AVChannelLayout outLayout;
    AVChannelLayout inLayout;
    av_channel_layout_default(&outLayout, outChannels);
    av_channel_layout_default(&inLayout, inChannels);
    // swr_alloc_set_opts2 allocates when handed an empty context and
    // reconfigures an existing one.
    const int ret = swr_alloc_set_opts2(&swr_, &outLayout, static_cast<AVSampleFormat>(outSampleFormat_), outRate,
                                        &inLayout, static_cast<AVSampleFormat>(inSampleFormat_), inRate, 0, nullptr);
    // The converter keeps its own copies of the layouts, so the local ones can go whether or not
    // the call succeeded.
    av_channel_layout_uninit(&outLayout);
    av_channel_layout_uninit(&inLayout);
    if (ret < 0 || !swr_) {
        VRL_LOGE("Could not allocate resampler context\n");
        inited_ = false;
        return;
    }
    if (swr_init(swr_) < 0) {
        VRL_LOGW("Failed to initialize the resampling context\n");
        inited_ = false;
        return;
    }
    outRate_ = outRate;
    outChannels_ = outChannels;
    inRate_ = inRate;
    inChannels_ = inChannels;
    inited_ = true;
    // Every successful set-up, including the one clean makes, turns the calling thread into the
    // expected one.
    setupThread_ = currentThreadId();
    VRL_LOGI("init_resample_ok::%d, %d, %d, %d. %p", inChannels_, outChannels_, inRate_, outRate_,
             static_cast<void*>(this));
}

int FFMpegExternalAudioStream::resample(size_t outCapacity, const uint8_t* data, size_t bytes) {
    if (!valid_ || !inited_ || !swr_) return 0;
    const uint64_t now = currentThreadId();
    // A foreign thread does not stop the conversion; only about one such call in 50 is logged, to
    // keep the log readable.
    if (now != setupThread_ && VRLUtils::fastRandom() % kThreadDiffLogRatio == 0) {
        VRL_LOGE("audio stream %p threadid diff: old:%lld, now:%lld", static_cast<void*>(this),
                 static_cast<long long>(setupThread_), static_cast<long long>(now));
    }
    // Null data with zero bytes is accepted: it is how a caller drains samples still held in the
    // converter.
    if (!data && bytes > 0) return -1;
    // Samples here are counted per channel: 1764 bytes of stereo are 1764 / 2 / 2 = 441.
    const int64_t inSamples = inChannels_ < 1 ? 0 : static_cast<int64_t>(bytes / kBytesPerSample / inChannels_);
    // The delay is asked for in input-rate units so that it can be added to the new samples.
    // Without delay, 441 samples from 44100 to 48000 Hz give 480; rounding up leaves room for a
    // fractional last sample.
    const int64_t wanted = av_rescale_rnd(swr_get_delay(swr_, inRate_) + inSamples, outRate_, inRate_, AV_ROUND_UP);
    // Never write past what the caller can take nor past the buffer: the
    // remainder stays in the converter's delay line for the next block.
    const size_t room = std::min(outCapacity, buffer_.size());
    // Whole sample frames only: 1000 bytes of stereo room hold 1000 / 4 = 250, so of 480 wanted
    // samples 250 are written and 1000 bytes returned.
    const int64_t fits = static_cast<int64_t>(room / (static_cast<size_t>(outChannels_) * kBytesPerSample));
    const int outSamples = static_cast<int>(std::min(wanted, fits));
    if (outSamples <= 0 && inSamples == 0) return 0;
    uint8_t* out = buffer_.empty() ? nullptr : buffer_.data();
    const uint8_t* in = data;
    // With no output room the input is still passed in and buffered. With no input, the null
    // pointer tells swr_convert to flush what it holds.
    const int converted =
        swr_convert(swr_, outSamples > 0 ? &out : nullptr, std::max(outSamples, 0), inSamples > 0 ? &in : nullptr,
                    static_cast<int>(inSamples));
    if (converted < 0) {
        char text[kErrorTextBytes] = {0};
        av_strerror(converted, text, sizeof(text));
        VRL_LOGE("resample external audio failed. this:%p, outputSizeLimit:%d, input data:%p, size:%d, "
                 "dst_nb_samples:%d, src_nb_samples:%d. ret:%d, %s",
                 static_cast<void*>(this), static_cast<int>(outCapacity), static_cast<const void*>(data),
                 static_cast<int>(bytes), outSamples, static_cast<int>(inSamples), converted, text);
        return -1;
    }
    return outChannels_ * converted * kBytesPerSample;
}

void FFMpegExternalAudioStream::clean_swr() {
    if (swr_) swr_close(swr_);
}

// Closing the context discards delayed samples but also makes it unusable, so it is set up again
// with the same parameters if it had been set up before.
void FFMpegExternalAudioStream::clean() {
    clean_swr();
    if (inited_) init_resample(outRate_, outChannels_, inRate_, inChannels_);
}

void FFMpegExternalAudioStream::close() {
    if (!valid_) return;
    // Cleared first and never set again, so a second close returns at once.
    valid_ = false;
    clean();
    swr_free(&swr_);
}

OXExternalAudioStreamImpl* FFMpegExternalAudioStreamImplFactory(OXExternalAudioStream* /*stream*/) {
    return new FFMpegExternalAudioStream();
}
