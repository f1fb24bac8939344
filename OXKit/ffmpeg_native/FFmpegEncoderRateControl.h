#pragma once
// Per-family configuration of an FFmpeg video encoder: the family told from
// the encoder's name, the bitrate rule, the option presets applied before
// opening, the live bitrate change, the quality value for constant-quality
// screen content, the key-frame helpers and the packet helpers.

#include <cstddef>
#include <cstdint>

#include "VRLKit/Video/VideoCodecTypes.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVCodec;
}

class VRLVideoEncoder;

enum EncoderType : int {
    ENCODER_TYPE_UNSUPPORTED = 0,
    ENCODER_TYPE_SOFTWARE = 1,
    ENCODER_TYPE_VIDEOTOOLBOX = 2,
    ENCODER_TYPE_QSV = 3,
    ENCODER_TYPE_NVENC = 4,
    ENCODER_TYPE_AMF = 5,
    ENCODER_TYPE_LIBVPX = 6,
};

namespace vrl {
namespace encoder {

// Bitrates below this are used as they are.
constexpr int64_t kMinRuleBitrate = 120;
// NVENC's H.264 ceiling.
constexpr int64_t kNvencH264Cap = 37000000;
constexpr double kMaxRateFactor = 1.2;
constexpr double kBufferFactor = 0.84;
constexpr int kMinRateDivisor = 8;
// Non-key packets accepted after a forced key frame before reacting.
constexpr int kWaitIFrameBufferCnt = 7;

// The multiplier of the software family for encoder rate over wrapper rate.
float softwareMultiplier(double encoderFpsOverWrapperFps);

// The bitrate rule: `encoderFps` is the rate the encoder was set to,
// `wrapperFps` the rate the wrapper last forwarded (0: unknown, no multiplier).
int64_t applyBitrateRule(int64_t requested, EncoderType family, int codecId, int encoderFps, int wrapperFps);

struct RateFields {
    int64_t bitRate = 0;
    int64_t minRate = 0;
    int64_t maxRate = 0;
    int bufferSize = 0;
};

// The codec context's rate fields for a requested average and maximum, the
// rule already bound to the family and frame rates.
template <typename Rule>
RateFields rateFields(int64_t average, int64_t maximum, Rule rule) {
    RateFields f;
    f.bitRate = rule(average);
    f.minRate = f.bitRate / kMinRateDivisor;
    const int64_t raised = static_cast<int64_t>(static_cast<double>(f.bitRate) * kMaxRateFactor);
    if (maximum < average) {
        f.maxRate = raised;
    } else {
        f.maxRate = rule(maximum);
        if (f.maxRate < f.bitRate) f.maxRate = raised;
    }
    f.bufferSize = static_cast<int>(static_cast<double>(f.maxRate) * kBufferFactor);
    return f;
}

// libx264 takes only part of a rate change on an open encoder: under
// average-bitrate control its long-term target stays at the rate it opened
// with and only the VBV ceiling moves (so a lower target ends on the ceiling
// and a higher one is never reached), and once it has announced HRD rates
// (the CBR preset) it keeps them. Says whether `f` can hold in place on an
// encoder opened at `openedBitRate` with `method`; if so, the ceiling is
// pinned to the new bit rate, which is what then bounds the output.
bool fitX264LiveChange(RateFields& f, int64_t openedBitRate, RateControlMethod method);

}  // namespace encoder
}  // namespace vrl

EncoderType getEncoderType(const char* name);
EncoderType getEncoderType(AVCodecContext* context);

bool pre_open_encoder_hw(AVCodecContext* c, EncoderType family, RateControlMethod method, VideoContentType content);
bool pre_open_encoder_sw(AVCodecContext* c, RateControlMethod method, VideoContentType content);
void pre_open_encoder_vbr(AVCodecContext* c, VideoContentType content);
void pre_open_encoder_cbr(AVCodecContext* c, VideoContentType content);
void pre_open_encoder_cqp(AVCodecContext* c, VideoContentType content);
void pre_open_encoder_videotoolbox(AVCodecContext* c, RateControlMethod method, VideoContentType content);
void post_open_encoder_hw(AVCodecContext* c, EncoderType family, RateControlMethod method, VideoContentType content);
void show_encoder_config(AVCodecContext* c, EncoderType family);

// Applies the rate fields already stored in the open context. The software
// family answers for libx264, which reconfigures itself from them; libx265
// ignores rate changes after opening, so it answers false and the owner
// recreates the encoder.
bool change_encoder_config_hw(VRLVideoEncoder* wrapper, AVCodecContext* c, EncoderType family);

extern "C" int videoRateToQP(int bitrate);

bool force_encode_iframe_default(AVCodecContext* c, AVFrame* frame);
bool force_encode_iframe_hw(AVCodecContext* c, AVFrame* frame, EncoderType family);
int wait_iframe_buffer_cnt(AVCodecContext* c, EncoderType family);
const AVCodec* find_encoder_by_name(const char* name);

// Packet helpers for code that does not know FFmpeg's packet layout. The
// packet is FFmpeg's own allocation, sized by the linked library.
extern "C" {
AVPacket* ox_create_avpacket();
void* ox_av_malloc(size_t n);
void ox_delete_avpacket(AVPacket* packet);
void ox_av_freep(void* pointerToPointer);
uint8_t* ox_pkt_data(AVPacket* packet);
void ox_set_ts_both(AVPacket* packet, int64_t ts);
int ox_av_new_packet(AVPacket* packet, int size);
}
