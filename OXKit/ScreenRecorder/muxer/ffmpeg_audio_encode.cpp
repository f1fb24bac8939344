/*
 * Runs PCM through an optional resampler, a sample FIFO and an FFmpeg encoder, giving back at most
 * one packet per call. Init opens the encoder first, then builds the other stages from the values
 * the opened context reports. Each encode call queues its input and then tries to take one whole
 * frame out, so input and output sizes need not match. Packet times come from a running clock
 * seeded by the caller once, not from the time of each chunk. The C functions at the end wrap one
 * encoder object per opaque handle.
 */
#include "OXKit/ScreenRecorder/muxer/ffmpeg_audio_encode.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kMsPerSecond = 1000;
// AudioSpecificConfig escape values.
constexpr int kObjectTypeEscape = 31;
constexpr int kObjectTypeEscapeBase = 32;
constexpr int kFrequencyIndexEscape = 15;
// ADTS stores the frame length in 13 bits, so header and payload together can reach 8191 bytes.
constexpr int kAdtsMaxFrameBytes = 0x1FFF;
// All ones in the 11-bit fullness field is the ADTS mark for a variable bit rate.
constexpr int kAdtsBufferFullness = 0x7FF;

// Reads the AudioSpecificConfig bit by bit, never past its end.
class BitReader {
public:
    BitReader(const unsigned char* data, int length) : data_(data), bits_(length * 8) {}
    // Takes n bits, highest bit of each byte first. When fewer than n are left it returns false
    // and changes neither the position nor *value.
    bool read(int n, int* value) {
        if (pos_ + n > bits_) return false;
        int v = 0;
        for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
        *value = v;
        return true;
    }

private:
    const unsigned char* data_;
    int bits_;
    int pos_ = 0;
};

}  // namespace

cclass_ffmpeg_audio_encode::~cclass_ffmpeg_audio_encode() { uinit_ffmpeg_audio_encode(); }

// Keeps the wanted format if the encoder lists it, otherwise overwrites it with the first listed
// one and still returns true. False means a null argument or a codec without a format list, not a
// mismatch.
bool cclass_ffmpeg_audio_encode::check_sample_fmt(const AVCodec* codec, int* sample_format) {
    if (codec == nullptr || codec->sample_fmts == nullptr || sample_format == nullptr) return false;
    for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p) {
        if (*p == *sample_format) return true;
    }
    *sample_format = codec->sample_fmts[0];
    return true;
}

int cclass_ffmpeg_audio_encode::init_ffmpeg_audio_encode(int codec_id, int* sample_rate, int* channels,
                                                         int* sample_format, int* frame_size, int bit_rate) {
    // Releasing first lets the same object be initialised again. The failure returns below free
    // nothing themselves: what was built so far stays in the members until the next uinit or the
    // destructor.
    uinit_ffmpeg_audio_encode();
    if (sample_rate == nullptr || channels == nullptr || sample_format == nullptr || frame_size == nullptr ||
        *sample_rate < 1 || *channels < 1 || *frame_size < 1) {
        VRL_LOGE("init_ffmpeg_audio_encode: invalid parameters\n");
        return 0;
    }
    codec_ = avcodec_find_encoder(static_cast<AVCodecID>(codec_id));
    if (codec_ == nullptr) {
        VRL_LOGE("Codec not found audio_codecID : %d\n", codec_id);
        return 0;
    }
    context_ = avcodec_alloc_context3(codec_);
    if (context_ == nullptr) {
        VRL_LOGE("Could not allocate audio codec context\n");
        return 0;
    }
    context_->bit_rate = bit_rate;
    // Saved because check_sample_fmt may overwrite *sample_format, while the resampler still has
    // to know what the caller will really send.
    const int requested_format = *sample_format;
    if (!check_sample_fmt(codec_, sample_format)) {
        VRL_LOGE("Encoder does not support sample format %s",
                 av_get_sample_fmt_name(static_cast<AVSampleFormat>(requested_format)));
        return 0;
    }
    context_->sample_fmt = static_cast<AVSampleFormat>(*sample_format);
    context_->sample_rate = *sample_rate;
    av_channel_layout_default(&context_->ch_layout, *channels);
    context_->frame_size = *frame_size;
    // One tick is one sample, so frame times in milliseconds have to be rescaled before they go to
    // the encoder.
    context_->time_base = AVRational{1, *sample_rate};
    // Must be set before the open: it makes the encoder put its AudioSpecificConfig into
    // extradata, which the ADTS setup below reads.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context_, codec_, nullptr) < 0) {
        VRL_LOGE("Could not open codec\n");
        return 0;
    }
    codec_id_ = codec_id;
    // Read back from the context since opening may adjust the values. A codec that reports no
    // fixed frame size gets the caller's.
    channels_ = context_->ch_layout.nb_channels;
    sample_rate_ = context_->sample_rate;
    sample_format_ = context_->sample_fmt;
    frame_size_ = context_->frame_size > 0 ? context_->frame_size : *frame_size;
    bit_rate_ = static_cast<int>(context_->bit_rate);
    // For example, 16-bit input (1) to an encoder that takes only planar float (8) leaves
    // requested_format at 1 and sample_format_ at 8, so a resampler is made. When all three values
    // agree, resample_ stays null and input goes straight to the FIFO.
    if (*channels != channels_ || *sample_rate != sample_rate_ || requested_format != sample_format_) {
        resample_ = std::make_unique<cclass_ffmpeg_pcm_resample>();
        if (resample_->init_ffmpeg_resample(*channels, *sample_rate, requested_format, channels_, sample_rate_,
                                            sample_format_) != 1) {
            VRL_LOGE("init_ffmpeg_resample error\n");
            return 0;
        }
    }
    // The FIFO sits behind the resampler, so it is laid out in the encoder's format and channel
    // count, not the caller's.
    fifo_ = std::make_unique<cclass_ffmpeg_audio_fifo>();
    if (fifo_->init_ffmpeg_audio_fifo(channels_, sample_format_, frame_size_) != 1) {
        VRL_LOGE("init_ffmpeg_audio_fifo error\n");
        return 0;
    }
    frame_ = av_frame_alloc();
    if (frame_ == nullptr) {
        VRL_LOGE("Could not allocate audio m_frame_encode\n");
        return 0;
    }
    // Sample count, format and channel layout must be set before av_frame_get_buffer, which sizes
    // the buffers from them. This one frame is reused for each encode.
    frame_->nb_samples = frame_size_;
    frame_->format = sample_format_;
    frame_->sample_rate = sample_rate_;
    if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
        VRL_LOGE("Could not allocate audio data buffers m_frame_encode\n");
        return 0;
    }
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) {
        VRL_LOGE("could not allocate the m_pkt_encode\n");
        return 0;
    }
    if (codec_id_ == kAacCodecId &&
        aac_decode_extradata(&adts_, context_->extradata, context_->extradata_size) != 0) {
        VRL_LOGE("init_ffmpeg_audio_encode: no usable AudioSpecificConfig\n");
        return 0;
    }
    next_pts_ms_ = next_dts_ms_ = -1;
    return 1;
}

// Can be called repeatedly and on a half-built object: the FFmpeg free functions also null the
// pointers. The clock returns to -1, so the next encode takes a new start time.
void cclass_ffmpeg_audio_encode::uinit_ffmpeg_audio_encode() {
    resample_.reset();
    fifo_.reset();
    if (packet_ != nullptr) av_packet_free(&packet_);
    if (frame_ != nullptr) av_frame_free(&frame_);
    if (context_ != nullptr) avcodec_free_context(&context_);
    codec_ = nullptr;
    adts_ = cclass_adts_context{};
    next_pts_ms_ = next_dts_ms_ = -1;
}

int cclass_ffmpeg_audio_encode::ffmpeg_audio_encode(const char* pcm, int bytes, int64_t* pts, int64_t* dts,
                                                    int samples, char* out, int* out_bytes) {
    // The capacity is saved and the output size zeroed at once, so that each early return below
    // reports no data.
    const int capacity = out_bytes != nullptr ? *out_bytes : 0;
    if (out_bytes != nullptr) *out_bytes = 0;
    if (context_ == nullptr || fifo_ == nullptr || pts == nullptr || dts == nullptr || out == nullptr ||
        out_bytes == nullptr) {
        return 0;
    }
    // Only the call that finds the clock unset supplies a start time. Later input values of *pts
    // and *dts are not used, and a gap between chunks does not move the clock.
    if (next_pts_ms_ == -1 || next_dts_ms_ == -1) {
        next_pts_ms_ = static_cast<double>(*pts);
        next_dts_ms_ = static_cast<double>(*dts);
    }
    // A call without PCM skips to the encode step, which lets a caller draw out frames still
    // queued after a chunk larger than one frame.
    if (pcm != nullptr && bytes > 0 && samples > 0) {
        char converted[kMaxConvertedBytes];
        const char* data = pcm;
        int data_bytes = bytes;
        int data_samples = samples;
        if (resample_) {
            int pts_out = 0;
            int dts_out = 0;
            // Goes in as the room in `converted` and is used afterwards as the converted size.
            // Planar float mono fits 4096 samples in the 16384 bytes, stereo 2048.
            data_bytes = kMaxConvertedBytes;
            if (resample_->ffmpeg_resample(pcm, bytes, samples, 0, 0, converted, &data_bytes, &data_samples,
                                           &pts_out, &dts_out) != 1) {
                VRL_LOGE("ffmpeg_resample error \n");
                return 0;
            }
            data = converted;
        } else if (bytes > kMaxConvertedBytes) {
            VRL_LOGE("ffmpeg_audio_encode: %d bytes exceed %d\n", bytes, kMaxConvertedBytes);
            return 0;
        }
        if (data_samples > 0) {
            uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
            // Checks that the stated sample count fits the bytes at hand before pointers are set
            // into them. 441 mono float samples need 1764 bytes; alignment 1 means no padding is
            // counted.
            const int needed = av_samples_get_buffer_size(nullptr, channels_, data_samples,
                                                          static_cast<AVSampleFormat>(sample_format_), 1);
            if (needed < 0 || needed > data_bytes ||
                av_samples_fill_arrays(planes, nullptr, reinterpret_cast<const uint8_t*>(data), channels_,
                                       data_samples, static_cast<AVSampleFormat>(sample_format_), 1) < 0) {
                VRL_LOGE("Could not avcodec_fill_audio_frame frame_audio_fifo_write\n");
                return 0;
            }
            // `planes` only points into `data`, which may be the local buffer, so the samples have
            // to be in the FIFO before this call returns.
            if (fifo_->ffmpeg_audio_fifo_write(reinterpret_cast<char**>(planes), data_samples) != 1) {
                VRL_LOGE("ffmpeg_audio_fifo_write error \n");
                return 0;
            }
        }
    }
    *out_bytes = capacity;
    return encodeOneFrame(pts, dts, out, out_bytes);
}

// Takes one frame from the FIFO, stamps it, encodes it and copies the packet out. Returning 0 is
// often normal: too few samples are queued, or the encoder is holding its output back.
int cclass_ffmpeg_audio_encode::encodeOneFrame(int64_t* pts, int64_t* dts, char* out, int* out_bytes) {
    const int capacity = *out_bytes;
    *out_bytes = 0;
    // The encoder may still hold a reference to the last frame's buffer, and filling it again
    // would change those samples. This can replace the data pointers, so it must come before the
    // read.
    if (av_frame_make_writable(frame_) < 0) return 0;
    if (fifo_->ffmpeg_audio_fifo_read(reinterpret_cast<char**>(frame_->data), frame_size_) != 1) return 0;
    // Kept as a double so the fraction is not lost: 1024 samples at 44100 Hz last about 23.22 ms,
    // and a whole 23 would drift by over 9 ms each second. The clock moves before the frame is
    // stamped, so from a start of 0 the first two frames get 23 and 46 ms. A failed read above
    // leaves it unmoved.
    const double step = static_cast<double>(frame_size_) * kMsPerSecond / sample_rate_;
    next_pts_ms_ += step;
    next_dts_ms_ += step;
    const AVRational ms{1, kMsPerSecond};
    // PASS_MINMAX lets FFmpeg's "no timestamp" value through unchanged instead of scaling it like
    // a time.
    const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    frame_->pts = av_rescale_q_rnd(static_cast<int64_t>(next_pts_ms_), ms, context_->time_base, rnd);
    frame_->pkt_dts = av_rescale_q_rnd(static_cast<int64_t>(next_dts_ms_), ms, context_->time_base, rnd);
    if (avcodec_send_frame(context_, frame_) < 0) {
        VRL_LOGE("Error sending the m_frame_encode to the encoder\n");
        return 0;
    }
    // An encoder with delay may return nothing for its first frames. The frame just sent is still
    // consumed, and a later packet carries its own time, which is why *pts and *dts are read from
    // the packet.
    if (avcodec_receive_packet(context_, packet_) < 0 || packet_->size <= 0) {
        VRL_LOGD("avcodec_receive_packet NULL\n");
        av_packet_unref(packet_);
        return 0;
    }
    *pts = av_rescale_q_rnd(packet_->pts, context_->time_base, ms, rnd);
    *dts = av_rescale_q_rnd(packet_->dts, context_->time_base, ms, rnd);
    int result = 0;
    if (codec_id_ == kAacCodecId) {
        // The packet must fit the caller's room and the 13-bit length, both counted with the
        // header: 1024 bytes of room allow a payload of 1017. An oversized packet is lost, but
        // encoding goes on with the next frame.
        if (capacity >= packet_->size + kAdtsHeaderBytes && packet_->size + kAdtsHeaderBytes <= kAdtsMaxFrameBytes) {
            aac_set_adts_head(&adts_, reinterpret_cast<unsigned char*>(out), packet_->size);
            memcpy(out + kAdtsHeaderBytes, packet_->data, static_cast<size_t>(packet_->size));
            *out_bytes = packet_->size + kAdtsHeaderBytes;
            result = 1;
        } else {
            VRL_LOGW("ffmpeg_audio_encode: packet of %d bytes dropped, room %d\n", packet_->size, capacity);
        }
    } else if (capacity >= packet_->size) {
        // Other codecs get the bare packet with no header in front.
        memcpy(out, packet_->data, static_cast<size_t>(packet_->size));
        *out_bytes = packet_->size;
        result = 1;
    }
    av_packet_unref(packet_);
    // Refreshed for ffmpeg_audio_encode_get_info. frame_size_ is left alone because the FIFO and
    // the reused frame were sized with it.
    channels_ = context_->ch_layout.nb_channels;
    sample_rate_ = context_->sample_rate;
    sample_format_ = context_->sample_fmt;
    bit_rate_ = static_cast<int>(context_->bit_rate);
    return result;
}

// Reports the encoder's side, which can differ from the input format when a resampler is in use.
// Null pointers are skipped.
void cclass_ffmpeg_audio_encode::ffmpeg_audio_encode_get_info(int* channels, int* sample_rate, int* sample_format,
                                                              int* frame_size, int* bit_rate) const {
    if (channels != nullptr) *channels = channels_;
    if (sample_rate != nullptr) *sample_rate = sample_rate_;
    if (sample_format != nullptr) *sample_format = sample_format_;
    if (frame_size != nullptr) *frame_size = frame_size_;
    if (bit_rate != nullptr) *bit_rate = bit_rate_;
}

int cclass_ffmpeg_audio_encode::aac_decode_extradata(cclass_adts_context* adts, const unsigned char* data,
                                                     int length) {
    // The three basic fields take 5 + 4 + 4 = 13 bits, hence at least two bytes. Bytes 12 08 (hex)
    // give object type 2, frequency index 4 and one channel, so profile becomes 1.
    if (adts == nullptr || data == nullptr || length < 2) return -1;
    BitReader bits(data, length);
    int object_type = 0;
    int index = 0;
    int channels = 0;
    if (!bits.read(5, &object_type)) return -1;
    // 31 means the type continues in 6 more bits, counted from 32.
    if (object_type == kObjectTypeEscape) {
        int ext = 0;
        if (!bits.read(6, &ext)) return -1;
        object_type = kObjectTypeEscapeBase + ext;
    }
    if (!bits.read(4, &index)) return -1;
    if (index == kFrequencyIndexEscape) {
        int explicit_rate = 0;
        // Read only to move past the 24 bits, so that the channel field is found in the right
        // place.
        if (!bits.read(24, &explicit_rate)) return -1;
    }
    if (!bits.read(4, &channels)) return -1;
    // Nothing is stored until all fields have been read, so a failure leaves *adts as it was.
    adts->profile = object_type - 1;
    adts->sampling_index = index;
    adts->channel_config = channels;
    adts->valid = 1;
    return 0;
}

// Does no bounds checks: the caller ensures 7 bytes of room and a total that fits 13 bits. With
// profile 1, index 4, one channel and a 200-byte payload, the total is 207 and the bytes are FF F1
// 50 40 19 FF FC.
void cclass_ffmpeg_audio_encode::aac_set_adts_head(const cclass_adts_context* adts, unsigned char* out,
                                                   int payload_length) {
    const int full = payload_length + kAdtsHeaderBytes;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    out[2] = static_cast<unsigned char>(((adts->profile & 0x03) << 6) | ((adts->sampling_index & 0x0F) << 2) |
                                        ((adts->channel_config >> 2) & 0x01));
    out[3] = static_cast<unsigned char>(((adts->channel_config & 0x03) << 6) | ((full >> 11) & 0x03));
    out[4] = static_cast<unsigned char>((full >> 3) & 0xFF);
    out[5] = static_cast<unsigned char>(((full & 0x07) << 5) | ((kAdtsBufferFullness >> 6) & 0x1F));
    out[6] = static_cast<unsigned char>(((kAdtsBufferFullness & 0x3F) << 2));  // one raw data block
}

extern "C" {

void* inter_init_ffmpeg_audio_encode(int codec_id, int* sample_rate, int* channels, int* sample_format,
                                     int* frame_size, int bit_rate) {
    // If init fails, the unique_ptr deletes the partly built encoder. On success the caller owns
    // the handle and must give it to the uinit function.
    auto encoder = std::make_unique<cclass_ffmpeg_audio_encode>();
    if (encoder->init_ffmpeg_audio_encode(codec_id, sample_rate, channels, sample_format, frame_size, bit_rate) !=
        1) {
        return nullptr;
    }
    return encoder.release();
}

void inter_uinit_ffmpeg_audio_encode(void* handle) { delete static_cast<cclass_ffmpeg_audio_encode*>(handle); }

int inter_ffmpeg_audio_encode(void* handle, char* pcm, int bytes, int64_t* pts, int64_t* dts, int samples, char* out,
                              int* out_bytes) {
    // Here *out_bytes keeps the value the caller put in, so the return value has to be checked
    // before the size is used.
    if (handle == nullptr) return 0;
    return static_cast<cclass_ffmpeg_audio_encode*>(handle)->ffmpeg_audio_encode(pcm, bytes, pts, dts, samples, out,
                                                                                 out_bytes);
}

void inter_ffmpeg_audio_encode_get_info(void* handle, int* channels, int* sample_rate, int* sample_format,
                                        int* frame_size, int* bit_rate) {
    if (handle == nullptr) return;
    static_cast<cclass_ffmpeg_audio_encode*>(handle)->ffmpeg_audio_encode_get_info(channels, sample_rate,
                                                                                   sample_format, frame_size, bit_rate);
}

// The user_inter_ functions forward unchanged, so a handle from either set of names works with the
// other.
void* user_inter_init_ffmpeg_audio_encode(int codec_id, int* sample_rate, int* channels, int* sample_format,
                                          int* frame_size, int bit_rate) {
    return inter_init_ffmpeg_audio_encode(codec_id, sample_rate, channels, sample_format, frame_size, bit_rate);
}

void user_inter_uinit_ffmpeg_audio_encode(void* handle) { inter_uinit_ffmpeg_audio_encode(handle); }

int user_inter_ffmpeg_audio_encode(void* handle, char* pcm, int bytes, int64_t* pts, int64_t* dts, int samples,
                                   char* out, int* out_bytes) {
    return inter_ffmpeg_audio_encode(handle, pcm, bytes, pts, dts, samples, out, out_bytes);
}

void user_inter_ffmpeg_audio_encode_get_info(void* handle, int* channels, int* sample_rate, int* sample_format,
                                             int* frame_size, int* bit_rate) {
    inter_ffmpeg_audio_encode_get_info(handle, channels, sample_rate, sample_format, frame_size, bit_rate);
}

}  // extern "C"
