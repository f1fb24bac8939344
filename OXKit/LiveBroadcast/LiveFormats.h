#pragma once
// The audio and video formats a live stream is opened with. Numbers are
// FFmpeg's (sample format 1 signed 16-bit interleaved, pixel format 0 I420).

#include <cstdint>

struct AudioFormat {
    int sample_format = 0;
    uint64_t channel_layout = 0;
    int sample_rate = 0;
    // Bytes of one sample of every channel.
    int bytes_per_frame = 0;
    int channels = 0;
    // Filled in the writer's copy once its encoder is open.
    int frame_samples = 0;

    AudioFormat() = default;
    AudioFormat(int channels, int sample_rate);
    AudioFormat(int sample_format, int channels, int sample_rate);
    void Reset(int channels, int sample_rate);
    void Reset(int sample_format, int channels, int sample_rate);
    bool IsValid() const;
};

struct VideoFormat {
    int pixel_format = 0;
    int width = 0;
    int height = 0;
    int frame_rate = 0;

    VideoFormat() = default;
    VideoFormat(int pixel_format, int width, int height, int frame_rate);
    void Reset(int pixel_format, int width, int height, int frame_rate);
    bool IsValid() const;
};
