/*
 * Wraps FFmpeg's audio FIFO behind one owned pointer, fifo_. Init must succeed before writes or
 * reads can; each write first makes room, and both transfers then copy FFmpeg's sample count into
 * size_, which is what size() reports.
 */
#include "OXKit/LiveBroadcast/live_audio_fifo.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

live_audio_fifo::~live_audio_fifo() { uinit_ffmpeg_audio_fifo(); }

bool live_audio_fifo::init_ffmpeg_audio_fifo(int channels, int sample_format, int capacity) {
    uinit_ffmpeg_audio_fifo();
    channels_ = channels;
    sample_format_ = sample_format;
    capacity_ = capacity;
    // The allocation comes last, so it runs only with positive counts; on any failure fifo_ stays
    // null and later writes and reads return false.
    if (channels < 1 || capacity < 1 ||
        (fifo_ = av_audio_fifo_alloc(static_cast<AVSampleFormat>(sample_format), channels, capacity)) == nullptr) {
        VRL_LOGE("av_audio_fifo_alloc error\n");
        return false;
    }
    return true;
}

void live_audio_fifo::uinit_ffmpeg_audio_fifo() {
    if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
    size_ = 0;
}

int live_audio_fifo::realloc_ffmpeg_audio_fifo(int extra) {
    if (fifo_ == nullptr || extra < 0) return AVERROR(EINVAL);
    // FFmpeg takes the total size, not the increase: with 1000 samples held and 480 extra, it is
    // asked for 1480.
    const int ret = av_audio_fifo_realloc(fifo_, av_audio_fifo_size(fifo_) + extra);
    return ret < 0 ? ret : 0;
}

bool live_audio_fifo::ffmpeg_audio_fifo_write(char** planes, int samples) {
    if (fifo_ == nullptr || planes == nullptr || samples < 0) return false;
    if (realloc_ffmpeg_audio_fifo(samples) < 0) {
        VRL_LOGE("error av_audio_fifo_realloc\n");
        return false;
    }
    const int written = av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), samples);
    size_ = av_audio_fifo_size(fifo_);
    if (written <= 0 || written < samples) {
        VRL_LOGE("error av_audio_fifo_write\n");
        return false;
    }
    return true;
}

bool live_audio_fifo::ffmpeg_audio_fifo_read(char** planes, int samples) {
    // A short FIFO is left untouched: asking for 1024 with 1000 held returns false and keeps all
    // 1000.
    if (fifo_ == nullptr || planes == nullptr || samples < 1 || av_audio_fifo_size(fifo_) < samples) return false;
    const int read = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(planes), samples);
    size_ = av_audio_fifo_size(fifo_);
    if (read < samples) {
        VRL_LOGE("error av_audio_fifo_read\n");
        return false;
    }
    return true;
}
