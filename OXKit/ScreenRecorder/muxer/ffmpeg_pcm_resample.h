#pragma once
// Converts PCM between sample formats, rates and channel counts with
// libswresample, keeping the converter's state from one call to the next so
// that a rate change has no seam at chunk boundaries. Formats are FFmpeg's
// numbers (1 signed 16-bit interleaved, 8 32-bit float planar).

#include <cstdint>
#include <vector>

struct SwrContext;

class cclass_ffmpeg_pcm_resample {
public:
    cclass_ffmpeg_pcm_resample() = default;
    virtual ~cclass_ffmpeg_pcm_resample();
    cclass_ffmpeg_pcm_resample(const cclass_ffmpeg_pcm_resample&) = delete;
    cclass_ffmpeg_pcm_resample& operator=(const cclass_ffmpeg_pcm_resample&) = delete;

    // 1 on success, 0 on failure.
    int init_ffmpeg_resample(int in_channels, int in_sample_rate, int in_sample_format, int out_channels,
                             int out_sample_rate, int out_sample_format);
    void uinit_ffmpeg_resample();
    // Converts `samples` input samples (per channel, `bytes` bytes). On entry
    // *out_bytes is the capacity of `out` (0 or less: no limit is known and
    // nothing is converted). On success *out_bytes and *out_samples hold what
    // the converter actually produced, which with a rate change lags the
    // input by the filter's delay; planar output is written plane after
    // plane. Returns 1, or 0 with *out_bytes 0.
    int ffmpeg_resample(const char* pcm, int bytes, int samples, int pts, int dts, char* out, int* out_bytes,
                        int* out_samples, int* out_pts, int* out_dts);
    void ffmpeg_resample_get_out_info(int* out_channels, int* out_sample_rate, int* out_sample_format,
                                      int* out_frame_samples) const;

private:
    SwrContext* swr_ = nullptr;
    std::vector<uint8_t> converted_;
    int in_channels_ = 0;
    int in_sample_rate_ = 0;
    int in_sample_format_ = -1;
    int out_channels_ = 2;
    int out_sample_rate_ = 48000;
    int out_sample_format_ = 1;
    int out_frame_samples_ = 1024;
};
