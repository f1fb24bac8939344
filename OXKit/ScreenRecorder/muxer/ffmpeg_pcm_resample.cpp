/*
 * Pushes PCM through one SwrContext: init builds and opens it from the stream parameters,
 * ffmpeg_resample feeds it one chunk and copies out what it gives back, and uinit or the
 * destructor frees it. Output lands first in the scratch vector converted_, so the caller's buffer
 * is written only once the produced size is known to fit. The context holds samples between calls,
 * so chunks have to arrive in stream order and one object serves one stream. Init has to succeed
 * before anything converts; calling it again starts a new stream.
 */
#include "OXKit/ScreenRecorder/muxer/ffmpeg_pcm_resample.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Channel counts the converter writes out (mono, or stereo plane by plane).
constexpr int kMaxOutChannels = 2;
// The widest input a caller may hand over at once, in samples per channel.
constexpr int kMaxInSamples = 1 << 20;

}  // namespace

cclass_ffmpeg_pcm_resample::~cclass_ffmpeg_pcm_resample() { uinit_ffmpeg_resample(); }

int cclass_ffmpeg_pcm_resample::init_ffmpeg_resample(int in_channels, int in_sample_rate, int in_sample_format,
                                                     int out_channels, int out_sample_rate, int out_sample_format) {
    // Frees the context of an earlier init, which would leak otherwise; samples it still held back
    // are dropped.
    uinit_ffmpeg_resample();
    in_channels_ = in_channels;
    in_sample_rate_ = in_sample_rate;
    in_sample_format_ = in_sample_format;
    out_channels_ = out_channels;
    out_sample_rate_ = out_sample_rate;
    out_sample_format_ = out_sample_format;
    // The fields are stored before this check, so ffmpeg_resample_get_out_info reports the
    // requested values even after a refusal. An unknown sample format has a size of 0 bytes and
    // fails here.
    if (in_channels < 1 || out_channels < 1 || in_sample_rate < 1 || out_sample_rate < 1 ||
        av_get_bytes_per_sample(static_cast<AVSampleFormat>(in_sample_format)) < 1 ||
        av_get_bytes_per_sample(static_cast<AVSampleFormat>(out_sample_format)) < 1) {
        VRL_LOGE("Failed to initialize the resampling context\n");
        return 0;
    }
    swr_ = swr_alloc();
    if (swr_ == nullptr) {
        VRL_LOGE("Could not allocate resampler context\n");
        return 0;
    }
    AVChannelLayout in_layout;
    AVChannelLayout out_layout;
    // Picks FFmpeg's default layout for the count, such as mono for 1 and stereo for 2. The option
    // setter copies the layout, so both locals can be released before swr_init.
    av_channel_layout_default(&in_layout, in_channels);
    av_channel_layout_default(&out_layout, out_channels);
    av_opt_set_chlayout(swr_, "in_chlayout", &in_layout, 0);
    av_opt_set_int(swr_, "in_sample_rate", in_sample_rate, 0);
    av_opt_set_sample_fmt(swr_, "in_sample_fmt", static_cast<AVSampleFormat>(in_sample_format), 0);
    av_opt_set_chlayout(swr_, "out_chlayout", &out_layout, 0);
    av_opt_set_int(swr_, "out_sample_rate", out_sample_rate, 0);
    av_opt_set_sample_fmt(swr_, "out_sample_fmt", static_cast<AVSampleFormat>(out_sample_format), 0);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    // The options take effect here, so they all have to be set first. swr_free also nulls swr_,
    // which later calls read as not initialised.
    if (swr_init(swr_) < 0) {
        VRL_LOGE("Failed to initialize the resampling context\n");
        swr_free(&swr_);
        return 0;
    }
    return 1;
}

// Works on an object that was never initialised and may run twice. The stream parameters stay, so
// the output info can still be asked for.
void cclass_ffmpeg_pcm_resample::uinit_ffmpeg_resample() {
    if (swr_ != nullptr) swr_free(&swr_);
    converted_.clear();
    converted_.shrink_to_fit();
}

int cclass_ffmpeg_pcm_resample::ffmpeg_resample(const char* pcm, int bytes, int samples, int pts, int dts, char* out,
                                                int* out_bytes, int* out_samples, int* out_pts, int* out_dts) {
    // *out_bytes is both input and output: the capacity is read before the zero goes in, and every
    // later failure then leaves 0 there.
    const int capacity = out_bytes != nullptr ? *out_bytes : 0;
    if (out_bytes != nullptr) *out_bytes = 0;
    if (out_samples != nullptr) *out_samples = 0;
    if (swr_ == nullptr || out == nullptr || out_bytes == nullptr || pcm == nullptr || samples < 1 ||
        samples > kMaxInSamples) {
        return 0;
    }
    // Init does not test this limit, so an object set up for six output channels opens but
    // converts nothing.
    if (out_channels_ > kMaxOutChannels) {
        VRL_LOGE("error ffmpeg_resample m_out_channels : %d\n", out_channels_);
        return 0;
    }
    const AVSampleFormat in_fmt = static_cast<AVSampleFormat>(in_sample_format_);
    const AVSampleFormat out_fmt = static_cast<AVSampleFormat>(out_sample_format_);
    // The last argument is the alignment; 1 means no padding. 1024 samples of 16-bit stereo need
    // 1024 * 2 * 2 = 4096 bytes. Extra bytes past that are ignored.
    const int needed = av_samples_get_buffer_size(nullptr, in_channels_, samples, in_fmt, 1);
    if (needed < 0 || bytes < needed) {
        VRL_LOGE("ffmpeg_resample::avcodec_fill_audio_frame error\n");
        return 0;
    }
    const uint8_t* in_planes[AV_NUM_DATA_POINTERS] = {};
    // Copies no samples, just points into pcm: one plane for interleaved input, one per channel
    // for planar.
    if (av_samples_fill_arrays(const_cast<uint8_t**>(in_planes), nullptr, reinterpret_cast<const uint8_t*>(pcm),
                               in_channels_, samples, in_fmt, 1) < 0) {
        VRL_LOGE("ffmpeg_resample::avcodec_fill_audio_frame error\n");
        return 0;
    }
    // Room for everything the converter may give back now, its delay included.
    const int room = swr_get_out_samples(swr_, samples);
    if (room < 0) return 0;
    // FFmpeg refuses a buffer size for 0 samples, so one sample stands in when room is 0.
    // swr_convert still gets the real room.
    const int room_bytes = av_samples_get_buffer_size(nullptr, out_channels_, room > 0 ? room : 1, out_fmt, 1);
    if (room_bytes < 0) return 0;
    // The vector keeps its storage between calls, so steady chunk sizes stop allocating. A resize
    // may move it, hence the plane pointers are worked out afterwards.
    converted_.resize(static_cast<size_t>(room_bytes));
    uint8_t* out_planes[AV_NUM_DATA_POINTERS] = {};
    av_samples_fill_arrays(out_planes, nullptr, converted_.data(), out_channels_, room > 0 ? room : 1, out_fmt, 1);
    const int produced = swr_convert(swr_, out_planes, room, in_planes, samples);
    if (produced < 0) {
        VRL_LOGE("ffmpeg_resample error swr_convert: %d\n", produced);
        return 0;
    }
    const int size = av_samples_get_buffer_size(nullptr, out_channels_, produced, out_fmt, 1);
    // For 0 samples the size is an error code, so it is tested only when something was produced.
    // The converter has already taken the input by now: passing the same chunk again would feed it
    // twice.
    if (produced > 0 && (size < 0 || size > capacity)) {
        VRL_LOGE("ffmpeg_resample output of %d bytes does not fit %d\n", size, capacity);
        return 0;
    }
    if (produced > 0) {
        // In converted_ the planes lie room samples apart, while the caller gets them packed by
        // what was produced. 1000 stereo float samples make size 8000 and plane 4000, so the
        // second channel starts at out + 4000. A single planar channel is one block and takes the
        // other branch.
        if (av_sample_fmt_is_planar(out_fmt) != 0 && out_channels_ > 1) {
            const int plane = size / out_channels_;
            for (int c = 0; c < out_channels_; ++c) memcpy(out + c * plane, out_planes[c], static_cast<size_t>(plane));
        } else {
            memcpy(out, out_planes[0], static_cast<size_t>(size));
        }
    }
    *out_bytes = produced > 0 ? size : 0;
    if (out_samples != nullptr) *out_samples = produced;
    // Timestamps count samples: at 44100 to 48000, a pts of 44100 becomes 48000. av_rescale
    // multiplies without 32-bit overflow and rounds to nearest.
    if (out_pts != nullptr) *out_pts = static_cast<int>(av_rescale(pts, out_sample_rate_, in_sample_rate_));
    if (out_dts != nullptr) *out_dts = static_cast<int>(av_rescale(dts, out_sample_rate_, in_sample_rate_));
    return 1;
}

// Gives the values of the last init, or the class defaults before one; a null pointer skips its
// value.
void cclass_ffmpeg_pcm_resample::ffmpeg_resample_get_out_info(int* out_channels, int* out_sample_rate,
                                                              int* out_sample_format, int* out_frame_samples) const {
    if (out_channels != nullptr) *out_channels = out_channels_;
    if (out_sample_rate != nullptr) *out_sample_rate = out_sample_rate_;
    if (out_sample_format != nullptr) *out_sample_format = out_sample_format_;
    if (out_frame_samples != nullptr) *out_frame_samples = out_frame_samples_;
}
