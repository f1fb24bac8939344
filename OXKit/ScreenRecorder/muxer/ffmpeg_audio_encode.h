#pragma once
// PCM to AAC (or another FFmpeg audio encoder) for the recording writer.
// Input of any chunk size is converted to the encoder's sample format when it
// differs, gathered into encoder frames, and each AAC packet comes out behind
// a 7-byte ADTS header. Numbers are FFmpeg's (codec 86018 AAC, sample format
// 1 signed 16-bit interleaved, 8 32-bit float planar). Times are milliseconds.

#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/muxer/ffmpeg_audio_fifo.h"
#include "OXKit/ScreenRecorder/muxer/ffmpeg_pcm_resample.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// What an ADTS header needs from the AudioSpecificConfig.
struct cclass_adts_context {
    int valid = 0;
    int profile = 0;  // audio object type - 1
    int sampling_index = 0;
    int channel_config = 0;
};

class cclass_ffmpeg_audio_encode {
public:
    static constexpr int kAacCodecId = 86018;
    static constexpr int kAdtsHeaderBytes = 7;
    // The largest converted chunk one call accepts.
    static constexpr int kMaxConvertedBytes = 16384;

    cclass_ffmpeg_audio_encode() = default;
    virtual ~cclass_ffmpeg_audio_encode();
    cclass_ffmpeg_audio_encode(const cclass_ffmpeg_audio_encode&) = delete;
    cclass_ffmpeg_audio_encode& operator=(const cclass_ffmpeg_audio_encode&) = delete;

    // 1 on success, 0 on failure. *sample_format is rewritten to the
    // encoder's own format when the encoder does not take the given one.
    int init_ffmpeg_audio_encode(int codec_id, int* sample_rate, int* channels, int* sample_format, int* frame_size,
                                 int bit_rate);
    void uinit_ffmpeg_audio_encode();
    // Adds `bytes` of PCM (`samples` per channel) and encodes at most one
    // frame. On entry *out_bytes is the capacity of `out`. Returns 1 with a
    // packet in `out` and its times in *pts / *dts, else 0 with *out_bytes 0.
    int ffmpeg_audio_encode(const char* pcm, int bytes, int64_t* pts, int64_t* dts, int samples, char* out,
                            int* out_bytes);
    void ffmpeg_audio_encode_get_info(int* channels, int* sample_rate, int* sample_format, int* frame_size,
                                      int* bit_rate) const;

    static bool check_sample_fmt(const AVCodec* codec, int* sample_format);
    // Reads object type, frequency index and channel configuration; 0 or -1.
    static int aac_decode_extradata(cclass_adts_context* adts, const unsigned char* data, int length);
    // Writes the 7 header bytes for a payload of `payload_length` bytes.
    static void aac_set_adts_head(const cclass_adts_context* adts, unsigned char* out, int payload_length);

private:
    int encodeOneFrame(int64_t* pts, int64_t* dts, char* out, int* out_bytes);

    std::unique_ptr<cclass_ffmpeg_pcm_resample> resample_;
    std::unique_ptr<cclass_ffmpeg_audio_fifo> fifo_;
    double next_pts_ms_ = -1;
    double next_dts_ms_ = -1;
    const AVCodec* codec_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    cclass_adts_context adts_;
    int codec_id_ = kAacCodecId;
    int channels_ = 2;
    int sample_rate_ = 48000;
    int sample_format_ = 1;
    int frame_size_ = 1024;
    int bit_rate_ = 128000;
};

// The flat interface over an opaque handle; a null handle is ignored.
extern "C" {
void* user_inter_init_ffmpeg_audio_encode(int codec_id, int* sample_rate, int* channels, int* sample_format,
                                          int* frame_size, int bit_rate);
void user_inter_uinit_ffmpeg_audio_encode(void* handle);
int user_inter_ffmpeg_audio_encode(void* handle, char* pcm, int bytes, int64_t* pts, int64_t* dts, int samples,
                                   char* out, int* out_bytes);
void user_inter_ffmpeg_audio_encode_get_info(void* handle, int* channels, int* sample_rate, int* sample_format,
                                             int* frame_size, int* bit_rate);
void* inter_init_ffmpeg_audio_encode(int codec_id, int* sample_rate, int* channels, int* sample_format,
                                     int* frame_size, int bit_rate);
void inter_uinit_ffmpeg_audio_encode(void* handle);
int inter_ffmpeg_audio_encode(void* handle, char* pcm, int bytes, int64_t* pts, int64_t* dts, int samples, char* out,
                              int* out_bytes);
void inter_ffmpeg_audio_encode_get_info(void* handle, int* channels, int* sample_rate, int* sample_format,
                                        int* frame_size, int* bit_rate);
}
