#pragma once
// Cuts PCM of any chunk size into encoder frames: samples go in as they come
// and come out only in whole requests. Sample formats are FFmpeg's numbers.

struct AVAudioFifo;

class cclass_ffmpeg_audio_fifo {
public:
    cclass_ffmpeg_audio_fifo() = default;
    virtual ~cclass_ffmpeg_audio_fifo();
    cclass_ffmpeg_audio_fifo(const cclass_ffmpeg_audio_fifo&) = delete;
    cclass_ffmpeg_audio_fifo& operator=(const cclass_ffmpeg_audio_fifo&) = delete;

    // 1 on success, 0 on failure.
    int init_ffmpeg_audio_fifo(int channels, int sample_format, int samples_per_frame);
    void uinit_ffmpeg_audio_fifo();
    // `planes` holds one plane per channel for planar formats, one otherwise.
    int ffmpeg_audio_fifo_write(char** planes, int samples);
    // 0 without a message while fewer than `samples` are held.
    int ffmpeg_audio_fifo_read(char** planes, int samples);
    int size() const { return size_; }

private:
    AVAudioFifo* fifo_ = nullptr;
    int size_ = 0;
    int channels_ = 2;
    int sample_format_ = 1;
    int samples_per_frame_ = 1024;
};
