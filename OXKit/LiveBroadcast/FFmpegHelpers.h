#pragma once
// Small FFmpeg helpers offered with the live stream writer: the kit's log as
// FFmpeg's log, error texts, packet logging, frame allocation, test patterns
// and packed-buffer conversions of raw video frames.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

// Silences FFmpeg's own output and routes its lines into the kit's log
// through av_log_callback (process-wide). Always true.
bool InitFFmpeg();
// FFmpeg's log callback: panic, fatal and error lines go to the kit's log as
// errors, warnings as warnings, info as info, debug and trace as debug;
// verbose lines are left out. FFmpeg's own output also gets the line, at its
// own level.
void av_log_callback(void* ctx, int level, const char* fmt, va_list args);

// FFmpeg's text for an error code (at most 63 characters).
std::string AVErrorToString(int error);

// Logs the packet's times (raw and in seconds of its stream) at info level
// through FFmpeg.
void LogPacket(AVFormatContext* context, AVPacket* packet);

// A writable frame with its own buffers; null on failure.
AVFrame* CreateVideoFrame(AVPixelFormat format, int width, int height, int align);
AVFrame* CreateVideoFrame(AVCodecContext* context, AVPixelFormat format, int align);
AVFrame* CreateAudioFrame(AVSampleFormat format, uint64_t channel_layout, int sample_rate, int samples);
AVFrame* CreateAudioFrame(AVCodecContext* context, int samples);

// Test patterns: a moving gradient over planar 4:2:0 frames (index moves
// it), and tones into signed 16-bit interleaved mono or stereo frames (the
// tone's phase runs on across calls, for the whole process).
void FillVideoFrame(AVFrame* frame, int index);
void FillAudioFrame(AVFrame* frame);

// Copies the frame's image into a new tightly packed buffer.
bool VideoFrameToBuffer(AVFrame* frame, std::unique_ptr<uint8_t[]>& buffer, int& size);
// Points the frame's planes into a packed image of the frame's format and
// size; the caller keeps the buffer alive while the frame is used, and no
// copy is made. False when the buffer is shorter than one image.
bool VideoFrameFromBuffer(AVFrame* frame, const uint8_t* buffer, int size);
// Not offered for audio: both return false.
bool AudioFrameToBuffer(AVFrame* frame, std::unique_ptr<uint8_t[]>& buffer, int& size);
bool AudioFrameFromBuffer(AVFrame* frame, const uint8_t* buffer, int size);
