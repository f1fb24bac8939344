#pragma once
// Converts and scales raw images with libswscale: one input size and pixel
// format to one output size and format, set at init. Formats are FFmpeg's
// numbers (0 planar YUV 4:2:0). Errors are printed on standard output.

#include <cstdint>
#include <vector>

struct SwsContext;
struct AVFrame;

class cclass_ffmpeg_yuv_scaled {
public:
    cclass_ffmpeg_yuv_scaled() = default;
    virtual ~cclass_ffmpeg_yuv_scaled();
    cclass_ffmpeg_yuv_scaled(const cclass_ffmpeg_yuv_scaled&) = delete;
    cclass_ffmpeg_yuv_scaled& operator=(const cclass_ffmpeg_yuv_scaled&) = delete;

    // 1 on success, 0 on failure (the object stays releasable).
    int init_ffmpeg_yuv_scaled(int in_width, int in_height, int in_pixel_format, int out_width, int out_height,
                               int out_pixel_format);
    void uinit_ffmpeg_yuv_scaled();
    // Scales one input image of `bytes` bytes into `output`; on entry
    // *output_bytes is the capacity of `output`. Returns 1 with
    // *output_bytes the output image's size, or 0 with *output_bytes 0 (not
    // initialised, an image shorter than one input image, a capacity below
    // one output image, or the scaler produced nothing).
    int ffmpeg_yuv_scaled(const char* image, int bytes, char* output, int* output_bytes);

private:
    SwsContext* sws_ = nullptr;
    int flags_ = 4;  // bicubic
    AVFrame* in_frame_ = nullptr;
    AVFrame* out_frame_ = nullptr;
    std::vector<uint8_t> in_buffer_;
    std::vector<uint8_t> out_buffer_;
    int in_size_ = 0;
    int out_size_ = 0;
    int in_width_ = 0;
    int in_height_ = 0;
    int in_pixel_format_ = -1;
    int out_width_ = 640;
    int out_height_ = 480;
    int out_pixel_format_ = 0;
};
