/*
 * Maps an FFmpeg encoder name to a family and uses the family to choose option presets, bitrate
 * rules and whether a live rate change can hold. The pre_open functions write into a context that
 * already has its codec and rates, and must run before avcodec_open2; the post_open function just
 * logs the result. Nothing here keeps state between calls, so everything depends on the context
 * and values passed in.
 */
#include "OXKit/ffmpeg_native/FFmpegEncoderRateControl.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kCodecH264 = AV_CODEC_ID_H264;
constexpr const char* kSoftwarePreset = "superfast";
constexpr int kSubpelQuality = 4;
constexpr int kTrellis = 1;
constexpr int kLookahead = 4;
constexpr int kCrfDefault = 20;
constexpr int kNalHrdCbr = 2;
constexpr int kMeMethodHex = 1;
// Pixel counts below 640x360 may fall back to a software session.
constexpr int64_t kSmallPictureLimit = 230399;
// videoRateToQP's table.
constexpr int kQpBestBitrate = 6400000;
// The scale runs from 2 at the best bitrate to 38 at the worst, six steps for each doubling.
constexpr int kQpBest = 2;
constexpr int kQpBaseBitrate = 100000;
constexpr int kQpWorst = 38;
constexpr int kQpStep = 6;

bool isH264(const AVCodecContext* c) { return c->codec_id == kCodecH264; }

// Results of the option calls are dropped, so an option the codec does not know is skipped and the
// rest still apply.
void setCommonH264(AVCodecContext* c) {
    av_opt_set(c->priv_data, "avcintra-class", "-1", 0);
    av_opt_set(c->priv_data, "tune", "psnr", 0);
    av_opt_set(c->priv_data, "level", "5.1", 0);
    av_opt_set(c->priv_data, "forced-idr", "1", 0);
    av_opt_set(c->priv_data, "profile", "high", 0);
    av_opt_set_int(c->priv_data, "me_method", kMeMethodHex, 0);
    c->me_subpel_quality = kSubpelQuality;
    c->trellis = kTrellis;
    // Without B-frames packets leave in input order, which lets one timestamp serve as both pts
    // and dts.
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_PSNR;
    av_opt_set_int(c->priv_data, "rc-lookahead", kLookahead, 0);
    av_opt_set_int(c->priv_data, "mbtree", 1, 0);
}

}  // namespace

namespace vrl {
namespace encoder {

// Each limit includes its own value except the last: a ratio of 2 gives 1.25, while 33/30 gives
// 1.0 because exactly 1.1 is not above 1.1. Narrowing to float first makes that comparison exact.
float softwareMultiplier(double x) {
    const float xf = static_cast<float>(x);
    if (xf >= 6) return 2.0f;
    if (xf >= 4) return 1.5f;
    if (xf >= 3) return 1.3f;
    if (xf >= 2) return 1.25f;
    if (xf >= 1.5f) return 1.2f;
    if (xf > 1.1f) return 1.1f;
    return 1.0f;
}

// A software request for 1000000 with the encoder at 30 and the wrapper at 15 has ratio 2, so it
// becomes 1250000. NVENC H.264 at 50000000 is held to 37000000, while NVENC HEVC is not capped.
// The product is computed in float, so values above 16777216 may be rounded slightly.
int64_t applyBitrateRule(int64_t v, EncoderType family, int codecId, int encoderFps, int wrapperFps) {
    if (v < kMinRuleBitrate) return v;
    if (family == ENCODER_TYPE_NVENC && v >= kNvencH264Cap && codecId == kCodecH264) v = kNvencH264Cap;
    float m = 1.0f;
    if (family == ENCODER_TYPE_SOFTWARE && wrapperFps > 0)
        m = softwareMultiplier(static_cast<double>(encoderFps) / static_cast<double>(wrapperFps));
    return static_cast<int64_t>(static_cast<float>(v) * m);
}

// For an encoder opened at 2000000, a request for 1500000 fits and its maximum becomes 1500000;
// 3000000 does not fit. Constant-quality mode accepts without touching `f`, as the bitrate does
// not steer it, and an unknown opening rate is refused.
bool fitX264LiveChange(RateFields& f, int64_t openedBitRate, RateControlMethod method) {
    switch (method) {
        case RATE_CONTROL_CQP: return true;
        case RATE_CONTROL_CBR: return false;
        default: break;
    }
    if (openedBitRate <= 0 || f.bitRate > openedBitRate) return false;
    f.maxRate = f.bitRate;
    return true;
}

}  // namespace encoder
}  // namespace vrl

// The first matching substring decides. A name that matches none, such as h264_mf, is logged and
// reported as unsupported.
EncoderType getEncoderType(const char* name) {
    if (name == nullptr) return ENCODER_TYPE_UNSUPPORTED;
    if (std::strstr(name, "videotoolbox")) return ENCODER_TYPE_VIDEOTOOLBOX;
    if (std::strstr(name, "libx264") || std::strstr(name, "libx265")) return ENCODER_TYPE_SOFTWARE;
    if (std::strstr(name, "qsv")) return ENCODER_TYPE_QSV;
    if (std::strstr(name, "amf")) return ENCODER_TYPE_AMF;
    if (std::strstr(name, "nvenc")) return ENCODER_TYPE_NVENC;
    if (std::strstr(name, "libvpx")) return ENCODER_TYPE_LIBVPX;
    VRL_LOGW("unsupported encoder type:%s", name);
    return ENCODER_TYPE_UNSUPPORTED;
}

EncoderType getEncoderType(AVCodecContext* c) {
    return c && c->codec ? getEncoderType(c->codec->name) : ENCODER_TYPE_UNSUPPORTED;
}

void pre_open_encoder_vbr(AVCodecContext* c, VideoContentType) {
    // The preset goes to libx264 and libx265 alike; the detailed settings that follow are for
    // H.264.
    av_opt_set(c->priv_data, "preset", kSoftwarePreset, 0);
    if (isH264(c)) setCommonH264(c);
}

void pre_open_encoder_cbr(AVCodecContext* c, VideoContentType) {
    av_opt_set(c->priv_data, "preset", kSoftwarePreset, 0);
    if (!isH264(c)) return;
    setCommonH264(c);
    // Minimum and maximum are pinned to the average, so bit_rate must already hold its final
    // value.
    c->rc_min_rate = c->bit_rate;
    c->rc_max_rate = c->bit_rate;
    if (av_opt_set_int(c->priv_data, "nal-hrd", kNalHrdCbr, 0) < 0)
        VRL_LOGE("av_opt_set - context: %p, nal-hrd: cbr", static_cast<void*>(c));
}

void pre_open_encoder_cqp(AVCodecContext* c, VideoContentType content) {
    av_opt_set(c->priv_data, "preset", kSoftwarePreset, 0);
    if (!isH264(c)) return;
    setCommonH264(c);
    int crf = kCrfDefault;
    if (content == VIDEO_CONTENT_SCREEN) {
        // The bitrate is turned into a quality here and cleared further down, so this must stay
        // first. At 800000 the screen value is 20, the same as the default for other content.
        crf = videoRateToQP(static_cast<int>(c->bit_rate));
        VRL_LOGI("RF %d,bitrate %lld", crf, static_cast<long long>(c->bit_rate));
    }
    av_opt_set_int(c->priv_data, "crf", crf, 0);
    c->bit_rate = 0;
    c->rc_max_rate = 0;
}

// Methods other than CQP and CBR get the variable-rate preset, so the answer is true for every
// method.
bool pre_open_encoder_sw(AVCodecContext* c, RateControlMethod method, VideoContentType content) {
    if (method == RATE_CONTROL_CQP)
        pre_open_encoder_cqp(c, content);
    else if (method == RATE_CONTROL_CBR)
        pre_open_encoder_cbr(c, content);
    else
        pre_open_encoder_vbr(c, content);
    return true;
}

// Constant bitrate and constant quality switch real-time mode off, and the other methods switch it
// on. CBR also clears the maximum rate, leaving the average as the target.
void pre_open_encoder_videotoolbox(AVCodecContext* c, RateControlMethod method, VideoContentType) {
    if (method == RATE_CONTROL_CBR) {
        c->rc_max_rate = 0;
        av_opt_set_int(c->priv_data, "realtime", 0, 0);
    } else if (method == RATE_CONTROL_CQP) {
        av_opt_set_int(c->priv_data, "realtime", 0, 0);
    } else {
        VRL_LOGI("setting options for toolbox:\n");
        const int ret = av_opt_set(c->priv_data, "realtime", "1", 0);
        if (ret < 0) VRL_LOGW("set realtime to toolbox failed:%d\n", ret);
    }
    // 640x360 is 230400 pixels, one above the limit, so it does not qualify, while 640x359 does.
    // The widening cast keeps large sizes from overflowing int.
    if (static_cast<int64_t>(c->width) * c->height <= kSmallPictureLimit) av_opt_set(c->priv_data, "allow_sw", "1", 0);
}

// Families without a preset leave the context untouched and answer false. The two supported
// families need a non-null context with its private data allocated.
bool pre_open_encoder_hw(AVCodecContext* c, EncoderType family, RateControlMethod method, VideoContentType content) {
    switch (family) {
        case ENCODER_TYPE_SOFTWARE: return pre_open_encoder_sw(c, method, content);
        case ENCODER_TYPE_VIDEOTOOLBOX: pre_open_encoder_videotoolbox(c, method, content); return true;
        default:
            VRL_LOGW("unsupported pre-open : %s", c && c->codec ? c->codec->name : "");
            return false;
    }
}

void post_open_encoder_hw(AVCodecContext* c, EncoderType family, RateControlMethod method, VideoContentType content) {
    if (family == ENCODER_TYPE_SOFTWARE) {
        VRL_LOGI("codec context: %p, rc method: %d, video content: %d, bitrate: %lld, min bitrate: %lld, max bitrate: "
                 "%lld, rc buffer size: %d, time base: %d/%d, framerate: %d/%d, size: (%dx%d)",
                 static_cast<void*>(c), static_cast<int>(method), static_cast<int>(content),
                 static_cast<long long>(c->bit_rate), static_cast<long long>(c->rc_min_rate),
                 static_cast<long long>(c->rc_max_rate), c->rc_buffer_size, c->time_base.num, c->time_base.den,
                 c->framerate.num, c->framerate.den, c->width, c->height);
    } else if (family == ENCODER_TYPE_VIDEOTOOLBOX) {
        VRL_LOGI("codec context: %p, rc method: %d, video content: %d, bitrate: %lld, max bitrate: %lld, time base: "
                 "%d/%d, framerate: %d/%d, size: (%dx%d)",
                 static_cast<void*>(c), static_cast<int>(method), static_cast<int>(content),
                 static_cast<long long>(c->bit_rate), static_cast<long long>(c->rc_max_rate), c->time_base.num,
                 c->time_base.den, c->framerate.num, c->framerate.den, c->width, c->height);
    }
}

void show_encoder_config(AVCodecContext*, EncoderType) {}

// Changes nothing itself: the answer tells the owner whether the fields it stored can take effect.
// VideoToolbox is not accepted here either and ends in the warning.
bool change_encoder_config_hw(VRLVideoEncoder*, AVCodecContext* c, EncoderType family) {
    if (family == ENCODER_TYPE_SOFTWARE) {
        // libx265 reads its rate settings only when it opens.
        return c && c->codec && std::strstr(c->codec->name, "libx265") == nullptr;
    }
    VRL_LOGW("unsupported encoder to change config:%s", c && c->codec ? c->codec->name : "");
    return false;
}

// The division is on integers: 1000000 gives 10, log2 is about 3.32, and 38 - 19.9 is cut to 18.
// At 6400000 the formula gives 2 and up to 199999 it gives 38, so it joins both fixed ends without
// a jump.
int videoRateToQP(int bitrate) {
    if (bitrate > kQpBestBitrate) return kQpBest;
    if (bitrate < kQpBaseBitrate) return kQpWorst;
    return static_cast<int>(kQpWorst - kQpStep * std::log2(static_cast<double>(bitrate / kQpBaseBitrate)));
}

// The marks stay on the frame, so one that is reused must have its picture type reset, or the next
// encode is forced to a key frame too.
bool force_encode_iframe_default(AVCodecContext* c, AVFrame* frame) {
    if (!c || !frame) return false;
    frame->key_frame = 1;
    frame->pict_type = AV_PICTURE_TYPE_I;
    return true;
}

bool force_encode_iframe_hw(AVCodecContext* c, AVFrame* frame, EncoderType) {
    return force_encode_iframe_default(c, frame);
}

int wait_iframe_buffer_cnt(AVCodecContext*, EncoderType) { return vrl::encoder::kWaitIFrameBufferCnt; }

const AVCodec* find_encoder_by_name(const char* name) {
    return name ? avcodec_find_encoder_by_name(name) : nullptr;
}

extern "C" {
AVPacket* ox_create_avpacket() { return av_packet_alloc(); }
void* ox_av_malloc(size_t n) { return av_malloc(n); }
// Clears just the local copy of the pointer; the caller's own pointer is stale afterwards and must
// not be used.
void ox_delete_avpacket(AVPacket* packet) { av_packet_free(&packet); }
// Takes the address of the caller's pointer, not the pointer itself, and sets it to null after
// freeing.
void ox_av_freep(void* pointerToPointer) { av_freep(pointerToPointer); }
uint8_t* ox_pkt_data(AVPacket* packet) { return packet ? packet->data : nullptr; }
// One value for both times is right for streams without reordered frames.
void ox_set_ts_both(AVPacket* packet, int64_t ts) {
    if (!packet) return;
    packet->pts = ts;
    packet->dts = ts;
}
// Returns 0, or a negative FFmpeg error when the payload cannot be allocated.
int ox_av_new_packet(AVPacket* packet, int size) { return av_new_packet(packet, size); }
}
