/*
 * Connects FFmpeg to the kit's log and offers helpers around frames: allocation, test patterns and
 * tightly packed image buffers. After InitFFmpeg has installed the callback, each FFmpeg line,
 * LogPacket's included, runs through av_log_callback, which maps its level and passes the text on.
 * Frames come back owned by the caller, or null with nothing left allocated. Two pieces of state
 * are shared by the whole process: the line formatter's prefix flag, kept under a mutex, and the
 * tone clock, an atomic counter that FillAudioFrame advances.
 */
#include "OXKit/LiveBroadcast/FFmpegHelpers.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// A longer FFmpeg line is cut to this size, terminating zero included.
constexpr size_t kLogLineBytes = 10240;
constexpr size_t kErrorTextBytes = 64;
// Enough for the longest 64-bit number, 20 characters with its sign, and for any %.6g text.
constexpr size_t kTimeTextBytes = 32;
// FFmpeg puts colour hints above the level's low byte.
constexpr int kLevelMask = 0xff;

// The test tone: 344 Hz (both mono and left), 466 Hz on the right, at a
// 44.1 kHz phase clock that wraps after ten seconds.
constexpr double kToneLeftHz = 344.0;
constexpr double kToneRightHz = 466.0;
constexpr double kToneClockHz = 44100.0;
constexpr double kToneAmplitude = 2032.0;
// Ten seconds hold whole periods of both tones (3440 at 344 Hz, 4660 at 466 Hz), so the wrap makes
// no jump in the wave. Changed frequencies must keep that property.
constexpr int kToneWrap = 441000;
constexpr double kTwoPi = 6.283185307179586;

// The gradient: luma runs along both axes, each chroma plane along one, and
// every plane moves at its own speed with the frame index.
constexpr int kLumaStep = 3;
constexpr int kCbBase = 128;
constexpr int kCbStep = 2;
constexpr int kCrBase = 64;
constexpr int kCrStep = 5;

// FFmpeg's line formatter keeps whether the next line starts with a prefix;
// FFmpeg logs from several threads at once.
vrl::Mutex g_lineMutex;
// Starts at 1 so that the first line gets its prefix; FFmpeg then clears it after text without a
// newline, so that a continued line is not prefixed again.
int g_printPrefix VRL_GUARDED_BY(g_lineMutex) = 1;

// The next free sample index on the tone clock, always below kToneWrap.
std::atomic<int> g_toneSample{0};

// Returns 0 for a level that is not to be logged. The mask comes first because a coloured error
// carries extra high bits and would otherwise match no case.
int priorityOf(int level) {
    switch (level & kLevelMask) {
        case AV_LOG_PANIC:
        case AV_LOG_FATAL:
        case AV_LOG_ERROR:
            return VRL_LOG_ERROR;
        case AV_LOG_WARNING:
            return VRL_LOG_WARN;
        case AV_LOG_INFO:
            return VRL_LOG_INFO;
        case AV_LOG_DEBUG:
        case AV_LOG_TRACE:
            return VRL_LOG_DEBUG;
        default:
            return 0;
    }
}

// The marker for a missing time is the smallest 64-bit integer, which would print as a huge
// negative number.
std::string tsText(int64_t ts) {
    if (ts == AV_NOPTS_VALUE) return "NOPTS";
    char text[kTimeTextBytes];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(ts));
    return text;
}

// Ticks times the time base give seconds: 1500 ticks at 1/1000 print as 1.5. Six significant
// digits are kept, so 123456.789 s prints as 123457.
std::string timeText(int64_t ts, AVRational base) {
    if (ts == AV_NOPTS_VALUE) return "NOPTS";
    char text[kTimeTextBytes];
    std::snprintf(text, sizeof text, "%.6g", av_q2d(base) * static_cast<double>(ts));
    return text;
}

AVFrame* createAudioFrame(AVSampleFormat format, const AVChannelLayout& layout, int rate, int samples) {
    if (samples <= 0) return nullptr;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->format = format;
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    // The buffer is sized from the format, sample count and layout, so these must be set before it
    // is requested. Freeing the frame on failure also releases a layout that was already copied.
    if (av_channel_layout_copy(&frame->ch_layout, &layout) < 0 || av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    return frame;
}

// The two formats have the same plane layout and differ only in colour range, so one fill routine
// serves both.
bool isPlanar420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

bool InitFFmpeg() {
    // The level filters only FFmpeg's default output. The callback gets every line whatever the
    // level, so the kit's log still fills while FFmpeg itself stays quiet.
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(&av_log_callback);
    return true;
}

void av_log_callback(void* ctx, int level, const char* fmt, va_list args) {
    if (fmt == nullptr) return;
    // A va_list can be walked only once, so each of the two formatters gets its own copy.
    va_list forDefault;
    va_copy(forDefault, args);
    av_log_default_callback(ctx, level, fmt, forDefault);
    va_end(forDefault);
    const int priority = priorityOf(level);
    if (priority == 0) return;
    char line[kLogLineBytes];
    {
        // The lock covers just the formatting, which reads and updates the prefix flag. The
        // finished text is on this thread's stack, so it is logged outside the lock and a slow log
        // does not hold up other threads.
        vrl::LockGuard lock(g_lineMutex);
        va_list forLine;
        va_copy(forLine, args);
        av_log_format_line2(ctx, level, fmt, forLine, line, sizeof line, &g_printPrefix);
        va_end(forLine);
    }
    // The text goes through "%s" because a percent sign in it would otherwise be read as a format.
    VRL_LOG(priority, "%s", line);
}

std::string AVErrorToString(int error) {
    char text[kErrorTextBytes] = {0};
    // The result needs no check: for an unknown code FFmpeg writes a generic text with the number.
    av_strerror(error, text, sizeof text);
    return text;
}

void LogPacket(AVFormatContext* context, AVPacket* packet) {
    // The index is checked before it selects the stream whose time base turns the ticks into
    // seconds.
    if (context == nullptr || packet == nullptr || packet->stream_index < 0 ||
        static_cast<unsigned>(packet->stream_index) >= context->nb_streams) {
        return;
    }
    const AVRational base = context->streams[packet->stream_index]->time_base;
    // The temporary strings live until the end of this statement, so their pointers stay valid
    // during the call.
    av_log(context, AV_LOG_INFO, "pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s stream_index:%d\n",
           tsText(packet->pts).c_str(), timeText(packet->pts, base).c_str(), tsText(packet->dts).c_str(),
           timeText(packet->dts, base).c_str(), tsText(packet->duration).c_str(),
           timeText(packet->duration, base).c_str(), packet->stream_index);
}

AVFrame* CreateVideoFrame(AVPixelFormat format, int width, int height, int align) {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // Format and size must be set by now, as they determine the planes. An align of 0 lets FFmpeg
    // choose the row alignment.
    if (av_frame_get_buffer(frame, align) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    frame->key_frame = 0;
    // av_frame_free also sets the pointer to null, so a failure here returns null.
    if (av_frame_make_writable(frame) < 0) av_frame_free(&frame);
    return frame;
}

// Only the size comes from the context; the pixel format is the argument, even where the context
// has another.
AVFrame* CreateVideoFrame(AVCodecContext* context, AVPixelFormat format, int align) {
    if (context == nullptr) return nullptr;
    return CreateVideoFrame(format, context->width, context->height, align);
}

AVFrame* CreateAudioFrame(AVSampleFormat format, uint64_t channel_layout, int sample_rate, int samples) {
    AVChannelLayout layout{};
    // Fails for an empty mask, which gives a null frame.
    if (av_channel_layout_from_mask(&layout, channel_layout) < 0) return nullptr;
    AVFrame* frame = createAudioFrame(format, layout, sample_rate, samples);
    // The frame holds its own copy of the layout by now.
    av_channel_layout_uninit(&layout);
    return frame;
}

AVFrame* CreateAudioFrame(AVCodecContext* context, int samples) {
    if (context == nullptr) return nullptr;
    return createAudioFrame(context->sample_fmt, context->ch_layout, context->sample_rate, samples);
}

// Values wrap at 256 through the cast. With index 2, the luma at x 10, y 20 is 10 + 20 + 6 = 36.
// The planes are written directly, so the frame must be writable.
void FillVideoFrame(AVFrame* frame, int index) {
    if (frame == nullptr || !isPlanar420(frame->format)) return;
    for (int y = 0; y < frame->height; ++y) {
        // Rows are linesize bytes apart, which alignment can make larger than the width.
        uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x) row[x] = static_cast<uint8_t>(x + y + kLumaStep * index);
    }
    // Rounded up, so that an odd size keeps its last column and row: a width of 5 has 3 chroma
    // columns.
    const int chromaWidth = AV_CEIL_RSHIFT(frame->width, 1);
    const int chromaHeight = AV_CEIL_RSHIFT(frame->height, 1);
    for (int y = 0; y < chromaHeight; ++y) {
        uint8_t* cb = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
        uint8_t* cr = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
        for (int x = 0; x < chromaWidth; ++x) {
            cb[x] = static_cast<uint8_t>(kCbBase + y + kCbStep * index);
            cr[x] = static_cast<uint8_t>(kCrBase + x + kCrStep * index);
        }
    }
}

// Other formats and channel counts leave the frame untouched. The phase moves one clock step per
// sample whatever the frame's rate, so the 344 Hz tone plays at about 374 Hz in a 48 kHz frame.
void FillAudioFrame(AVFrame* frame) {
    if (frame == nullptr || frame->format != AV_SAMPLE_FMT_S16 || frame->nb_samples <= 0) return;
    const int channels = frame->ch_layout.nb_channels;
    if (channels != 1 && channels != 2) return;
    // Reserve this frame's stretch of the shared clock in one step, so that
    // two threads filling at once never reuse a phase.
    int start = g_toneSample.load();
    // A failed exchange reloads start, and the new end is computed again from it. From 440900, a
    // frame of 1024 samples moves the clock to 924.
    while (!g_toneSample.compare_exchange_weak(start, (start + frame->nb_samples) % kToneWrap)) {
    }
    auto* out = reinterpret_cast<int16_t*>(frame->data[0]);
    for (int i = 0; i < frame->nb_samples; ++i) {
        const double n = static_cast<double>((start + i) % kToneWrap);
        out[i * channels] = static_cast<int16_t>(std::sin(kTwoPi * kToneLeftHz * n / kToneClockHz) * kToneAmplitude);
        if (channels == 2) {
            out[i * channels + 1] =
                static_cast<int16_t>(std::sin(kTwoPi * kToneRightHz * n / kToneClockHz) * kToneAmplitude);
        }
    }
}

// buffer and size change only on success. Alignment 1 means no row padding: a 640x360 planar 4:2:0
// image takes 345600 bytes.
bool VideoFrameToBuffer(AVFrame* frame, std::unique_ptr<uint8_t[]>& buffer, int& size) {
    if (frame == nullptr) return false;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int bytes = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (bytes <= 0) return false;
    std::unique_ptr<uint8_t[]> packed(new uint8_t[static_cast<size_t>(bytes)]);
    if (av_image_copy_to_buffer(packed.get(), bytes, frame->data, frame->linesize, format, frame->width,
                                frame->height, 1) < 0) {
        return false;
    }
    buffer = std::move(packed);
    size = bytes;
    return true;
}

// The frame's format, width and height must be set beforehand, since they decide the plane offsets
// and the bytes needed. Bytes beyond one image are ignored.
bool VideoFrameFromBuffer(AVFrame* frame, const uint8_t* buffer, int size) {
    if (frame == nullptr || buffer == nullptr || size <= 0) return false;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int bytes = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (bytes <= 0 || size < bytes) return false;
    // FFmpeg's plane pointers are not const; the frame is only read from.
    return av_image_fill_arrays(frame->data, frame->linesize, const_cast<uint8_t*>(buffer), format, frame->width,
                                frame->height, 1) >= 0;
}

// Neither output is touched, so the result must be checked before they are used.
bool AudioFrameToBuffer(AVFrame*, std::unique_ptr<uint8_t[]>&, int&) { return false; }

bool AudioFrameFromBuffer(AVFrame*, const uint8_t*, int) { return false; }
