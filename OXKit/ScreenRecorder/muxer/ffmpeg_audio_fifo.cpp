/*
 * Wraps libavutil's sample queue so that a write grows it by what arrives and a read either finds
 * its full count or is refused. A successful init must come first; write and read then refresh
 * size_, which size() reports.
 */
#include "OXKit/ScreenRecorder/muxer/ffmpeg_audio_fifo.h"

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

cclass_ffmpeg_audio_fifo::~cclass_ffmpeg_audio_fifo() { uinit_ffmpeg_audio_fifo(); }

int cclass_ffmpeg_audio_fifo::init_ffmpeg_audio_fifo(int channels, int sample_format, int samples_per_frame) {
    // Drops the earlier queue first, so a second init loses any samples still held.
    uinit_ffmpeg_audio_fifo();
    channels_ = channels;
    sample_format_ = sample_format;
    samples_per_frame_ = samples_per_frame;
    if (channels < 1 || samples_per_frame < 1 ||
        (fifo_ = av_audio_fifo_alloc(static_cast<AVSampleFormat>(sample_format), channels, samples_per_frame)) ==
            nullptr) {
        VRL_LOGE("av_audio_fifo_alloc error\n");
        return 0;
    }
    return 1;
}

void cclass_ffmpeg_audio_fifo::uinit_ffmpeg_audio_fifo() {
    if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
    size_ = 0;
}

int cclass_ffmpeg_audio_fifo::ffmpeg_audio_fifo_write(char** planes, int samples) {
    if (fifo_ == nullptr || planes == nullptr || samples < 0) return 0;
    // Makes room for the held samples plus the new ones: with 600 held and 1024 arriving, 1624 are
    // asked for.
    if (av_audio_fifo_realloc(fifo_, av_audio_fifo_size(fifo_) + samples) < 0) {
        VRL_LOGE("error av_audio_fifo_realloc\n");
        return 0;
    }
    const int written = av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), samples);
    size_ = av_audio_fifo_size(fifo_);
    if (written < samples) {
        VRL_LOGE("error av_audio_fifo_write\n");
        return 0;
    }
    return 1;
}

int cclass_ffmpeg_audio_fifo::ffmpeg_audio_fifo_read(char** planes, int samples) {
    // Testing the held count first leaves a short queue untouched: with 1000 held and 1024 wanted,
    // nothing is taken.
    if (fifo_ == nullptr || planes == nullptr || samples < 1 || av_audio_fifo_size(fifo_) < samples) return 0;
    const int read = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(planes), samples);
    size_ = av_audio_fifo_size(fifo_);
    if (read < samples) {
        VRL_LOGE("error av_audio_fifo_read\n");
        return 0;
    }
    return 1;
}
