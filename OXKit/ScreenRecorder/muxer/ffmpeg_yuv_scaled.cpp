/*
 * Runs each image through two owned buffers: the caller's bytes are copied into in_buffer_, scaled
 * into out_buffer_ and copied out from there. Init sizes the buffers and points two AVFrames at
 * them; the frames own no pixels, so the vectors must not be resized until uinit. A failed init or
 * an uinit leaves sws_ null, and scaling then returns 0.
 */
#include "OXKit/ScreenRecorder/muxer/ffmpeg_yuv_scaled.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {
// Image sizes and plane layouts without row padding.
constexpr int kAlign = 1;
// Room for two images, as the buffers are sized.
constexpr int kBufferImages = 2;
}  // namespace

cclass_ffmpeg_yuv_scaled::~cclass_ffmpeg_yuv_scaled() { uinit_ffmpeg_yuv_scaled(); }

int cclass_ffmpeg_yuv_scaled::init_ffmpeg_yuv_scaled(int in_width, int in_height, int in_pixel_format, int out_width,
                                                     int out_height, int out_pixel_format) {
    uinit_ffmpeg_yuv_scaled();
    in_width_ = in_width;
    in_height_ = in_height;
    in_pixel_format_ = in_pixel_format;
    out_width_ = out_width;
    out_height_ = out_height;
    out_pixel_format_ = out_pixel_format;
    const auto in_format = static_cast<AVPixelFormat>(in_pixel_format);
    const auto out_format = static_cast<AVPixelFormat>(out_pixel_format);
    sws_ = sws_getContext(in_width, in_height, in_format, out_width, out_height, out_format, flags_, nullptr, nullptr,
                          nullptr);
    // Formats or sizes swscale cannot handle come back as null.
    if (sws_ == nullptr) {
        std::printf("Cannot initialize the conversion context\n");
        return 0;
    }
    // Bytes of one packed image: 640x480 in 4:2:0 takes 640 * 480 * 3 / 2 = 460800. Errors are
    // negative, so the tests for <= 0 have to come before the casts to size_t.
    in_size_ = av_image_get_buffer_size(in_format, in_width, in_height, kAlign);
    out_size_ = av_image_get_buffer_size(out_format, out_width, out_height, kAlign);
    in_frame_ = av_frame_alloc();
    if (in_frame_ == nullptr || in_size_ <= 0) {
        std::printf("Could not allocate in audio frame\n");
        uinit_ffmpeg_yuv_scaled();
        return 0;
    }
    in_buffer_.assign(static_cast<size_t>(in_size_) * kBufferImages, 0);
    out_frame_ = av_frame_alloc();
    if (out_frame_ == nullptr || out_size_ <= 0) {
        std::printf("Could not allocate audio frame\n");
        uinit_ffmpeg_yuv_scaled();
        return 0;
    }
    out_buffer_.assign(static_cast<size_t>(out_size_) * kBufferImages, 0);
    // Stores plane pointers into the vectors, so both have to have their final size by now.
    if (av_image_fill_arrays(in_frame_->data, in_frame_->linesize, in_buffer_.data(), in_format, in_width, in_height,
                             kAlign) < 0 ||
        av_image_fill_arrays(out_frame_->data, out_frame_->linesize, out_buffer_.data(), out_format, out_width,
                             out_height, kAlign) < 0) {
        std::printf("Cannot initialize the conversion context\n");
        uinit_ffmpeg_yuv_scaled();
        return 0;
    }
    return 1;
}

// Copes with any half-built state, since av_frame_free accepts a null frame and nulls the pointer
// it is given. Init relies on that for its failure paths.
void cclass_ffmpeg_yuv_scaled::uinit_ffmpeg_yuv_scaled() {
    if (sws_ != nullptr) sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&in_frame_);
    av_frame_free(&out_frame_);
    in_buffer_.clear();
    out_buffer_.clear();
    in_size_ = out_size_ = 0;
}

int cclass_ffmpeg_yuv_scaled::ffmpeg_yuv_scaled(const char* image, int bytes, char* output, int* output_bytes) {
    if (output_bytes == nullptr) return 0;
    const int capacity = *output_bytes;
    *output_bytes = 0;
    if (sws_ == nullptr || image == nullptr || output == nullptr) return 0;
    // A shorter image would be scaled together with whatever the buffer
    // held before.
    if (bytes < in_size_) {
        std::printf("error in_yuv_data_size : %d m_in_yuv_size : %d\n", bytes, in_size_);
        return 0;
    }
    // Copies at most the two images the buffer holds: for 460800-byte images, an input of 1000000
    // bytes is cut to 921600. Only the first image is scaled.
    std::memcpy(in_buffer_.data(), image, std::min(in_buffer_.size(), static_cast<size_t>(bytes)));
    // Hands over the whole image as one slice from row 0; the result is the number of output rows
    // written.
    if (sws_scale(sws_, in_frame_->data, in_frame_->linesize, 0, in_height_, out_frame_->data, out_frame_->linesize) <=
        0) {
        std::printf("error sws_scale\n");
        return 0;
    }
    // Tested after scaling, but before the first write to output, so a refused caller's buffer is
    // unchanged.
    if (capacity < out_size_) {
        std::printf("error out_yuv_data_size : %d m_out_yuv_buf_size : %d\n", capacity, out_size_);
        return 0;
    }
    // Copies one image, although the buffer has room for two.
    std::memcpy(output, out_buffer_.data(), static_cast<size_t>(out_size_));
    *output_bytes = out_size_;
    return 1;
}
