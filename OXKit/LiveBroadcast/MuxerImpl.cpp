/*
 * Encodes or accepts audio and video, queues the packets and writes them to an RTMP connection or
 * a local file. The Write calls for PCM, raw images and encoded frames all end in Enqueue; a
 * consumer takes packets out with PopPacket and passes them to WritePopped, which shifts their
 * times to start at zero and writes them. Formats, codecs and parameter sets must be set before
 * Start, since Open builds the streams and the header from them. Packets offered before Start
 * succeeds are discarded. Blocking network output is bounded by a deadline and an abort flag that
 * InterruptCallback reads.
 */
#include "OXKit/LiveBroadcast/MuxerImpl.h"

#include <algorithm>
#include <cstring>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "OXKit/LiveBroadcast/FFmpegHelpers.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Slots in last_dts_, not stream indexes in the container: a video-only output has its stream at
// index 0 there but still uses slot 1.
constexpr int kAudioIndex = 0;
constexpr int kVideoIndex = 1;
constexpr int64_t kMaxInterleaveDeltaUs = 100000000;
constexpr int kUsPerMs = 1000;
constexpr AVRational kMs{1, 1000};
constexpr int kFrameSamplesVariable = 10000;
// Containers a local file may be written as (FFmpeg's muxer names).
constexpr const char* kFileFormats[] = {"flv", "mp4", "mov", "matroska"};
// The lower layers have to be listed too: rtmp runs over tcp, and rtmps over tls over tcp.
constexpr const char* kNetworkProtocols = "rtmp,rtmps,tcp,tls";
// A key frame every two seconds.
constexpr int kGopSeconds = 2;

// The images' own format when the encoder takes it, else the encoder's
// first (the images are then scaled into it).
AVPixelFormat encoderPixelFormat(const AVCodec* codec, AVPixelFormat wanted) {
    if (codec->pix_fmts == nullptr) return wanted;
    for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format)
        if (*format == wanted) return wanted;
    return codec->pix_fmts[0];
}

// The time base a queued packet's times are in.
AVRational packetBase(const MediaStream& stream, const AVPacket* packet) {
    // A packet's own base comes first because WriteVideo queues milliseconds while the video
    // encoder's base is one frame.
    if (packet->time_base.num > 0 && packet->time_base.den > 0) return packet->time_base;
    return stream.encoder != nullptr ? stream.encoder->time_base : stream.stream->time_base;
}

bool allowedFileFormat(const AVOutputFormat* format) {
    if (format == nullptr) return false;
    for (const char* name : kFileFormats)
        if (strcmp(format->name, name) == 0) return true;
    return false;
}

}  // namespace

// The AVStream is not freed here: it belongs to the format context. The free calls accept null
// members, so a half-built stream can be dropped at any point.
MediaStream::~MediaStream() {
    av_frame_free(&input);
    av_frame_free(&frame);
    swr_free(&converter);
    sws_freeContext(scaler);
    avcodec_free_context(&encoder);
}

MuxerImpl::MuxerImpl() = default;

MuxerImpl::~MuxerImpl() {
    aborted_.store(true);
    clearFrame();
    // The owner stops first; a writer dropped while open frees everything
    // without a trailer.
    if (output_ != nullptr) {
        // Closing needs the context, and the streams point into it, so the context goes last.
        CloseIo(output_);
        audio_.reset();
        video_.reset();
        avformat_free_context(output_);
        output_ = nullptr;
    }
}

std::string MuxerImpl::GetUrl() {
    vrl::LockGuard lock(url_mutex_);
    return url_;
}

bool MuxerImpl::SetUrl(const char* url) {
    if (url == nullptr || *url == '\0') return false;
    vrl::LockGuard lock(url_mutex_);
    url_ = url;
    // Open replaces an existing file at an address set here; one set by SetLocalFile must be new.
    own_file_ = false;
    return true;
}

bool MuxerImpl::SetLocalFile(const std::string& path) {
    if (path.empty()) return false;
    vrl::LockGuard lock(url_mutex_);
    url_ = path;
    own_file_ = true;
    return true;
}

void MuxerImpl::CloseIo(AVFormatContext* context) {
    if (file_.isOpen()) {
        // file_ owns its I/O context and closes it itself; the format context must not keep a
        // pointer to it.
        context->pb = nullptr;
        const int ret = file_.close();
        if (ret < 0) VRL_LOGE("closing the local file failed: %d", ret);
    } else if (opened_io_) {
        avio_closep(&context->pb);
    }
    opened_io_ = false;
}

bool MuxerImpl::SetAudioFormat(const AudioFormat& format) {
    audio_format_ = format;
    return true;
}

bool MuxerImpl::SetVideoFormat(const VideoFormat& format) {
    video_format_ = format;
    return true;
}

bool MuxerImpl::SetAudioCodecId(int id) {
    audio_codec_id_ = id;
    return true;
}

bool MuxerImpl::SetVideoCodecId(int id) {
    video_codec_id_ = id;
    return true;
}

bool MuxerImpl::SetAudioBitrate(int bps) {
    audio_bitrate_ = bps;
    return true;
}

bool MuxerImpl::SetvideoBitrate(int bps) {
    video_bitrate_ = bps;
    return true;
}

// Both are in microseconds. A new value counts from the next deadline that is armed; the
// rw_timeout option of an open connection keeps the value it was opened with.
void MuxerImpl::SetTimeouts(int connect_us, int rw_us) {
    connect_timeout_us_.store(connect_us);
    rw_timeout_us_.store(rw_us);
}

void MuxerImpl::SetTlsCaFile(const std::string& path) { tls_ca_file_ = path; }

bool MuxerImpl::IsOpened() const { return output_ != nullptr && output_->nb_streams > 0; }

bool MuxerImpl::Start() {
    VRL_LOGI("call");
    // Stop does not clear started_, so another Start is refused for as long as the flag stays set.
    if (started_.load()) return false;
    if (!Open()) return false;
    started_.store(true);
    return true;
}

void MuxerImpl::Stop() {
    VRL_LOGI("call");
    Close();
}

// FFmpeg polls this during blocking network calls, and a nonzero result makes the call fail. A
// deadline of INT64_MAX switches the time limit off and leaves only the abort flag.
int MuxerImpl::InterruptCallback(void* opaque) {
    auto* self = static_cast<MuxerImpl*>(opaque);
    return self->aborted_.load() || vrl::KitClock::steadyMs() > self->deadline_ms_.load() ? 1 : 0;
}

// Whole milliseconds: 1500000 us sets the deadline 1500 ms ahead, and anything under 1000 us adds
// nothing.
void MuxerImpl::ArmDeadline(int timeout_us) { deadline_ms_.store(vrl::KitClock::steadyMs() + timeout_us / kUsPerMs); }

// False means either that no audio is wanted (the format is not valid) or that something failed;
// Open tells the two apart with IsValid. `out` is set only on success.
bool MuxerImpl::AddAudioStream(AVFormatContext* context, std::unique_ptr<MediaStream>& out) {
    if (!audio_format_.IsValid()) return false;
    const auto id = static_cast<AVCodecID>(audio_codec_id_);
    if (avformat_query_codec(context->oformat, id, FF_COMPLIANCE_NORMAL) != 1) return false;
    const AVCodec* codec = avcodec_find_encoder(id);
    if (codec == nullptr) return false;
    auto ms = std::make_unique<MediaStream>();
    ms->stream = avformat_new_stream(context, nullptr);
    if (ms->stream == nullptr) return false;
    ms->codec = codec;
    ms->encoder = avcodec_alloc_context3(codec);
    if (ms->encoder == nullptr) return false;
    AVCodecContext* enc = ms->encoder;
    enc->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = audio_bitrate_;
    enc->sample_rate = audio_format_.sample_rate;
    if (codec->supported_samplerates != nullptr) {
        bool listed = false;
        for (const int* r = codec->supported_samplerates; *r != 0; ++r) listed = listed || *r == audio_format_.sample_rate;
        if (!listed) enc->sample_rate = codec->supported_samplerates[0];
    }
    av_channel_layout_default(&enc->ch_layout, audio_format_.channels);
    enc->time_base = AVRational{1, enc->sample_rate};
    // Such containers keep codec set-up data in their header instead of in the packets; the flag
    // has to be set before the encoder is opened.
    if ((context->oformat->flags & AVFMT_GLOBALHEADER) != 0) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ms->stream->id = static_cast<int>(context->nb_streams) - 1;
    ms->stream->time_base = enc->time_base;

    if (avcodec_open2(enc, codec, nullptr) < 0) return false;
    const int samples = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 ? kFrameSamplesVariable
                                                                                        : enc->frame_size;
    // Tells the caller how much PCM one WriteRawAudio call must carry: FFmpeg's own AAC encoder
    // takes 1024 samples, which is 4096 bytes of 16-bit stereo.
    audio_format_.frame_samples = samples;
    ms->frame = CreateAudioFrame(enc, samples);
    if (ms->frame == nullptr) return false;
    // Without a converter WriteRawAudio copies the PCM unchanged, so one is needed as soon as
    // format or rate differ.
    if (enc->sample_fmt != static_cast<AVSampleFormat>(audio_format_.sample_format) ||
        enc->sample_rate != audio_format_.sample_rate) {
        AVChannelLayout in_layout{};
        av_channel_layout_default(&in_layout, audio_format_.channels);
        const int ret = swr_alloc_set_opts2(&ms->converter, &enc->ch_layout, enc->sample_fmt, enc->sample_rate,
                                            &in_layout, static_cast<AVSampleFormat>(audio_format_.sample_format),
                                            audio_format_.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        if (ret < 0 || swr_init(ms->converter) < 0) return false;
    }
    if (avcodec_parameters_from_context(ms->stream->codecpar, enc) < 0) return false;
    out = std::move(ms);
    return true;
}

// Only configures the encoder; OpenVideoEncoder opens it, where the tuning options and the
// parameter sets go in.
bool MuxerImpl::AddVideoStream(AVFormatContext* context, std::unique_ptr<MediaStream>& out) {
    if (!video_format_.IsValid()) return false;
    const auto id = static_cast<AVCodecID>(video_codec_id_);
    if (avformat_query_codec(context->oformat, id, FF_COMPLIANCE_NORMAL) != 1) return false;
    const AVCodec* codec = avcodec_find_encoder(id);
    if (codec == nullptr) return false;
    auto ms = std::make_unique<MediaStream>();
    ms->stream = avformat_new_stream(context, nullptr);
    if (ms->stream == nullptr) return false;
    ms->codec = codec;
    ms->encoder = avcodec_alloc_context3(codec);
    if (ms->encoder == nullptr) return false;
    AVCodecContext* enc = ms->encoder;
    enc->bit_rate = video_bitrate_;
    enc->width = video_format_.width;
    enc->height = video_format_.height;
    // One tick is one frame: at 24 a second the times count in 1/24 s and key frames are at most
    // 48 frames apart.
    enc->time_base = AVRational{1, video_format_.frame_rate};
    enc->gop_size = kGopSeconds * video_format_.frame_rate;
    enc->pix_fmt = encoderPixelFormat(codec, static_cast<AVPixelFormat>(video_format_.pixel_format));
    if ((context->oformat->flags & AVFMT_GLOBALHEADER) != 0) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ms->stream->id = static_cast<int>(context->nb_streams) - 1;
    ms->stream->time_base = enc->time_base;
    out = std::move(ms);
    return true;
}

// The encoder encodes WriteRawVideo's images; for frames encoded elsewhere
// (WriteVideo) it only describes the stream, with their parameter sets as
// its header.
bool MuxerImpl::OpenVideoEncoder(MediaStream& stream) {
    AVCodecContext* enc = stream.encoder;
    // These are x264 options: fast settings and no look-ahead or reordering, so images are not
    // held back. The results are ignored, so an encoder that lacks them still opens.
    if (enc->codec_id == AV_CODEC_ID_H264 && enc->priv_data != nullptr) {
        av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
        av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
    }
    if (avcodec_open2(enc, stream.codec, nullptr) < 0) {
        VRL_LOGE("avcodec_open2 failed ....");
        return false;
    }
    stream.frame = CreateVideoFrame(enc, enc->pix_fmt, 0);
    if (stream.frame == nullptr) return false;
    const auto input_format = static_cast<AVPixelFormat>(video_format_.pixel_format);
    if (input_format != enc->pix_fmt) {
        // No buffers of its own: it points into each caller's image in turn.
        stream.input = av_frame_alloc();
        if (stream.input == nullptr) return false;
        stream.input->format = input_format;
        stream.input->width = enc->width;
        stream.input->height = enc->height;
        stream.scaler = sws_getContext(enc->width, enc->height, input_format, enc->width, enc->height, enc->pix_fmt,
                                       SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (stream.scaler == nullptr) return false;
    }
    std::string sps_pps;
    {
        vrl::LockGuard lock(sps_mutex_);
        sps_pps = sps_pps_;
    }
    // Replaces the header of the encoder opened here with that of the one that made the frames.
    // The buffer comes from FFmpeg's allocator because the codec context frees it, and has the
    // zeroed padding FFmpeg requires after such data. It has to be in place before the parameters
    // are copied to the stream.
    if (!sps_pps.empty()) {
        auto* header = static_cast<uint8_t*>(av_mallocz(sps_pps.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (header == nullptr) return false;
        memcpy(header, sps_pps.data(), sps_pps.size());
        av_freep(&enc->extradata);
        enc->extradata = header;
        enc->extradata_size = static_cast<int>(sps_pps.size());
    }
    if (avcodec_parameters_from_context(stream.stream->codecpar, enc) < 0) {
        VRL_LOGE("avcodec_parameters_from_context failed....");
        return false;
    }
    return true;
}

// Builds the context, streams and output in local variables and stores output_, audio_ and video_
// only when the header is written, so a failure leaves the writer closed and Start can be tried
// again.
bool MuxerImpl::Open() {
    VRL_LOGI("call");
    std::string url;
    bool own_file = false;
    {
        // Copied once, so an address replaced during a slow connect counts from the next Open.
        vrl::LockGuard lock(url_mutex_);
        url = url_;
        own_file = own_file_;
    }
    const LivePushUrl::Kind kind = LivePushUrl::classify(url);
    const std::string shown = LivePushUrl::redact(url);
    if (kind == LivePushUrl::Kind::Refused) {
        VRL_LOGE("refused push address %s", shown.c_str());
        return false;
    }
    const bool network = kind == LivePushUrl::Kind::Rtmp || kind == LivePushUrl::Kind::Rtmps;
    AVFormatContext* context = nullptr;
    if (network) {
        avformat_alloc_output_context2(&context, nullptr, "flv", nullptr);
    } else {
        // The file's extension picks the container; an unknown one or one outside the list leaves
        // the context null and ends the open below.
        const AVOutputFormat* format = av_guess_format(nullptr, url.c_str(), nullptr);
        if (allowedFileFormat(format)) avformat_alloc_output_context2(&context, format, nullptr, nullptr);
    }
    if (context == nullptr) {
        VRL_LOGI("avformat_alloc_output_context2 failed");
        return false;
    }
    context->max_interleave_delta = kMaxInterleaveDeltaUs;
    context->interrupt_callback.callback = &MuxerImpl::InterruptCallback;
    context->interrupt_callback.opaque = this;

    std::unique_ptr<MediaStream> audio;
    std::unique_ptr<MediaStream> video;
    const bool has_audio = AddAudioStream(context, audio);
    if (!has_audio && audio_format_.IsValid()) {
        VRL_LOGI("open audio encoder failed....");
    }
    const bool has_video = AddVideoStream(context, video);
    // One stream is enough here, but further down a stream whose format is valid must also have
    // been added: a push meant to have sound does not start without it.
    bool ok = has_audio || has_video;
    if (!ok) VRL_LOGI("AddAudioStream or AddVideoStream failed");
    if (ok && has_video && !OpenVideoEncoder(*video)) {
        VRL_LOGI("open video encoder failed....");
        ok = false;
    }
    // A stream that could not be added leaves a bare stream in the context.
    if (ok && (audio_format_.IsValid() != has_audio || video_format_.IsValid() != has_video)) ok = false;

    int ret = 0;
    if (ok) {
        av_dump_format(context, 0, shown.c_str(), 1);
        ArmDeadline(connect_timeout_us_.load());
        if (network) {
            AVDictionary* options = nullptr;
            av_dict_set_int(&options, "rw_timeout", rw_timeout_us_.load(), 0);
            av_dict_set(&options, "protocol_whitelist", kNetworkProtocols, 0);
            if (kind == LivePushUrl::Kind::Rtmps) {
                av_dict_set(&options, "tls_verify", "1", 0);
                if (!tls_ca_file_.empty()) av_dict_set(&options, "ca_file", tls_ca_file_.c_str(), 0);
            }
            ret = avio_open2(&context->pb, LivePushUrl::forOpening(url).c_str(), AVIO_FLAG_WRITE,
                             &context->interrupt_callback, &options);
            av_dict_free(&options);
            VRL_LOGI("avio_open2 url %s ,ret %d\n", shown.c_str(), ret);
        } else {
            // Opened here: a link at the file's own name is refused, and the
            // kit's own file is never one that is already there.
            ret = file_.open(url, own_file ? LocalFileOutput::Mode::New : LocalFileOutput::Mode::Replace);
            VRL_LOGI("local file %s opened: %d\n", shown.c_str(), ret);
            if (ret >= 0) {
                context->pb = file_.io();
                context->flags |= AVFMT_FLAG_CUSTOM_IO;
            }
        }
        ok = ret >= 0;
        if (ok) {
            // Set before the header is written, since CloseIo depends on it when that fails.
            opened_io_ = true;
            // Writing the header may change the streams' time bases (FLV uses milliseconds), so
            // WritePopped reads them from the stream each time.
            ret = avformat_write_header(context, nullptr);
            ok = ret >= 0;
            if (!ok) {
                VRL_LOGI("avformat_write_header failed %d", ret);
                CloseIo(context);
            }
        }
    }
    deadline_ms_.store(INT64_MAX);
    if (!ok) {
        audio.reset();
        video.reset();
        avformat_free_context(context);
        return false;
    }
    output_ = context;
    network_ = network;
    audio_ = std::move(audio);
    video_ = std::move(video);
    // Each connection counts from zero again: INT64_MIN marks that no packet has come through yet.
    base_ms_ = INT64_MIN;
    last_dts_[0] = last_dts_[1] = INT64_MIN;
    return true;
}

// Does nothing when no output is open. The trailer needs the streams and the open output, so it
// goes first; then the output is closed, and the context is freed last.
void MuxerImpl::Close() {
    VRL_LOGI("call");
    if (output_ == nullptr) return;
    // A trailer to a dead server must not hold the stop up; a file has its
    // trailer and buffered bytes written whatever stopped the push.
    if (!network_) aborted_.store(false);
    ArmDeadline(rw_timeout_us_.load());
    av_write_trailer(output_);
    CloseIo(output_);
    deadline_ms_.store(INT64_MAX);
    audio_.reset();
    video_.reset();
    avformat_free_context(output_);
    output_ = nullptr;
}

// Refused once started, when the header is already out. Data that cannot be split keeps the
// earlier sets; data that splits but gives no valid sets clears them.
bool MuxerImpl::SetSPSPPS(const uint8_t* key_frame, size_t len) {
    if (started_.load() || key_frame == nullptr) return false;
    HEVC_CSD0_Info info;
    if (!NALUnitUtil::splitInfoFromIFrame(key_frame, len, info)) return false;
    vrl::LockGuard lock(sps_mutex_);
    sps_pps_.clear();
    if (!info.valid()) return false;
    sps_pps_ = info.combined();
    return true;
}

bool MuxerImpl::HasSPSPPS() const {
    vrl::LockGuard lock(sps_mutex_);
    return !sps_pps_.empty();
}

// Also forgets the parameter sets, so SetSPSPPS has to be called again before the next Open for
// frames encoded elsewhere. Wake-up entries are null, which av_packet_free accepts.
void MuxerImpl::clearFrame() {
    VRL_LOGI("avpacket count %d , total size %lld", static_cast<int>(queue_.size()),
             static_cast<long long>(queued_bytes_.load()));
    AVPacket* packet = nullptr;
    while (queue_.try_pop(packet)) av_packet_free(&packet);
    queued_bytes_.store(0);
    vrl::LockGuard lock(sps_mutex_);
    sps_pps_.clear();
}

// Takes ownership of the packet on every path: it is freed, or queued for the consumer. Discarding
// one before Start still returns true, as it is no error.
bool MuxerImpl::Enqueue(AVPacket* packet) {
    // A slow network shows here first; sampled so that a long stall does not
    // flood the log.
    const size_t waiting = queue_.size();
    if (waiting > kQueueWarnPackets && vrl::Random::chance(1, kQueueWarnSampling)) {
        VRL_LOGW("(1/100)warning muxer av packet queue full. now size %u\n", static_cast<unsigned>(waiting));
    }
    if (!started_.load()) {
        av_packet_free(&packet);
        return true;
    }
    // Added before the push: the consumer may pop the packet at once, and its subtraction must not
    // come first.
    queued_bytes_.fetch_add(packet->size);
    AVPacket* dropped = nullptr;
    // The entry pushed out may be a null wake-up, which has no size to subtract.
    if (queue_.push(packet, &dropped) && dropped != nullptr) {
        queued_bytes_.fetch_sub(dropped->size);
        VRL_LOGW("live packet queue full (%zu): oldest packet dropped", queue_.capacity());
        av_packet_free(&dropped);
    }
    const int64_t queued = queued_bytes_.load();
    if (queued >= kQueueAlarmBytes) {
        VRL_LOGE("this: %p, queue size: %llu", static_cast<void*>(this), static_cast<unsigned long long>(queued));
    }
    return true;
}

// Copies the caller's bytes into a packet of its own. Decode and display times are the same, so
// the frames must come without reordering. The time arrives in milliseconds and is queued in
// `base`: 20 ms is 960 in 1/48000 and stays 20 in 1/1000.
bool MuxerImpl::EnqueueEncoded(MediaStream* stream, const uint8_t* data, int bytes, int64_t ms, int flags,
                               const AVRational& base) {
    if (data == nullptr || bytes <= 0 || ms < 0 || stream == nullptr) return false;
    // Kept in the encoder's time base where there is an encoder, as the
    // encoder's own packets are.
    const AVRational next = stream->encoder != nullptr ? stream->encoder->time_base : stream->stream->time_base;
    stream->next_pts = av_rescale_q(ms, kMs, next);
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, bytes) < 0) {
        av_packet_free(&packet);
        return false;
    }
    memcpy(packet->data, data, static_cast<size_t>(bytes));
    packet->stream_index = stream->stream->index;
    packet->pts = packet->dts = av_rescale_q(ms, kMs, base);
    packet->time_base = base;
    packet->flags = flags;
    return Enqueue(packet);
}

bool MuxerImpl::WriteAudio(const uint8_t* data, int bytes, int64_t ms) {
    MediaStream* stream = audio_.get();
    if (stream == nullptr) return false;
    return EnqueueEncoded(stream, data, bytes, ms, 0, stream->encoder->time_base);
}

// The packets waiting before this frame set the lag level, tested from the highest threshold down.
// In ticks of 1/24 s, times of 90 ms (2.16) and 100 ms (2.4) would both become 2, hence the
// millisecond base.
bool MuxerImpl::WriteVideo(const uint8_t* data, int bytes, int64_t ms, int flags) {
    const size_t queued = queue_.size();
    lag_level_.store(queued > kLagLevel3 ? 3 : queued > kLagLevel2 ? 2 : queued > kLagLevel1 ? 1 : 0);
    // Millisecond times: frames encoded elsewhere carry capture times, never
    // on a frame-rate grid, and two of them must not round to one tick.
    return EnqueueEncoded(video_.get(), data, bytes, ms, flags, kMs);
}

// Encodes one image at once; a missing one drains the encoder, after which it takes no further
// images.
bool MuxerImpl::WriteRawVideo(const uint8_t* image, int bytes, int64_t ms) {
    if (ms < 0 || !video_) return false;
    MediaStream& stream = *video_;
    if (image == nullptr || bytes <= 0) return WriteFrame(stream, nullptr);
    AVCodecContext* enc = stream.encoder;
    const auto format = static_cast<AVPixelFormat>(video_format_.pixel_format);
    const int image_bytes = av_image_get_buffer_size(format, enc->width, enc->height, 1);
    // A longer buffer is accepted and its tail ignored; a shorter one would be read past its end.
    if (image_bytes <= 0 || bytes < image_bytes) return false;
    // Two images in one frame slot would reach the encoder with one time,
    // and the output would refuse the second after it was encoded (and
    // referenced by the frames after it).
    const int64_t pts = av_rescale_q(ms, kMs, enc->time_base);
    // At 24 a second, 40 ms (0.96) and 50 ms (1.2) both round to slot 1, so the second is refused.
    if (stream.next_pts != AV_NOPTS_VALUE && pts <= stream.next_pts) return false;
    // The encoder may still hold the last image's buffer.
    if (av_frame_make_writable(stream.frame) < 0) return false;
    if (stream.scaler != nullptr) {
        if (!VideoFrameFromBuffer(stream.input, image, bytes)) return false;
        sws_scale(stream.scaler, stream.input->data, stream.input->linesize, 0, enc->height, stream.frame->data,
                  stream.frame->linesize);
        // The caller's buffer is theirs again after this call.
        std::fill(std::begin(stream.input->data), std::end(stream.input->data), nullptr);
    } else {
        // Copied rather than pointed to, for the same reason.
        uint8_t* planes[4] = {nullptr};
        int lines[4] = {0};
        if (av_image_fill_arrays(planes, lines, image, format, enc->width, enc->height, 1) < 0) return false;
        av_image_copy(stream.frame->data, stream.frame->linesize, const_cast<const uint8_t**>(planes), lines, format,
                      enc->width, enc->height);
    }
    // Recorded only once the image is in the frame, so a failed copy does not use the slot up.
    stream.next_pts = pts;
    stream.frame->pts = pts;
    return WriteFrame(stream, stream.frame);
}

bool MuxerImpl::WriteRawAudio(const uint8_t* pcm, int bytes, int64_t ms) {
    if (ms < 0 || !audio_) return false;
    MediaStream& ms_audio = *audio_;
    if (pcm == nullptr || bytes <= 0) return WriteFrame(ms_audio, nullptr);
    const int samples = audio_format_.bytes_per_frame > 0 ? bytes / audio_format_.bytes_per_frame : 0;
    // One call carries one encoder frame; anything else would leave the
    // frame half old.
    if (samples != audio_format_.frame_samples) return false;
    if (av_frame_make_writable(ms_audio.frame) < 0) return false;
    if (ms_audio.converter != nullptr) {
        const uint8_t* in[] = {pcm};
        if (swr_convert(ms_audio.converter, ms_audio.frame->data, ms_audio.frame->nb_samples, in, samples) < 0) {
            return false;
        }
    } else {
        memcpy(ms_audio.frame->data[0], pcm, static_cast<size_t>(bytes));
    }
    ms_audio.next_pts = av_rescale_q(ms, kMs, ms_audio.encoder->time_base);
    ms_audio.frame->pts = ms_audio.next_pts;
    return WriteFrame(ms_audio, ms_audio.frame);
}

// One frame may yield no packet, one or several, so packets are taken until the encoder answers
// EAGAIN, which means it wants another frame. A null frame starts the drain. Each packet is
// stamped with the encoder's time base for packetBase and then belongs to Enqueue.
bool MuxerImpl::WriteFrame(MediaStream& stream, AVFrame* frame) {
    if (avcodec_send_frame(stream.encoder, frame) < 0) return false;
    for (;;) {
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr) return false;
        const int ret = avcodec_receive_packet(stream.encoder, packet);
        if (ret < 0) {
            av_packet_free(&packet);
            return ret == AVERROR(EAGAIN);
        }
        packet->stream_index = stream.stream->index;
        packet->time_base = stream.encoder->time_base;
        Enqueue(packet);
    }
}

// Blocks until something is queued. Null is the wake-up from WakeConsumer, not an error; any other
// packet is the caller's to pass to WritePopped or free.
AVPacket* MuxerImpl::PopPacket() {
    AVPacket* packet = nullptr;
    queue_.wait_and_pop(packet);
    if (packet != nullptr) queued_bytes_.fetch_sub(packet->size);
    return packet;
}

// Queues a null entry so that a consumer blocked in PopPacket returns and can look at its own
// state.
void MuxerImpl::WakeConsumer() {
    // A full queue makes room by dropping its oldest packet, as for any push.
    AVPacket* dropped = nullptr;
    if (queue_.push(nullptr, &dropped) && dropped != nullptr) {
        queued_bytes_.fetch_sub(dropped->size);
        av_packet_free(&dropped);
    }
}

MediaStream* MuxerImpl::StreamOf(int index) const {
    if (audio_ && audio_->stream->index == index) return audio_.get();
    if (video_ && video_->stream->index == index) return video_.get();
    return nullptr;
}

// The time on the producer's clock, before WritePopped rebases it; -1 when the stream or the time
// is unknown. Ask before WritePopped, which frees the packet.
int64_t MuxerImpl::PacketTimeMs(const AVPacket* packet) const {
    const MediaStream* stream = StreamOf(packet->stream_index);
    if (stream == nullptr || packet->pts == AV_NOPTS_VALUE) return -1;
    return av_rescale_q(packet->pts, packetBase(*stream, packet), kMs);
}

// Frees the packet on every path. Zero means written or dropped, so only a negative result tells
// of a failed output.
int MuxerImpl::WritePopped(AVPacket* packet) {
    if (packet == nullptr) return 0;
    MediaStream* stream = output_ != nullptr ? StreamOf(packet->stream_index) : nullptr;
    if (stream == nullptr || packet->size == 0) {
        av_packet_free(&packet);
        return 0;
    }
    packet->stream_index = stream->stream->index;
    av_packet_rescale_ts(packet, packetBase(*stream, packet), stream->stream->time_base);
    packet->time_base = stream->stream->time_base;
    // Rebase to the connection's first packet. FLV refuses (and the push
    // would reconnect for) any packet older than the first one it wrote, so
    // such packets are dropped below.
    const int64_t ms = av_rescale_q(packet->dts, stream->stream->time_base, kMs);
    // The first packet of either stream sets the base for both, which keeps sound and picture
    // aligned. With a base of 5000 ms, a packet at 5020 goes out at 20, and one at 4990 becomes
    // -10 and is dropped.
    if (base_ms_ == INT64_MIN) base_ms_ = ms;
    const int64_t shift = av_rescale_q(base_ms_, kMs, stream->stream->time_base);
    packet->pts -= shift;
    packet->dts -= shift;
    int64_t& last = last_dts_[stream == audio_.get() ? kAudioIndex : kVideoIndex];
    if (packet->dts < 0 || packet->dts <= last) {
        // Older than the connection or than the stream's last packet: the
        // muxer would fail the whole connection for it.
        av_packet_free(&packet);
        return 0;
    }
    last = packet->dts;
    ArmDeadline(rw_timeout_us_.load());
    // Written in the order the streams produced them, not interleaved: an
    // interleaver holds every video packet back while the audio source is
    // silent (or there is none), up to the maximum delta, and a live
    // picture would stand still for that long.
    const int ret = av_write_frame(output_, packet);
    deadline_ms_.store(INT64_MAX);
    if (ret == 0) written_.fetch_add(1);
    av_packet_free(&packet);
    return ret;
}

// Writes without the queue: the times are not rebased or checked for order here, and FFmpeg
// interleaves the streams. The call takes over the packet's data; the emptied AVPacket itself
// stays the caller's to free.
bool MuxerImpl::WritePacket(std::unique_ptr<MediaStream>& stream, AVPacket* packet) {
    if (!stream || packet == nullptr || output_ == nullptr) return false;
    vrl::LockGuard lock(write_mutex_);
    av_packet_rescale_ts(packet, packetBase(*stream, packet), stream->stream->time_base);
    packet->time_base = stream->stream->time_base;
    packet->stream_index = stream->stream->index;
    LogPacket(output_, packet);
    ArmDeadline(rw_timeout_us_.load());
    const int ret = av_interleaved_write_frame(output_, packet);
    deadline_ms_.store(INT64_MAX);
    if (ret == 0) written_.fetch_add(1);
    return ret == 0;
}
