#pragma once
// Writes encoded audio and video packets into a local MP4, MOV, MKV or FLV
// file with FFmpeg's muxers. ADTS-framed AAC is turned into the raw form the
// containers store; each stream's times are kept strictly increasing. The
// file is opened by the kit itself (LocalFileOutput), so a path cannot make
// FFmpeg reach for a protocol, and a symbolic link at the file's own name is
// refused rather than followed (links among its folders are followed); an
// existing regular file is replaced. Codec, sample and pixel format numbers
// are FFmpeg's (27 H.264, 173 HEVC, 86018 AAC); times given to it are ms.

#include <cstdint>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/muxer/LocalFileOutput.h"

struct AVBSFContext;
struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVStream;

class cclass_ffmpeg_mux {
public:
    static constexpr int kH264 = 27;
    static constexpr int kHevc = 173;
    static constexpr int kAac = 86018;

    cclass_ffmpeg_mux() = default;
    virtual ~cclass_ffmpeg_mux();
    cclass_ffmpeg_mux(const cclass_ffmpeg_mux&) = delete;
    cclass_ffmpeg_mux& operator=(const cclass_ffmpeg_mux&) = delete;

    // 1 when the file is open with its header written, else 0 (the writer
    // can still be closed).
    int init_output(const char* url, int width, int height, int frame_rate, int video_codec_id, int pixel_format,
                    int bit_rate, const char* extradata, int extradata_len, int channels, int sample_format,
                    int sample_rate, int audio_codec_id, int frame_size, int audio_bit_rate);
    // Writes the trailer and closes the file. 1 when the file was finished
    // whole: header, trailer and every byte reached the file system; 0 when
    // anything on the way failed (a full disk, a vanished directory) or no
    // file was ever opened.
    int uinit_output();
    // 1 when at least one packet went to the container.
    int write_frame(const char* video, int video_len, int64_t video_pts, int64_t video_dts, int key_frame,
                    const char* audio, int audio_len, int64_t audio_pts, int64_t audio_dts);

    // The errno of the first write the file system refused for good (ENOSPC,
    // EDQUOT, EROFS, EIO, EFBIG): nothing more can reach the file. 0 while
    // none did.
    int writeError() const { return write_error_; }
    // The muxer names the writer accepts (FFmpeg's).
    static bool allowedFormat(const char* name);

private:
    AVStream* add_out_stream2(AVFormatContext* context, int media_type);
    int audio_support(const AVCodec* codec, int* channels, int* sample_rate, int* sample_format);
    int video_support(const AVCodec* codec, int* pixel_format);
    bool writePacket(AVStream* stream, const char* data, int len, int64_t pts_ms, int64_t dts_ms, bool key,
                     int64_t* last_pts, int64_t* last_dts);
    void freeAll();
    // Keeps the first lasting file-system failure among `result` and the
    // output's own error state.
    void noteWriteError(int result);

    AVFormatContext* format_context_ = nullptr;
    int header_written_ = 0;
    LocalFileOutput file_;
    AVStream* video_stream_ = nullptr;
    AVStream* audio_stream_ = nullptr;
    AVCodecContext* video_context_ = nullptr;
    AVCodecContext* audio_context_ = nullptr;
    const AVCodec* video_codec_ = nullptr;
    const AVCodec* audio_codec_ = nullptr;
    AVBSFContext* bsf_context_ = nullptr;
    std::string url_;
    int width_ = 720;
    int height_ = 576;
    int frame_rate_ = 25;
    int video_codec_id_ = kH264;
    int pixel_format_ = 0;
    int bit_rate_ = 400000;
    std::vector<uint8_t> extradata_;
    int channels_ = 2;
    int sample_format_ = 1;
    int sample_rate_ = 48000;
    int audio_codec_id_ = kAac;
    int frame_size_ = 1024;
    int audio_bit_rate_ = 128000;
    int64_t last_audio_pts_ = -1;
    int64_t last_audio_dts_ = -1;
    int64_t last_video_pts_ = -1;
    int64_t last_video_dts_ = -1;
    int64_t audio_ok_ = 0;
    int64_t video_ok_ = 0;
    int64_t audio_failed_ = 0;
    int64_t video_failed_ = 0;
    int write_error_ = 0;
};

extern "C" {
void* user_inter_init_mux(const char* url, int width, int height, int frame_rate, int video_codec_id,
                          int pixel_format, int bit_rate, char* extradata, int extradata_len, int channels,
                          int sample_format, int sample_rate, int audio_codec_id, int frame_size, int audio_bit_rate);
// 1 when the file was finished whole (see uinit_output), else 0.
int user_inter_uinit_mux(void* handle);
int user_inter_write_frame_mux(void* handle, const char* video, int video_len, int64_t video_pts, int64_t video_dts,
                               int key_frame, const char* audio, int audio_len, int64_t audio_pts,
                               int64_t audio_dts);
// The errno of the first write the file system refused for good (see
// writeError), 0 while none did or without a writer.
int user_inter_write_error_mux(void* handle);
int user_inter_parser_videoinfo(const char* frame, int length, int codec_id, int* width, int* height,
                                int* pixel_format);
void* inter_init_mux(const char* url, int width, int height, int frame_rate, int video_codec_id, int pixel_format,
                     int bit_rate, char* extradata, int extradata_len, int channels, int sample_format,
                     int sample_rate, int audio_codec_id, int frame_size, int audio_bit_rate);
int inter_uinit_mux(void* handle);
int inter_write_frame_mux(void* handle, const char* video, int video_len, int64_t video_pts, int64_t video_dts,
                          int key_frame, const char* audio, int audio_len, int64_t audio_pts, int64_t audio_dts);
int inter_write_error_mux(void* handle);
int inter_parser_videoinfo(const char* frame, int length, int codec_id, int* width, int* height, int* pixel_format);
}
