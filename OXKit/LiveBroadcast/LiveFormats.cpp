/*
 * Fills the records that describe a stream's sound and picture, and checks them. FFmpeg derives
 * the channel mask and the byte size from the plain numbers; the IsValid methods test the stored
 * numbers alone.
 */
#include "OXKit/LiveBroadcast/LiveFormats.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace {
constexpr int kSigned16 = 1;
constexpr unsigned kLastSampleFormat = 11;
constexpr unsigned kLastPixelFormat = 192;
constexpr unsigned kMaxSide = 8192;
constexpr unsigned kMaxFrameRate = 60;
}  // namespace

AudioFormat::AudioFormat(int channel_count, int rate) { Reset(channel_count, rate); }

AudioFormat::AudioFormat(int format, int channel_count, int rate) { Reset(format, channel_count, rate); }

void AudioFormat::Reset(int channel_count, int rate) { Reset(kSigned16, channel_count, rate); }

void AudioFormat::Reset(int format, int channel_count, int rate) {
    sample_format = format;
    channels = channel_count;
    sample_rate = rate;
    AVChannelLayout layout{};
    channel_layout = 0;
    if (channel_count > 0) {
        av_channel_layout_default(&layout, channel_count);
        // A channel count without a standard layout gets no native order, so its mask stays 0.
        if (layout.order == AV_CHANNEL_ORDER_NATIVE) channel_layout = layout.u.mask;
        av_channel_layout_uninit(&layout);
    }
    // With one sample and alignment 1 the result has no padding: signed 16-bit mono gives 2,
    // stereo 4.
    bytes_per_frame = (channel_count > 0 && static_cast<unsigned>(format) <= kLastSampleFormat)
                          ? av_samples_get_buffer_size(nullptr, channel_count, 1, static_cast<AVSampleFormat>(format), 1)
                          : 0;
    frame_samples = 0;
}

bool AudioFormat::IsValid() const {
    // The cast makes a negative format huge, so one comparison refuses both -1 and 12.
    return static_cast<unsigned>(sample_format) <= kLastSampleFormat && channels > 0 && sample_rate > 0;
}

VideoFormat::VideoFormat(int format, int w, int h, int fps) { Reset(format, w, h, fps); }

void VideoFormat::Reset(int format, int w, int h, int fps) {
    pixel_format = format;
    width = w;
    height = h;
    frame_rate = fps;
}

bool VideoFormat::IsValid() const {
    // Accepts sides of 1 to 8192 and rates of 1 to 60; 0 is refused.
    return static_cast<unsigned>(pixel_format) <= kLastPixelFormat && width >= 1 &&
           static_cast<unsigned>(width) <= kMaxSide && height >= 1 && static_cast<unsigned>(height) <= kMaxSide &&
           frame_rate >= 1 && static_cast<unsigned>(frame_rate) <= kMaxFrameRate;
}
