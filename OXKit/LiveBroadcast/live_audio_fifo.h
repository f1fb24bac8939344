#pragma once
// Cuts the live push's PCM, which comes in chunks of any size, into encoder
// frames: samples go in as they come and come out only in whole requests.
// Sample formats are FFmpeg's numbers (1 signed 16-bit interleaved).

struct AVAudioFifo;

class live_audio_fifo {
public:
    live_audio_fifo() = default;
    ~live_audio_fifo();
    live_audio_fifo(const live_audio_fifo&) = delete;
    live_audio_fifo& operator=(const live_audio_fifo&) = delete;

    // Room for `capacity` samples to begin with; it grows with each write.
    bool init_ffmpeg_audio_fifo(int channels, int sample_format, int capacity);
    void uinit_ffmpeg_audio_fifo();
    // `planes` holds one plane per channel for planar formats, one otherwise.
    // Writing no samples counts as a failure.
    bool ffmpeg_audio_fifo_write(char** planes, int samples);
    // False without a message while fewer than `samples` are held.
    bool ffmpeg_audio_fifo_read(char** planes, int samples);
    // Makes room for `extra` samples beyond those held: 0, or FFmpeg's
    // negative error code.
    int realloc_ffmpeg_audio_fifo(int extra);
    int size() const { return size_; }

private:
    static constexpr int kDefaultChannels = 2;
    static constexpr int kDefaultSampleFormat = 1;
    static constexpr int kDefaultCapacity = 1024;

    AVAudioFifo* fifo_ = nullptr;
    int size_ = 0;
    int channels_ = kDefaultChannels;
    int sample_format_ = kDefaultSampleFormat;
    int capacity_ = kDefaultCapacity;
};
