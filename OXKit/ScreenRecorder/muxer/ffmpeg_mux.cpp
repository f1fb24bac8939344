/*
 * Turns plain numbers and encoded packets into a finished container file. init_output picks the
 * muxer from the url, describes the streams through contexts that are not opened, opens the file
 * and writes the header. write_frame then passes packets to writePacket, which rescales their
 * times, runs ADTS audio through a bitstream filter where one is set up, and hands them to the
 * muxer. uinit_output writes the trailer, judges whether the file is whole and releases everything
 * through freeAll. The C functions at the end wrap one such object in an opaque handle that
 * inter_uinit_mux must take back.
 */
#include "OXKit/ScreenRecorder/muxer/ffmpeg_mux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// These choose the branch in add_out_stream2 and are not stream indexes: with both streams
// present, audio is added first and gets index 0.
constexpr int kVideo = 0;
constexpr int kAudio = 1;
// Containers a recording may be written to (FFmpeg's muxer names).
constexpr const char* kAllowedFormats[] = {"mp4", "mov", "flv", "matroska"};
constexpr int kAacLowComplexity = 2;
// The position in this table is what aacConfig stores, so the order matters: 48000 is at 3 and
// 44100 at 4.
constexpr int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
// Descriptive encoder settings of the video stream (its context is never opened).
constexpr int kVideoThreads = 2;
constexpr int kMeRange = 16;
constexpr int kMaxQDiff = 4;
constexpr int kQMin = 20;
constexpr int kQMax = 40;
constexpr float kQCompress = 0.6f;
// Write failures after which no later write can succeed: the file system is
// full (or the user's quota on it), read-only, the device fails, or the file
// is at its size limit.
constexpr int kLastingWriteErrors[] = {ENOSPC, EDQUOT, EROFS, EIO, EFBIG};

// FFmpeg reports system failures as negated errno values, so each errno is turned with AVERROR
// before it is compared.
bool lastingWriteError(int result) {
    for (int e : kLastingWriteErrors)
        if (result == AVERROR(e)) return true;
    return false;
}

// The AudioSpecificConfig of AAC-LC at a rate and channel count; what
// aac_adtstoasc would derive from the first packet, there from the start so
// that every container has it in its header.
std::vector<uint8_t> aacConfig(int sample_rate, int channels) {
    int index = -1;
    for (size_t i = 0; i < sizeof(kAacRates) / sizeof(kAacRates[0]); ++i)
        if (kAacRates[i] == sample_rate) index = static_cast<int>(i);
    // An unlisted rate or a channel count outside 1 to 7 gives an empty vector, which setExtradata
    // accepts as nothing to set.
    if (index < 0 || channels < 1 || channels > 7) return {};
    // Packs 5 bits of object type, 4 of rate index and 4 of channels, with the low 3 bits left
    // zero. For 48000 Hz stereo that is 0x1000 | 0x180 | 0x10 = 0x1190, stored as the bytes 0x11
    // 0x90.
    const int asc = (kAacLowComplexity << 11) | (index << 7) | (channels << 3);
    return {static_cast<uint8_t>(asc >> 8), static_cast<uint8_t>(asc & 0xFF)};
}

// The copy belongs to the context and is freed along with it by avcodec_free_context, so the
// caller keeps ownership of its own data. An empty input succeeds and leaves the extradata unset.
bool setExtradata(AVCodecContext* context, const uint8_t* data, size_t len) {
    if (len == 0) return true;
    context->extradata = static_cast<uint8_t*>(av_mallocz(len + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) return false;
    memcpy(context->extradata, data, len);
    // The padding FFmpeg asks for follows the bytes but is not part of them.
    context->extradata_size = static_cast<int>(len);
    return true;
}

// The fallback for urls whose extension tells FFmpeg nothing. The words are searched for anywhere
// in the url and in this order, so "/mp4/clip.flv.tmp" gives "mp4".
const char* formatNameFromUrl(const std::string& url) {
    if (url.find("matroska") != std::string::npos) return "matroska";
    if (url.find("mp4") != std::string::npos) return "mp4";
    if (url.find("flv") != std::string::npos) return "flv";
    return nullptr;
}

}  // namespace

// A file still open is finished here, but the result is lost; a caller that needs it calls
// uinit_output first.
cclass_ffmpeg_mux::~cclass_ffmpeg_mux() { uinit_output(); }

// The names must match exactly, so FFmpeg's separate "webm" muxer is refused although it is
// related to matroska.
bool cclass_ffmpeg_mux::allowedFormat(const char* name) {
    if (name == nullptr) return false;
    for (const char* allowed : kAllowedFormats)
        if (strcmp(name, allowed) == 0) return true;
    return false;
}

int cclass_ffmpeg_mux::init_output(const char* url, int width, int height, int frame_rate, int video_codec_id,
                                   int pixel_format, int bit_rate, const char* extradata, int extradata_len,
                                   int channels, int sample_format, int sample_rate, int audio_codec_id,
                                   int frame_size, int audio_bit_rate) {
    // Finishes any earlier recording of this object first. Its result is dropped, so it has to be
    // fetched by calling uinit_output beforehand.
    uinit_output();
    if (url == nullptr || *url == '\0' || width < 1 || height < 1 || frame_rate < 1 || extradata_len < 0) {
        VRL_LOGE("init_output: invalid parameters\n");
        return 0;
    }
    url_ = url;
    width_ = width;
    height_ = height;
    frame_rate_ = frame_rate;
    video_codec_id_ = video_codec_id;
    pixel_format_ = pixel_format;
    bit_rate_ = bit_rate;
    // With a null pointer the range is empty whatever extradata_len says.
    extradata_.assign(reinterpret_cast<const uint8_t*>(extradata),
                      reinterpret_cast<const uint8_t*>(extradata) + (extradata != nullptr ? extradata_len : 0));
    channels_ = channels;
    sample_format_ = sample_format;
    sample_rate_ = sample_rate;
    audio_codec_id_ = audio_codec_id;
    frame_size_ = frame_size;
    audio_bit_rate_ = audio_bit_rate;

    const AVOutputFormat* format = av_guess_format(nullptr, url, nullptr);
    if (format == nullptr) {
        VRL_LOGE("Could not deduce output format from file extension.\n");
        const char* name = formatNameFromUrl(url_);
        if (name == nullptr) {
            VRL_LOGE("输出格式暂不支持");
            return 0;
        }
        format = av_guess_format(name, nullptr, nullptr);
    }
    // Both routes meet here, because a known extension can also lead to a muxer outside the list.
    if (format == nullptr || !allowedFormat(format->name)) {
        VRL_LOGE("输出格式暂不支持");
        return 0;
    }
    if (avformat_alloc_output_context2(&format_context_, format, nullptr, url) < 0 || format_context_ == nullptr) {
        VRL_LOGE("输出地址无效");
        return 0;
    }
    // A codec id of 0 leaves the stream out, and so does a container with no default codec of that
    // kind. Audio goes first and therefore becomes stream 0 when both are present.
    if (audio_codec_id_ != 0 && format->audio_codec != AV_CODEC_ID_NONE)
        audio_stream_ = add_out_stream2(format_context_, kAudio);
    if (video_codec_id_ != 0 && format->video_codec != AV_CODEC_ID_NONE)
        video_stream_ = add_out_stream2(format_context_, kVideo);
    // The header is written from codecpar, so the context settings must be copied there before
    // avformat_write_header. A stream that is set has its context set too, as add_out_stream2
    // returns it only after storing the context.
    if ((audio_stream_ != nullptr && avcodec_parameters_from_context(audio_stream_->codecpar, audio_context_) < 0) ||
        (video_stream_ != nullptr && avcodec_parameters_from_context(video_stream_->codecpar, video_context_) < 0)) {
        VRL_LOGE("avcodec_parameters_from_context m_oaudiocctext error\n");
        return 0;
    }
    // Muxers with AVFMT_NOFILE do their own output and take no pb from the caller.
    if ((format->flags & AVFMT_NOFILE) == 0) {
        // A local file whatever the path looks like, never through a link at
        // its own name.
        const int ret = file_.open(url_, LocalFileOutput::Mode::Replace);
        if (ret < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(ret, text, sizeof(text));
            VRL_LOGE("Could not open '%s': %s\n", url, text);
            return 0;
        }
        // The context only borrows this I/O object; file_ keeps it and closes it. The custom flag
        // tells FFmpeg so, and pb is cleared before file_ is closed.
        format_context_->pb = file_.io();
        format_context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // The muxer may replace each stream's time_base during this call, so code that needs the time
    // base must read it from the stream afterwards, as writePacket does.
    if (avformat_write_header(format_context_, nullptr) < 0) {
        header_written_ = 0;
        VRL_LOGE("Call avformat_write_header function failed.\n");
        return 0;
    }
    // From here on uinit_output writes a trailer, even if the filter setup below fails and this
    // method returns 0.
    header_written_ = 1;
    av_dump_format(format_context_, 0, url, 1);
    if ((format->flags & AVFMT_GLOBALHEADER) != 0 && audio_stream_ != nullptr &&
        audio_stream_->codecpar->codec_id == AV_CODEC_ID_AAC) {
        // This runs after the header so that the filter gets the stream's final time base. The
        // comma expression sets time_base_in before av_bsf_init, which reads it.
        const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
        if (filter == nullptr || av_bsf_alloc(filter, &bsf_context_) < 0 ||
            avcodec_parameters_copy(bsf_context_->par_in, audio_stream_->codecpar) < 0 ||
            (bsf_context_->time_base_in = audio_stream_->time_base, av_bsf_init(bsf_context_) < 0)) {
            VRL_LOGE("init_output: aac_adtstoasc unavailable\n");
            return 0;
        }
    }
    // -1 stands for no packet written yet, which makes writePacket accept the first time as it
    // comes.
    last_audio_pts_ = last_audio_dts_ = last_video_pts_ = last_video_dts_ = -1;
    audio_ok_ = video_ok_ = audio_failed_ = video_failed_ = 0;
    write_error_ = 0;
    return 1;
}

// Creates the stream and a context holding its settings. The members set on the way are also its
// inputs and outputs: the audio branch may change channels_, sample_rate_ and sample_format_.
AVStream* cclass_ffmpeg_mux::add_out_stream2(AVFormatContext* context, int media_type) {
    const bool video = media_type == kVideo;
    const AVCodecID id = static_cast<AVCodecID>(video ? video_codec_id_ : audio_codec_id_);
    const AVCodec* codec = avcodec_find_encoder(id);
    // The codec only serves to describe the stream, so a decoder entry will do when the FFmpeg
    // build has no encoder for the id.
    if (codec == nullptr) codec = avcodec_find_decoder(id);
    if (codec == nullptr) return nullptr;
    AVStream* stream = avformat_new_stream(context, nullptr);
    if (stream == nullptr) return nullptr;
    // The new stream is already counted, so the id equals its index.
    stream->id = static_cast<int>(context->nb_streams - 1);
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    if (cc == nullptr) return nullptr;
    if (video) {
        // The context is stored before the steps that can fail, so that freeAll releases it on an
        // early return.
        video_codec_ = codec;
        video_context_ = cc;
        // One tick is one frame to begin with, which is 40 ms at 25 frames per second.
        cc->time_base = stream->time_base = AVRational{1, frame_rate_};
        cc->codec_id = id;
        cc->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->start_time = 0;
        cc->pix_fmt = static_cast<AVPixelFormat>(pixel_format_);
        cc->width = width_;
        cc->height = height_;
        cc->bit_rate = bit_rate_;
        cc->gop_size = 0;
        cc->max_b_frames = 0;
        cc->thread_count = kVideoThreads;
        cc->me_range = kMeRange;
        cc->max_qdiff = kMaxQDiff;
        cc->qmin = kQMin;
        cc->qmax = kQMax;
        cc->qcompress = kQCompress;
        if (!setExtradata(cc, extradata_.data(), extradata_.size())) return nullptr;
        video_support(codec, &pixel_format_);
    } else {
        audio_codec_ = codec;
        audio_context_ = cc;
        cc->time_base = stream->time_base = AVRational{1, sample_rate_};
        cc->codec_id = id;
        cc->codec_type = AVMEDIA_TYPE_AUDIO;
        stream->start_time = 0;
        // Works on copies, which replace the members only when audio_support returns 1.
        int channels = channels_, rate = sample_rate_, format = sample_format_;
        if (audio_support(codec, &channels, &rate, &format) == 1) {
            channels_ = channels;
            sample_rate_ = rate;
            sample_format_ = format;
        }
        cc->sample_rate = sample_rate_;
        av_channel_layout_default(&cc->ch_layout, channels_);
        cc->bit_rate = audio_bit_rate_;
        cc->frame_size = frame_size_;
        cc->sample_fmt = static_cast<AVSampleFormat>(sample_format_);
        cc->block_align = 0;
        if (id == AV_CODEC_ID_AAC) {
            // Uses the values left after the adjustment above, so the config agrees with the rate
            // and channel count set in the context.
            const std::vector<uint8_t> asc = aacConfig(sample_rate_, channels_);
            if (!setExtradata(cc, asc.data(), asc.size())) return nullptr;
        }
    }
    // With a tag of 0 the muxer picks the one its container uses for this codec.
    cc->codec_tag = 0;
    if ((context->oformat->flags & AVFMT_GLOBALHEADER) != 0) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return stream;
}

// Replaces each value the codec does not list by the last one it does list: a request for 22050
// against 48000, 44100, 32000 becomes 32000. A null list sets no limit, and the value stays as it
// is. Returns 0 only when the channel count is unusable, before anything was changed.
int cclass_ffmpeg_mux::audio_support(const AVCodec* codec, int* channels, int* sample_rate, int* sample_format) {
    if (codec->ch_layouts != nullptr) {
        AVChannelLayout wanted;
        av_channel_layout_default(&wanted, *channels);
        if (wanted.nb_channels < 1) return 0;
        bool listed = false;
        const AVChannelLayout* last = nullptr;
        for (const AVChannelLayout* p = codec->ch_layouts; p->nb_channels != 0; ++p) {
            VRL_LOGD("pCodec->channel_layouts[j] : %d\n", p->nb_channels);
            // Whole layouts are compared, not just counts, so a layout with the same number of
            // channels but other speaker positions is not a match.
            if (av_channel_layout_compare(p, &wanted) == 0) listed = true;
            last = p;
        }
        if (!listed && last != nullptr) *channels = last->nb_channels;
    }
    if (codec->supported_samplerates != nullptr) {
        bool listed = false;
        int last = *sample_rate;
        // The list ends with a 0 rate, as the layouts end with 0 channels and the sample formats
        // with AV_SAMPLE_FMT_NONE.
        for (const int* p = codec->supported_samplerates; *p != 0; ++p) {
            VRL_LOGD("pCodec->supported_samplerates[j] : %d\n", *p);
            if (*p == *sample_rate) listed = true;
            last = *p;
        }
        if (!listed) *sample_rate = last;
    }
    if (codec->sample_fmts != nullptr) {
        bool listed = false;
        int last = *sample_format;
        for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p) {
            VRL_LOGD("pCodec->sample_fmts[j] : %d\n", *p);
            if (*p == *sample_format) listed = true;
            last = *p;
        }
        if (!listed) *sample_format = last;
    }
    return 1;
}

// Only logs the listed pixel formats. The requested one is kept even when it is not among them.
int cclass_ffmpeg_mux::video_support(const AVCodec* codec, int* pixel_format) {
    if (codec->pix_fmts != nullptr)
        for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
            VRL_LOGD("pCodec->pix_fmts[j] : %d\n", *p);
    (void)pixel_format;
    return 1;
}

// Returns true when the muxer accepted at least one packet. The last times are held by the caller,
// one pair per stream, so that audio and video advance independently. The length must be at least
// 1, which write_frame checks.
bool cclass_ffmpeg_mux::writePacket(AVStream* stream, const char* data, int len, int64_t pts_ms, int64_t dts_ms,
                                    bool key, int64_t* last_pts, int64_t* last_dts) {
    const AVRational ms{1, 1000};
    // PASS_MINMAX lets INT64_MIN and INT64_MAX through unscaled, which keeps AV_NOPTS_VALUE
    // recognizable.
    const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    // In a 1/48000 time base 21 ms becomes 1008.
    int64_t pts = av_rescale_q_rnd(pts_ms, ms, stream->time_base, rnd);
    int64_t dts = av_rescale_q_rnd(dts_ms, ms, stream->time_base, rnd);
    // Rounding or repeated input can give equal times, and the muxer refuses a dts that does not
    // advance. After 1008 another 1008 becomes 1009.
    if (*last_pts != -1 && pts <= *last_pts) pts = *last_pts + 1;
    if (*last_dts != -1 && dts <= *last_dts) dts = *last_dts + 1;
    // Muxers reject a dts above its pts. For times from 0 up, lowering it keeps the dts rising:
    // the previous dts was at most the previous pts, which is below the new one.
    if (dts > pts) dts = pts;
    *last_pts = pts;
    *last_dts = dts;
    // The times are already recorded, so a packet that fails below still pushes the next one to
    // later times.
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, len) < 0) {
        av_packet_free(&pkt);
        return false;
    }
    // The data is copied, so the caller may reuse its buffer as soon as the call returns.
    memcpy(pkt->data, data, static_cast<size_t>(len));
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->stream_index = stream->index;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    bool any = false;
    if (stream == audio_stream_ && bsf_context_ != nullptr) {
        // On success the filter takes over the packet's contents and leaves pkt blank for reuse in
        // the loop below; on failure they stay in pkt and are freed here.
        if (av_bsf_send_packet(bsf_context_, pkt) < 0) {
            av_packet_free(&pkt);
            ++audio_failed_;
            return false;
        }
        // One input may give no output or several, so the loop drains the filter until it asks for
        // more input or fails.
        while (av_bsf_receive_packet(bsf_context_, pkt) >= 0) {
            pkt->stream_index = stream->index;
            // The stream's configuration is in the header from the start; a
            // second copy on the first packet makes the Matroska muxer
            // rewrite its header in place past the room it kept.
            av_packet_free_side_data(pkt);
            // The muxer takes over the contents even on failure, so pkt can be used again. It may
            // hold the packet back to order the streams, so success means accepted and not yet
            // stored in the file.
            const int result = av_interleaved_write_frame(format_context_, pkt);
            noteWriteError(result);
            const bool ok = result >= 0;
            ok ? ++audio_ok_ : ++audio_failed_;
            any = any || ok;
        }
    } else {
        const int result = av_interleaved_write_frame(format_context_, pkt);
        noteWriteError(result);
        const bool ok = result >= 0;
        // Audio comes this way when no filter was set up, and is then written as it was given.
        if (stream == audio_stream_) {
            ok ? ++audio_ok_ : ++audio_failed_;
        } else {
            ok ? ++video_ok_ : ++video_failed_;
        }
        any = ok;
    }
    av_packet_free(&pkt);
    return any;
}

void cclass_ffmpeg_mux::noteWriteError(int result) {
    if (write_error_ != 0) return;
    // The container's writes go through a buffer: a refused flush shows in
    // the output's error state, not always in the call that caused it.
    const int io = format_context_ != nullptr && format_context_->pb != nullptr ? format_context_->pb->error : 0;
    // The call's own result goes before the output's state. With a result of 0 and a pb error of
    // AVERROR(ENOSPC), the second is kept; an error outside the list leaves write_error_ at 0.
    const int found = lastingWriteError(result) ? result : lastingWriteError(io) ? io : 0;
    if (found == 0) return;
    // Negated back, so that writeError() gives a positive errno.
    write_error_ = -found;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(found, text, sizeof(text));
    VRL_LOGE("writing %s failed: %s\n", url_.c_str(), text);
}

int cclass_ffmpeg_mux::write_frame(const char* video, int video_len, int64_t video_pts, int64_t video_dts,
                                   int key_frame, const char* audio, int audio_len, int64_t audio_pts,
                                   int64_t audio_dts) {
    if (header_written_ == 0) return 0;
    bool any = false;
    // Audio packets are all marked as key packets, since the caller supplies a key flag for video
    // only.
    if (audio != nullptr && audio_len >= 1 && audio_stream_ != nullptr)
        any = writePacket(audio_stream_, audio, audio_len, audio_pts, audio_dts, true, &last_audio_pts_,
                          &last_audio_dts_) || any;
    // The call stands to the left of || so that the video is written even when the audio has
    // already set any.
    if (video != nullptr && video_len >= 1 && video_stream_ != nullptr)
        any = writePacket(video_stream_, video, video_len, video_pts, video_dts, key_frame != 0, &last_video_pts_,
                          &last_video_dts_) || any;
    return any ? 1 : 0;
}

int cclass_ffmpeg_mux::uinit_output() {
    // This makes a second call harmless: freeAll has cleared the context, and the answer is 0 and
    // not the earlier result.
    if (format_context_ == nullptr) {
        freeAll();
        return 0;
    }
    int finished = 0;
    // A trailer may only follow a written header. Without one the file is just closed in freeAll
    // and reported as unfinished.
    if (header_written_ != 0) {
        // Also writes out the packets the muxer still holds for interleaving, so failures from
        // earlier frames can first show here.
        const int trailer = av_write_trailer(format_context_);
        // Read before pb is cleared and the file closed, since the error state is part of that I/O
        // object.
        const int stream_error = format_context_->pb != nullptr ? format_context_->pb->error : 0;
        format_context_->pb = nullptr;
        const int closed = file_.close();
        // All three must succeed: a trailer call can return 0 while the buffered output has
        // already recorded a failed write.
        finished = trailer >= 0 && stream_error >= 0 && closed >= 0 ? 1 : 0;
        // Writes into a file whose directory was removed succeed, into an
        // inode nobody can reach: that file is lost too.
        struct stat st {};
        if (finished == 1 && stat(LocalFileOutput::pathOf(url_).c_str(), &st) != 0) {
            VRL_LOGE("uinit_output: %s is gone\n", url_.c_str());
            finished = 0;
        }
        if (finished == 0) {
            VRL_LOGE("uinit_output: the file was not finished - trailer: %d, io: %d, close: %d\n", trailer,
                     stream_error, closed);
        }
        VRL_LOGI("success audio frame: %lld, success video frame: %lld, error audio frame: %lld, error video "
              "frame: %lld\n",
                static_cast<long long>(audio_ok_), static_cast<long long>(video_ok_),
                static_cast<long long>(audio_failed_), static_cast<long long>(video_failed_));
    }
    freeAll();
    return finished;
}

// Serves both the normal end and an init that stopped halfway, hence the null tests. The tallies
// and write_error_ are kept, so writeError() still answers afterwards.
void cclass_ffmpeg_mux::freeAll() {
    // Detached before file_ closes, so that the context is not left pointing at a closed I/O
    // object.
    if (format_context_ != nullptr) format_context_->pb = nullptr;
    file_.close();
    if (video_context_ != nullptr) avcodec_free_context(&video_context_);
    if (audio_context_ != nullptr) avcodec_free_context(&audio_context_);
    if (format_context_ != nullptr) avformat_free_context(format_context_);
    format_context_ = nullptr;
    if (bsf_context_ != nullptr) av_bsf_free(&bsf_context_);
    // The streams belong to the format context and went with it, so the pointers are only cleared.
    video_stream_ = audio_stream_ = nullptr;
    header_written_ = 0;
    last_audio_pts_ = last_audio_dts_ = last_video_pts_ = last_video_dts_ = -1;
}

extern "C" {

// Returns null on any failure, with the half-built object already destroyed, so there is nothing
// for the caller to release then.
void* inter_init_mux(const char* url, int width, int height, int frame_rate, int video_codec_id, int pixel_format,
                     int bit_rate, char* extradata, int extradata_len, int channels, int sample_format,
                     int sample_rate, int audio_codec_id, int frame_size, int audio_bit_rate) {
    auto mux = std::make_unique<cclass_ffmpeg_mux>();
    if (mux->init_output(url, width, height, frame_rate, video_codec_id, pixel_format, bit_rate, extradata,
                         extradata_len, channels, sample_format, sample_rate, audio_codec_id, frame_size,
                         audio_bit_rate) != 1) {
        mux->uinit_output();
        return nullptr;
    }
    // Ownership passes to the caller, who gives it back with exactly one inter_uinit_mux call.
    return mux.release();
}

int inter_uinit_mux(void* handle) {
    if (handle == nullptr) return 0;
    auto* mux = static_cast<cclass_ffmpeg_mux*>(handle);
    // Finished explicitly before the delete, because the destructor could not hand back the
    // result.
    const int finished = mux->uinit_output();
    delete mux;
    return finished;
}

int inter_write_frame_mux(void* handle, const char* video, int video_len, int64_t video_pts, int64_t video_dts,
                          int key_frame, const char* audio, int audio_len, int64_t audio_pts, int64_t audio_dts) {
    if (handle == nullptr) return 0;
    return static_cast<cclass_ffmpeg_mux*>(handle)->write_frame(video, video_len, video_pts, video_dts, key_frame,
                                                                audio, audio_len, audio_pts, audio_dts);
}

// Has to be asked before inter_uinit_mux, which deletes the object behind the handle.
int inter_write_error_mux(void* handle) {
    return handle == nullptr ? 0 : static_cast<cclass_ffmpeg_mux*>(handle)->writeError();
}

// Reads the picture size and pixel format from one encoded H.264 or HEVC frame without decoding
// it. The outputs are zeroed first and each may be null. Returns 1 only when the parser found a
// width, which needs the stream's parameter sets in the given data.
int inter_parser_videoinfo(const char* frame, int length, int codec_id, int* width, int* height, int* pixel_format) {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    if (pixel_format != nullptr) *pixel_format = 0;
    if (frame == nullptr || length < 1) return 0;
    if (codec_id != cclass_ffmpeg_mux::kH264 && codec_id != cclass_ffmpeg_mux::kHevc) return 0;
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codec_id));
    if (codec == nullptr) {
        VRL_LOGE("parser_videoinfo Codec not found\n");
        return 0;
    }
    AVCodecParserContext* parser = av_parser_init(codec->id);
    if (parser == nullptr) {
        VRL_LOGE("parser_videoinfo parser not found\n");
        return 0;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    int result = 0;
    if (context == nullptr) {
        VRL_LOGE("parser_videoinfo Could not allocate video codec context\n");
    } else if (avcodec_open2(context, codec, nullptr) < 0) {
        VRL_LOGE("parser_videoinfo Could not open codec\n");
    } else {
        uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser, context, &out, &out_size, reinterpret_cast<const uint8_t*>(frame),
                                          length, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // A parser normally recognizes the end of a frame by the start of the next one, so a
        // single frame may be taken in without being returned. The empty second call signals the
        // end of the stream and brings it out.
        if (used > 0 && out_size == 0)
            av_parser_parse2(parser, context, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (out_size > 0 && parser->width > 0) {
            if (width != nullptr) *width = parser->width;
            if (height != nullptr) *height = parser->height;
            if (pixel_format != nullptr) *pixel_format = parser->format;
            result = 1;
        }
    }
    // All three branches end here, and avcodec_free_context accepts a context that is null.
    avcodec_free_context(&context);
    av_parser_close(parser);
    return result;
}

// The audio codec id is ignored in favour of AAC, so passing 0 does not turn audio off as it does
// in inter_init_mux.
void* user_inter_init_mux(const char* url, int width, int height, int frame_rate, int video_codec_id,
                          int pixel_format, int bit_rate, char* extradata, int extradata_len, int channels,
                          int sample_format, int sample_rate, int /*audio_codec_id*/, int frame_size,
                          int audio_bit_rate) {
    return inter_init_mux(url, width, height, frame_rate, video_codec_id, pixel_format, bit_rate, extradata,
                          extradata_len, channels, sample_format, sample_rate, cclass_ffmpeg_mux::kAac, frame_size,
                          audio_bit_rate);
}

// The handle is invalid afterwards, so user_inter_write_error_mux must be called earlier.
int user_inter_uinit_mux(void* handle) { return inter_uinit_mux(handle); }

int user_inter_write_frame_mux(void* handle, const char* video, int video_len, int64_t video_pts, int64_t video_dts,
                               int key_frame, const char* audio, int audio_len, int64_t audio_pts,
                               int64_t audio_dts) {
    return inter_write_frame_mux(handle, video, video_len, video_pts, video_dts, key_frame, audio, audio_len,
                                 audio_pts, audio_dts);
}

int user_inter_write_error_mux(void* handle) { return inter_write_error_mux(handle); }

int user_inter_parser_videoinfo(const char* frame, int length, int codec_id, int* width, int* height,
                                int* pixel_format) {
    return inter_parser_videoinfo(frame, length, codec_id, width, height, pixel_format);
}

}  // extern "C"
