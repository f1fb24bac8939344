/*
 * Opens the X display through FFmpeg's x11grab device, decodes its packets into one reused frame
 * and lets the caller's source convert that frame. Create has to succeed before Grab, which either
 * converts the last frame again or has ReadFrame fetch a new one, while Process converts the last
 * frame whatever its age. The mutex stays held from the read through the conversion, because
 * another user's read would overwrite the frame being converted.
 */
#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCaptureFFmpeg.h"

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr char kScreenInput[] = "x11grab";
// The input reads the screen only; no name it is given may reach a protocol.
constexpr char kProtocolWhitelist[] = "file";
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kReuseShareOfInterval = 3;
}  // namespace

ScreenCaptureFFmpeg::~ScreenCaptureFFmpeg() { Destroy(); }

// How long a decoded frame may serve again, in milliseconds. At 12 fps the interval is 1000 / 12 =
// 83 and a third of it 27; at 5 fps the third would be 66, so the cap of 50 applies. A rate below
// 1 gives 0 and never reaches the division.
int64_t ScreenCaptureFFmpeg::ReuseWindowMs(int fps) {
    if (fps < 1) return 0;
    return std::min<int64_t>(kMsPerSecond / fps / kReuseShareOfInterval, kMaxReuseMs);
}

AVFormatContext* ScreenCaptureFFmpeg::CreateFormatContext(int fps) {
    avdevice_register_all();
    const AVInputFormat* input = av_find_input_format(kScreenInput);
    if (!input) return nullptr;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        VRL_LOGE("avformat_open_input ret: %d", AVERROR(ENODEV));
        return nullptr;
    }
    AVDictionary* options = nullptr;
    // Without a rate the option is left out and the device falls back on its own default.
    if (fps > 0) av_dict_set_int(&options, "framerate", fps, 0);
    av_dict_set(&options, "draw_mouse", "1", 0);
    av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
    AVFormatContext* format = nullptr;
    const int ret = avformat_open_input(&format, display, input, &options);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed
    // after success and failure alike.
    av_dict_free(&options);
    if (ret < 0) {
        VRL_LOGE("avformat_open_input ret: %d", ret);
        return nullptr;
    }
    av_dump_format(format, 0, display, 0);
    return format;
}

// Keeps the new context local until it is open, freeing it on each failure after its allocation,
// and only then stores it in decoder_. The format stays the caller's to close. The lock is taken
// in here, which is why Create calls this before locking.
bool ScreenCaptureFFmpeg::OpenDecoder(AVFormatContext* format, int& stream_index) {
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    int ret = avcodec_parameters_to_context(ctx, format->streams[index]->codecpar);
    if (ret < 0) {
        VRL_LOGE("avcodec_parameters_to_context ret: %d", ret);
        avcodec_free_context(&ctx);
        return false;
    }
    ret = avcodec_open2(ctx, codec, nullptr);
    if (ret < 0) {
        VRL_LOGE("avcodec_open2 ret: %d", ret);
        avcodec_free_context(&ctx);
        return false;
    }
    vrl::LockGuard lock(mutex_);
    decoder_ = ctx;
    stream_index = index;
    return true;
}

bool ScreenCaptureFFmpeg::Create(std::unique_ptr<ScreenSourcePosix>& source) {
    if (!source) return false;
    AVFormatContext* format = CreateFormatContext(source->fps_);
    if (!format) return false;
    int index = -1;
    if (!OpenDecoder(format, index)) {
        avformat_close_input(&format);
        return false;
    }
    vrl::LockGuard lock(mutex_);
    format_ = format;
    stream_index_ = index;
    frame_ = av_frame_alloc();
    if (!frame_) {
        avcodec_free_context(&decoder_);
        avformat_close_input(&format_);
        stream_index_ = -1;
        return false;
    }
    created_ = true;
    // When the stream's parameters carry no size, one frame is read so that the decoder can learn
    // it; GetSize reports the decoder's size.
    if (decoder_->width <= 0 || decoder_->height <= 0) ReadFrame();
    return true;
}

bool ScreenCaptureFFmpeg::ReadFrame() {
    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    int ret = 0;
    for (;;) {
        ret = av_read_frame(format_, packet);
        if (ret == AVERROR(EAGAIN)) continue;
        if (ret < 0) break;
        if (packet->stream_index == stream_index_) break;
        // A packet of another stream has to drop its data before the next read fills the same
        // packet, or that data would leak.
        av_packet_unref(packet);
    }
    if (ret < 0) {
        VRL_LOGE("av_read_frame ret: %d", ret);
        av_packet_free(&packet);
        return false;
    }
    ret = avcodec_send_packet(decoder_, packet);
    // The decoder keeps its own reference to the data, so the packet can go before the result is
    // checked.
    av_packet_free(&packet);
    if (ret < 0) {
        VRL_LOGE("avcodec_send_packet ret: %d", ret);
        return false;
    }
    ret = avcodec_receive_frame(decoder_, frame_);
    if (ret < 0) {
        VRL_LOGE("avcodec_receive_frame ret: %d", ret);
        return false;
    }
    decoded_ = true;
    // Taken after decoding, so the reuse window in Grab counts from the finished frame and not
    // from the start of the read.
    frame_time_ = vrl::KitClock::steadyMs();
    return true;
}

bool ScreenCaptureFFmpeg::ProcessLocked(std::unique_ptr<ScreenSourcePosix>& source,
                                        std::shared_ptr<FFMpegVideoImageBuffer>& out) {
    // The frame is allocated in Create but holds no picture until the first decode.
    return decoded_ && source->Process(frame_, out);
}

bool ScreenCaptureFFmpeg::Process(std::unique_ptr<ScreenSourcePosix>& source,
                                  std::shared_ptr<FFMpegVideoImageBuffer>& out) {
    if (!source) return false;
    vrl::LockGuard lock(mutex_);
    return ProcessLocked(source, out);
}

bool ScreenCaptureFFmpeg::Grab(std::unique_ptr<ScreenSourcePosix>& source,
                               std::shared_ptr<FFMpegVideoImageBuffer>& out) {
    out.reset();
    if (!source) return false;
    vrl::LockGuard lock(mutex_);
    if (!created_) {
        VRL_LOGE("Invalid call to Grab %p\n", static_cast<void*>(this));
        return false;
    }
    // A snapshot user (no frame rate) always gets the screen as it is now.
    if (decoded_ && source->fps_ >= 1 && vrl::KitClock::steadyMs() < frame_time_ + ReuseWindowMs(source->fps_)) {
        // The kept frame serves only while it has the size the source was given; otherwise a new
        // one is read below. A conversion that fails here counts as an error and is not retried
        // with a fresh read.
        if (frame_->width == source->origin_size_.width && frame_->height == source->origin_size_.height) {
            if (ProcessLocked(source, out)) {
                ++reused_;
                return true;
            }
            ++error_;
            return false;
        }
        VRL_LOGW("src size: (%dx%d), frame size: (%dx%d)", source->origin_size_.width, source->origin_size_.height,
                 frame_->width, frame_->height);
    }
    if (!ReadFrame()) {
        ++error_;
        return false;
    }
    // Counts frames read from the screen, so a grab whose conversion then fails adds to both
    // captured_ and error_.
    ++captured_;
    if (ProcessLocked(source, out) && out) return true;
    ++error_;
    return false;
}

bool ScreenCaptureFFmpeg::IsCreated() {
    vrl::LockGuard lock(mutex_);
    return created_;
}

OXVideoSize ScreenCaptureFFmpeg::GetSize() {
    vrl::LockGuard lock(mutex_);
    if (!created_ || !decoder_) return OXVideoSize{};
    return OXVideoSize{decoder_->width, decoder_->height};
}

int64_t ScreenCaptureFFmpeg::captured() {
    vrl::LockGuard lock(mutex_);
    return captured_;
}

int64_t ScreenCaptureFFmpeg::reused() {
    vrl::LockGuard lock(mutex_);
    return reused_;
}

// Takes the mutex, so it waits for a grab in progress. Clearing created_ makes a second call
// return early, which lets the destructor follow an explicit call, and makes later grabs fail
// before they touch the freed pointers.
void ScreenCaptureFFmpeg::Destroy() {
    vrl::LockGuard lock(mutex_);
    if (!created_) return;
    created_ = false;
    stream_index_ = -1;
    frame_time_ = 0;
    decoded_ = false;
    av_frame_free(&frame_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
    VRL_LOGI("captured: %lld, reused: %lld, error: %lld\n", static_cast<long long>(captured_),
             static_cast<long long>(reused_), static_cast<long long>(error_));
    captured_ = reused_ = error_ = 0;
}
