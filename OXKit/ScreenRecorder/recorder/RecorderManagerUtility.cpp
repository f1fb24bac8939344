/*
 * Rewraps recordings into another container, or joins several into one, by copying compressed
 * packets without re-encoding, and measures size, duration and bitrate. A conversion opens the
 * source, picks one audio and one video stream, creates the destination up to its header, copies
 * the packets with rescaled times and ends with the trailer, in that order. A merge repeats the
 * copy for each file with a growing time offset. A destination whose writing fails is deleted. The
 * shared state is one reporter and its owner, kept under a mutex, which hears how a rewrapping
 * conversion ended.
 */
#include "OXKit/ScreenRecorder/recorder/RecorderManagerUtility.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cctype>
#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// Vectors of streams, codec parameters and durations are indexed by FFmpeg's media type: slot 0 is
// video and slot 1 is audio, whatever index the stream has in its own file.
constexpr size_t kVideo = AVMEDIA_TYPE_VIDEO;
constexpr size_t kAudio = AVMEDIA_TYPE_AUDIO;
// Longer texts are cut to 4095 characters, since vsnprintf and snprintf keep the last byte for the
// terminating zero.
constexpr size_t kReportBytes = 4096;
constexpr size_t kCopyChunk = 1 << 16;
constexpr int64_t kPercent = 100;
constexpr int64_t kLogEveryPercent = 5;
// 8 bits times 1,000,000 microseconds: bytes times this, divided by a duration in microseconds,
// gives bits per second.
constexpr int64_t kBitsPerByteUs = 8000000;
constexpr const char* kFileProtocol = "file:";
// Containers of recordings: what may be read and written here.
constexpr const char* kDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,flv,matroska,webm";
// FFmpeg's short muxer names, compared exactly with the name of the format CreateFile guesses. A
// path that leads to another muxer is refused before a file is made.
constexpr const char* kMuxers[] = {"mp4", "mov", "flv", "matroska"};

// Guards the reporter and its owner as a pair. It is released before a reporter is called, so a
// reporter may itself use the functions that take it.
vrl::Mutex g_reporter_mutex;
std::function<void(const RecorderManagerUtility::Report&)> g_reporter VRL_GUARDED_BY(g_reporter_mutex);
// An identity to compare with, not an object to use: nothing here dereferences it.
const void* g_reporter_owner VRL_GUARDED_BY(g_reporter_mutex) = nullptr;

// The attribute lets the compiler check the arguments against the format string. Ready-made text
// must go in through "%s", since a percent sign inside it would otherwise be read as a conversion.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char text[kReportBytes];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Only FFmpeg's file protocol opens anything, whatever the path says.
std::string localUrl(const std::string& path) {
    // With the prefix, a name such as "concat:a" is taken as a file of that name and not as
    // another protocol. A path that already has the prefix is left as it is, so it is not doubled.
    return path.compare(0, strlen(kFileProtocol), kFileProtocol) == 0 ? path : kFileProtocol + path;
}

// The caller owns the dictionary and must free it after the open call, which takes out the options
// it used and leaves the others.
AVDictionary* fileOnly() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    return options;
}

// Anything at the path, a link (dangling or not) included.
bool pathTaken(const std::string& path) {
    struct stat st {};
    // A failing lstat of any kind counts as free, so this is an early check with a clear message;
    // the exclusive open that creates the file has the last word.
    return lstat(path.c_str(), &st) == 0;
}

// Lower-cases the part after the last dot, so "clip.MP4" gives "mp4". A path without a dot gives
// an empty string. The lambda takes an unsigned char because tolower is undefined for negative
// values.
std::string extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Closes the output's file, then the context; the destination is deleted
// when the file is not to be kept.
void closeOutput(RecorderManagerUtility::FormatContext& out, const std::string& path, bool keep) {
    // avio_closep sets pb to null, so the deleter run by the reset below does not close it again.
    // The result of the close is dropped here; callers that need it close pb themselves first.
    if (out && out->pb != nullptr && (out->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&out->pb);
    out.reset();
    if (!keep) RecorderManagerUtility::DeleteFile(path);
}

bool openOutputFile(RecorderManagerUtility::FormatContext& out, const std::string& dst) {
    // Such a muxer does its own input and output, so there is no file to open and pb stays null.
    if ((out->oformat->flags & AVFMT_NOFILE) != 0) return true;
    // Made here, new and not through a link, before FFmpeg opens it.
    const int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        VRL_LOGE("avio_open2 failed - ret: %d, error: %s", AVERROR(errno), errorText(AVERROR(errno)).c_str());
        return false;
    }
    // FFmpeg opens the file by name, so this descriptor has done its work once the empty file
    // exists.
    close(fd);
    AVDictionary* options = fileOnly();
    const int ret = avio_open2(&out->pb, localUrl(dst).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        VRL_LOGE("avio_open2 failed - ret: %d, error: %s", ret, errorText(ret).c_str());
        return false;
    }
    return true;
}

// Audio is made first and becomes stream 0 of the output, while its slot in the vector is kAudio,
// which is 1. Code that needs the stream's number must therefore take it from the stream's index
// and not from the slot.
bool addOutputStreams(AVFormatContext* out, std::vector<AVStream*>& out_streams) {
    out_streams.assign(RecorderManagerUtility::kMediaTypes, nullptr);
    out_streams[kAudio] = avformat_new_stream(out, nullptr);
    out_streams[kVideo] = avformat_new_stream(out, nullptr);
    if (out_streams[kAudio] == nullptr || out_streams[kVideo] == nullptr) {
        VRL_LOGE("avformat_new_stream failed - audio stream: %p, video stream: %p",
                 static_cast<void*>(out_streams[kAudio]), static_cast<void*>(out_streams[kVideo]));
        return false;
    }
    return true;
}

// Compares by value, so 1/2 equals 2/4. Zero denominators are handled apart from av_cmp_q: 1/0
// equals 5/0 (same sign), 1/0 differs from -1/0, and 0/0 matches nothing, not even itself.
bool sameRational(AVRational a, AVRational b) {
    if (a.den != 0 && b.den != 0) return av_cmp_q(a, b) == 0;
    if (a.den == 0 && b.den == 0) return a.num != 0 && b.num != 0 && ((a.num > 0) == (b.num > 0));
    return false;
}

}  // namespace

// Frees input and output contexts alike, telling them apart by iformat, which is set on an opened
// input. An input is closed and freed by one FFmpeg call; an output needs its file closed first,
// if it still has one, and then its context freed.
void ScopedPtrAVFormatContext::operator()(AVFormatContext* context) const {
    if (context == nullptr) return;
    if (context->iformat != nullptr) {
        avformat_close_input(&context);
        return;
    }
    if (context->pb != nullptr && context->oformat != nullptr && (context->oformat->flags & AVFMT_NOFILE) == 0)
        avio_closep(&context->pb);
    avformat_free_context(context);
}

// Progress is optional: without an observer, stop keeps the value the caller gave it.
void RecorderManagerUtility::OnProgress(const std::shared_ptr<Progress>& progress, int64_t processed, int64_t total,
                                        bool& stop) {
    if (progress) progress->onProgress(processed, total, stop);
}

// Replaces the reporter and its owner in one step. The owner is the key clearReporter asks for, so
// a reporter set with a null owner can be replaced but not cleared by it.
void RecorderManagerUtility::setReporter(std::function<void(const Report&)> reporter, const void* owner) {
    vrl::LockGuard lk(g_reporter_mutex);
    g_reporter = std::move(reporter);
    g_reporter_owner = owner;
}

// Null when no reporter is set, even if an owner was given along with an empty function.
const void* RecorderManagerUtility::reporterOwner() {
    vrl::LockGuard lk(g_reporter_mutex);
    return g_reporter ? g_reporter_owner : nullptr;
}

bool RecorderManagerUtility::clearReporter(const void* owner) {
    // Declared outside the locked block so that it is destroyed after the lock is released. The
    // destructor of something the reporter holds could otherwise call back into these functions
    // and wait for the mutex its own thread has.
    std::function<void(const Report&)> gone;
    {
        vrl::LockGuard lk(g_reporter_mutex);
        // A former owner cannot remove its successor's reporter: after A and then B have set one,
        // clearing with A answers false and B's stays.
        if (owner == nullptr || owner != g_reporter_owner) return false;
        gone = std::move(g_reporter);
        g_reporter = nullptr;
        g_reporter_owner = nullptr;
    }
    // What the reporter holds is let go outside the lock.
    return true;
}

// Ignores case, so "a.MP4" and "b.mp4" match. Two paths without a dot match as well, since both
// give an empty extension.
bool RecorderManagerUtility::CompareFileExt(const std::string& path1, const std::string& path2) {
    return extension(path1) == extension(path2);
}

// A missing file and an empty one both give 0, and the callers treat 0 as unusable. Links are
// followed, so the size is the target's.
int64_t RecorderManagerUtility::GetFileSize(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// Copies the bytes as they are, and either leaves a complete new file at dst or answers false. A
// dst that already exists makes the exclusive open fail and is left untouched.
bool RecorderManagerUtility::CopyFile(const std::string& src, const std::string& dst) {
    if (src.empty() || dst.empty()) return false;
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // A new file only: never through a link, never over an existing file.
    const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buf(kCopyChunk);
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        // write may take less than it was offered: of 65536 bytes it may accept 40000, and the
        // next turn then offers the remaining 25536 from that position.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
            // Zero counts as a failure too, since a write that makes no progress would keep this
            // loop running forever.
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    // Some file systems report a failed write only at close, so a copy counts as whole only once
    // this has succeeded.
    if (close(out) != 0) ok = false;
    // The file was created by this call, so removing it cannot take away an earlier one.
    if (!ok) unlink(dst.c_str());
    return ok;
}

bool RecorderManagerUtility::DeleteFile(const std::string& path) {
    return !path.empty() && unlink(path.c_str()) == 0;
}

// Makes the output context in memory only; openOutputFile creates the file later. The muxer
// follows from the path's name, and out is left as it was on failure.
bool RecorderManagerUtility::CreateFile(const std::string& path, FormatContext& out) {
    const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
    bool allowed = false;
    for (const char* name : kMuxers) allowed = allowed || (format != nullptr && strcmp(format->name, name) == 0);
    AVFormatContext* context = nullptr;
    // The checked format is passed on explicitly, so FFmpeg does not guess a second time. A
    // refused format gets an error code of its own and shares the failure path below.
    const int ret = allowed ? avformat_alloc_output_context2(&context, format, nullptr, path.c_str())
                            : AVERROR_MUXER_NOT_FOUND;
    if (ret < 0 || context == nullptr) {
        VRL_LOGE("avformat_alloc_output_context2 - ret: %d, error: %s", ret, errorText(ret).c_str());
        return false;
    }
    out.reset(context);
    return true;
}

// Opens a local file with one of the listed demuxers and reads enough of it to know its streams.
// The context reaches in only after every check has passed, so a failed call leaves the caller's
// context as it was.
bool RecorderManagerUtility::OpenFile(const std::string& path, FormatContext& in) {
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        VRL_LOGE("avformat_alloc_context failed");
        return false;
    }
    AVDictionary* options = fileOnly();
    av_dict_set(&options, "format_whitelist", kDemuxers, 0);
    // On failure this call frees the context itself. That is why the context stays a raw pointer
    // until here and gets its owner only after success; an earlier owner would free it twice.
    int ret = avformat_open_input(&context, localUrl(path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
        VRL_LOGE("avformat_open_input - ret: %d, error: %s", ret, errorText(ret).c_str());
        return false;
    }
    FormatContext opened(context);
    // Some containers reveal codec parameters only in their packets, so a few may be read here.
    // FFmpeg keeps them and av_read_frame hands them out again, so a copy that follows loses
    // nothing.
    ret = avformat_find_stream_info(context, nullptr);
    if (ret < 0) {
        VRL_LOGE("avformat_find_stream_info - ret: %d, error: %s", ret, errorText(ret).c_str());
        return false;
    }
    if (context->nb_streams == 0) {
        VRL_LOGE("invalid stream count - %d", static_cast<int>(context->nb_streams));
        return false;
    }
    in = std::move(opened);
    return true;
}

// Takes the durations the streams declare, in microseconds. As soon as one stream declares none,
// it measures all of them from the packets, if read_packets allows. Measuring reads the context to
// its end, so a caller who still wants the packets needs a new one. The answer is true only with
// both an audio and a video duration above 0.
bool RecorderManagerUtility::GetFileDuration(AVFormatContext* context, bool read_packets,
                                             std::vector<int64_t>& durations) {
    if (context == nullptr) return false;
    durations.resize(kMediaTypes, 0);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* stream = context->streams[i];
        const size_t type = static_cast<size_t>(stream->codecpar->codec_type);
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            // Streams of other types have no slot in use here and are passed over.
            if (type == kVideo || type == kAudio) durations[type] = av_rescale_q(stream->duration, stream->time_base, kTimeBase);
            continue;
        }
        // Without reading there is nothing to learn about this stream, so the search ends and the
        // answer depends on the slots filled so far.
        if (!read_packets) break;
        std::vector<int64_t> ends(context->nb_streams, 0);
        AVPacket* pkt = av_packet_alloc();
        for (;;) {
            const int ret = av_read_frame(context, pkt);
            if (ret == AVERROR(EAGAIN)) continue;
            if (ret < 0) break;
            if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < context->nb_streams &&
                pkt->pts != AV_NOPTS_VALUE) {
                AVStream* s = context->streams[pkt->stream_index];
                // A packet ends at its presentation time plus its duration; the value of the
                // stream's last timed packet is the one that stays.
                ends[static_cast<size_t>(pkt->stream_index)] = av_rescale_q(pkt->pts + pkt->duration, s->time_base, kTimeBase);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        // The measured ends also replace durations taken from the streams before this one, so that
        // audio and video come from the same reading. One pass covers all streams, hence the break
        // after it.
        for (unsigned k = 0; k < context->nb_streams; ++k) {
            const size_t t = static_cast<size_t>(context->streams[k]->codecpar->codec_type);
            if (t == kVideo || t == kAudio) durations[t] = ends[k];
        }
        break;
    }
    return durations[kVideo] > 0 && durations[kAudio] > 0;
}

bool RecorderManagerUtility::GetFileDuration(const std::string& path, bool read_packets,
                                             std::vector<int64_t>& durations) {
    FormatContext in;
    return OpenFile(path, in) && GetFileDuration(in.get(), read_packets, durations);
}

// Gives the shorter of the audio and video durations, the span in which the file has both. On
// failure duration is 0.
bool RecorderManagerUtility::GetFileDuration(const std::string& path, int64_t& duration) {
    std::vector<int64_t> durations;
    duration = 0;
    // The result can be ignored: a file that did not open leaves the vector empty, which the size
    // check catches, and a missing audio or video duration makes the minimum 0.
    GetFileDuration(path, true, durations);
    if (durations.size() < kMediaTypes) return false;
    duration = std::min(durations[kVideo], durations[kAudio]);
    return duration > 0;
}

// Gives the size and a copy of the codec parameters for each media type. True means the file could
// be read, not that it has both audio and video: a slot may be empty, so callers must test it
// before use.
bool RecorderManagerUtility::GetFileInfo(const std::string& path, int64_t& size,
                                         std::vector<CodecParameters>& parameters) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        size = 0;
        return false;
    }
    size = static_cast<int64_t>(st.st_size);
    if (size <= 0) return false;
    FormatContext in;
    if (!OpenFile(path, in)) return false;
    parameters.clear();
    parameters.resize(kMediaTypes);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        const int type = par->codec_type;
        // Unknown streams have a negative type, which must not become an index.
        if (type < 0 || static_cast<size_t>(type) >= kMediaTypes) continue;
        CodecParameters copy(avcodec_parameters_alloc());
        // The copies own their data and outlive the input context, which closes on return. With
        // several streams of one type the last one takes the slot.
        if (copy && avcodec_parameters_copy(copy.get(), par) >= 0) parameters[static_cast<size_t>(type)] = std::move(copy);
    }
    return true;
}

namespace {

// The fields audio and video have in common. The layout comparison gives 0 for equal layouts, 1
// for different ones and a negative error, so an invalid layout also counts as different.
bool commonParametersMatch(const AVCodecParameters* a, const AVCodecParameters* b) {
    return a->codec_type == b->codec_type && a->codec_id == b->codec_id && a->format == b->format &&
           a->bits_per_coded_sample == b->bits_per_coded_sample &&
           av_channel_layout_compare(&a->ch_layout, &b->ch_layout) == 0;
}

}  // namespace

// Packets of two files can follow each other in one stream only if a single set of parameters
// describes both, so each compared field must be equal. Null matches nothing.
bool RecorderManagerUtility::CheckAudioCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b) {
    if (a == nullptr || b == nullptr) return false;
    return commonParametersMatch(a, b) && a->ch_layout.nb_channels == b->ch_layout.nb_channels &&
           a->sample_rate == b->sample_rate && a->block_align == b->block_align && a->frame_size == b->frame_size;
}

// The video counterpart: the merged file has one header, which cannot describe a second picture
// size, profile or level.
bool RecorderManagerUtility::CheckVideoCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b) {
    if (a == nullptr || b == nullptr) return false;
    return commonParametersMatch(a, b) && a->profile == b->profile && a->level == b->level && a->width == b->width &&
           a->height == b->height && sameRational(a->sample_aspect_ratio, b->sample_aspect_ratio);
}

// Compares every file with the first one, which is enough because equality carries over to the
// others. Needs at least two paths, each with audio and video. The sizes are complete only when
// the answer is true.
bool RecorderManagerUtility::CheckFiles(const std::vector<std::string>& paths, std::vector<int64_t>& sizes) {
    if (paths.size() < 2) return false;
    sizes.resize(paths.size());
    int64_t first_size = 0;
    std::vector<CodecParameters> first;
    if (!GetFileInfo(paths[0], first_size, first)) return false;
    if (!first[kAudio] || !first[kVideo]) {
        VRL_LOGE("path: %s, audio_par: %p, video_par: %p", paths[0].c_str(), static_cast<void*>(first[kAudio].get()),
                 static_cast<void*>(first[kVideo].get()));
        return false;
    }
    for (size_t i = 1; i < paths.size(); ++i) {
        int64_t size = 0;
        std::vector<CodecParameters> other;
        if (!GetFileInfo(paths[i], size, other)) {
            VRL_LOGE("GetFileInfo failed - path: %s", paths[i].c_str());
            return false;
        }
        if (!other[kAudio] || !other[kVideo]) {
            VRL_LOGE("path: %s, audio_par: %p, video_par: %p", paths[i].c_str(),
                     static_cast<void*>(other[kAudio].get()), static_cast<void*>(other[kVideo].get()));
            return false;
        }
        if (!CheckAudioCodecParameters(first[kAudio].get(), other[kAudio].get()) ||
            !CheckVideoCodecParameters(first[kVideo].get(), other[kVideo].get()))
            return false;
        sizes[i] = size;
    }
    sizes[0] = first_size;
    return true;
}

// Picks the one audio and one video stream that will be copied. The pointers belong to the context
// and end with it. Both must be present, have a known codec and a decoder in this FFmpeg, although
// nothing is decoded here.
bool RecorderManagerUtility::GetStreams(AVFormatContext* context, std::vector<AVStream*>& streams) {
    streams.assign(kMediaTypes, nullptr);
    if (context == nullptr) return false;
    // The two -1 arguments express no wish for a stream number and no related stream, so FFmpeg
    // ranks the candidates itself.
    const int audio = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio < 0) VRL_LOGE("av_find_best_stream (audio) - ret: %d, error: %s", audio, errorText(audio).c_str());
    const int video = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) VRL_LOGE("av_find_best_stream (video) - ret: %d, error: %s", video, errorText(video).c_str());
    if (audio >= 0) streams[kAudio] = context->streams[audio];
    if (video >= 0) streams[kVideo] = context->streams[video];
    if (streams[kAudio] == nullptr || streams[kVideo] == nullptr) {
        VRL_LOGE("invalid stream - audio stream: %p, video stream: %p", static_cast<void*>(streams[kAudio]),
                 static_cast<void*>(streams[kVideo]));
        return false;
    }
    const AVCodecID audio_id = streams[kAudio]->codecpar->codec_id;
    const AVCodecID video_id = streams[kVideo]->codecpar->codec_id;
    if (audio_id == AV_CODEC_ID_NONE || video_id == AV_CODEC_ID_NONE) {
        VRL_LOGE("invalid codec id - audio: %d, video: %d", audio_id, video_id);
        return false;
    }
    const AVCodec* audio_codec = avcodec_find_decoder(audio_id);
    const AVCodec* video_codec = avcodec_find_decoder(video_id);
    if (audio_codec == nullptr || video_codec == nullptr) {
        VRL_LOGE("avcodec_find_decoder failed - audio codec: %p, video codec: %p", static_cast<const void*>(audio_codec),
                 static_cast<const void*>(video_codec));
        return false;
    }
    // These contexts are a trial: they show whether the decoder accepts the stream's parameters
    // and are freed below without being opened.
    AVCodecContext* audio_context = avcodec_alloc_context3(audio_codec);
    AVCodecContext* video_context = avcodec_alloc_context3(video_codec);
    bool ok = audio_context != nullptr && video_context != nullptr;
    if (!ok) {
        VRL_LOGE("avcodec_alloc_context3 failed - audio codec context: %p, video codec context: %p",
                 static_cast<void*>(audio_context), static_cast<void*>(video_context));
    } else {
        int ret = avcodec_parameters_to_context(audio_context, streams[kAudio]->codecpar);
        if (ret < 0) {
            VRL_LOGE("avcodec_parameters_to_context (audio) - ret: %d, error: %s", ret, errorText(ret).c_str());
            ok = false;
        } else if ((ret = avcodec_parameters_to_context(video_context, streams[kVideo]->codecpar)) < 0) {
            VRL_LOGE("avcodec_parameters_to_context (video) - ret: %d, error: %s", ret, errorText(ret).c_str());
            ok = false;
        }
    }
    avcodec_free_context(&audio_context);
    avcodec_free_context(&video_context);
    return ok;
}

// Describes the output streams after the input ones. It must run before the header is written,
// because the header is made from these parameters.
bool RecorderManagerUtility::InitializeStreams(AVFormatContext* output, const std::vector<AVStream*>& in_streams,
                                               const std::vector<AVStream*>& out_streams) {
    if (output == nullptr || in_streams.size() != kMediaTypes || out_streams.size() != kMediaTypes) return false;
    for (size_t type : {kAudio, kVideo}) {
        if (in_streams[type] == nullptr || out_streams[type] == nullptr) return false;
        const int ret = avcodec_parameters_copy(out_streams[type]->codecpar, in_streams[type]->codecpar);
        if (ret < 0) {
            VRL_LOGE(type == kAudio ? "avcodec_parameters_copy (audio) - ret: %d, error: %s"
                                    : "avcodec_parameters_copy (video) - ret: %d, error: %s",
                     ret, errorText(ret).c_str());
            return false;
        }
        AVStream* in = in_streams[type];
        AVStream* out = out_streams[type];
        // The tag names the codec in the source's container; the destination
        // chooses its own.
        out->codecpar->codec_tag = 0;
        // This is a wish: the muxer may set another time base when it writes the header. The copy
        // therefore reads the output's time base afterwards and does not assume it equals the
        // input's.
        out->time_base = in->time_base;
        if (out->time_base.num < 1 || out->time_base.den < 1) out->time_base = kTimeBase;
        // An unset duration is AV_NOPTS_VALUE, a large negative number, so "below 1" covers it and
        // "above 0" keeps it from being copied.
        if (out->duration < 1 && in->duration > 0) out->duration = av_rescale_q(in->duration, in->time_base, out->time_base);
        out->disposition = in->disposition;
        if (type == kVideo) {
            out->sample_aspect_ratio = in->sample_aspect_ratio;
            out->avg_frame_rate = in->avg_frame_rate;
            out->r_frame_rate = in->r_frame_rate;
        }
    }
    return true;
}

// Moves the packets of the two chosen streams into the output, each time shifted by offset_us.
// Returns the later end of audio and video in the input's own time, without the offset, in
// microseconds. A failure, a stop by the observer or a file without timed packets gives 0, so
// callers take anything below 1 as failed. The output's header must be written already.
int64_t RecorderManagerUtility::CopyStreamData(AVFormatContext* in, AVFormatContext* out,
                                               const std::vector<AVStream*>& in_streams,
                                               const std::vector<AVStream*>& out_streams, int64_t offset_us,
                                               int64_t processed_before, int64_t total_bytes,
                                               const std::shared_ptr<Progress>& progress) {
    int64_t audio_end = 0, video_end = 0, audio_bytes = 0, video_bytes = 0, audio_packets = 0, video_packets = 0;
    int64_t last_percent = 0;
    int result = 0;
    AVPacket* pkt = av_packet_alloc();
    while (pkt != nullptr) {
        int ret = av_read_frame(in, pkt);
        if (ret == AVERROR(EAGAIN)) {
            VRL_LOGW("av_read_frame ret: %d", ret);
            continue;
        }
        if (ret == AVERROR_EOF) break;
        if (ret < 0) {
            VRL_LOGE("av_read_frame failed - ret: %d, error: %s", ret, errorText(ret).c_str());
            result = ret;
            break;
        }
        // kMediaTypes is one past the valid slots and stands for "not chosen": packets of further
        // tracks are dropped.
        size_t type = kMediaTypes;
        if (pkt->stream_index == in_streams[kAudio]->index) type = kAudio;
        if (pkt->stream_index == in_streams[kVideo]->index) type = kVideo;
        if (type == kMediaTypes) {
            av_packet_unref(pkt);
            continue;
        }
        AVStream* is = in_streams[type];
        AVStream* os = out_streams[type];
        (type == kAudio ? audio_bytes : video_bytes) += pkt->size;
        ++(type == kAudio ? audio_packets : video_packets);
        // Times pass through microseconds, the unit of the offset. A packet at 900 in a time base
        // of 1/90000 is at 10,000; with an offset of 2,000,000 it moves to 2,010,000, which is
        // 2010 in an output time base of 1/1000. A missing time stays missing, since adding to its
        // marker value would make it look real.
        const int64_t pts_us = pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->pts, is->time_base, kTimeBase);
        const int64_t dts_us = pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->dts, is->time_base, kTimeBase);
        const int64_t dur_us = av_rescale_q(pkt->duration, is->time_base, kTimeBase);
        if (pts_us != AV_NOPTS_VALUE) (type == kAudio ? audio_end : video_end) = pts_us + dur_us;
        const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
        pkt->pts = pts_us == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q_rnd(pts_us + offset_us, kTimeBase, os->time_base, rnd);
        pkt->dts = dts_us == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q_rnd(dts_us + offset_us, kTimeBase, os->time_base, rnd);
        pkt->duration = av_rescale_q(dur_us, kTimeBase, os->time_base);
        // The input may number its streams in any way; the packet must carry the number of the
        // output stream it goes to.
        pkt->stream_index = os->index;
        // The byte position belonged to the input file; -1 marks it as unknown for the output.
        pkt->pos = -1;
        if (total_bytes > 0) {
            // Progress is the read position in the current input plus the sizes of the files
            // already merged. The cap keeps it at 100 percent if a file has grown since it was
            // measured.
            const int64_t processed = std::min(total_bytes, avio_tell(in->pb) + processed_before);
            const int64_t percent = processed * kPercent / total_bytes;
            // The observer is called once per change of the whole percentage and not for each
            // packet. With 50 of 200 bytes read it hears of 25 percent. It is not called for 0,
            // the starting value.
            if (percent != last_percent) {
                last_percent = percent;
                if (percent % kLogEveryPercent == 0)
                    VRL_LOGI("duration: (%lld/%lld), percent: %lld, percent: %lld/%lld", static_cast<long long>(audio_end),
                             static_cast<long long>(video_end), static_cast<long long>(percent),
                             static_cast<long long>(processed), static_cast<long long>(total_bytes));
                bool stop = false;
                OnProgress(progress, processed, total_bytes, stop);
                if (stop) {
                    VRL_LOGW("stop convert - %d", 1);
                    // Any negative value makes the function return 0, so the caller handles a stop
                    // like a failed copy and deletes the destination.
                    result = -1;
                    av_packet_unref(pkt);
                    break;
                }
            }
        }
        // Takes over the packet's data and leaves pkt blank, also on error, so no unref is needed
        // before the next read. Packets may wait inside the muxer to be ordered by decoding time
        // across the streams until the trailer flushes them.
        ret = av_interleaved_write_frame(out, pkt);
        if (ret < 0) {
            VRL_LOGE("av_interleaved_write_frame failed - ret: %d, error: %s", ret, errorText(ret).c_str());
            result = ret;
            break;
        }
    }
    av_packet_free(&pkt);
    VRL_LOGI("ret: %d, audio duration: %lld, video duration: %lld, audio_data_size: %lld, audio_packets: %lld, "
             "video_data_size: %lld, video_packets: %lld",
             result, static_cast<long long>(audio_end), static_cast<long long>(video_end),
             static_cast<long long>(audio_bytes), static_cast<long long>(audio_packets),
             static_cast<long long>(video_bytes), static_cast<long long>(video_packets));
    return result < 0 ? 0 : std::max(audio_end, video_end);
}

namespace {

// Opens the destination of a copy from `first` (its streams in `in_streams`)
// up to its written header. Messages name the failing step.
bool beginDestination(AVFormatContext* first, const std::vector<AVStream*>& in_streams, const std::string& dst,
                      RecorderManagerUtility::FormatContext& out, std::vector<AVStream*>& out_streams,
                      std::string& error) {
    // The steps build on each other: the context chooses the muxer, the streams need the context,
    // and the header needs both the described streams and an open file. On failure the half-made
    // output stays in out for the caller to close and delete.
    if (!RecorderManagerUtility::CreateFile(dst, out)) {
        error = "CreateFile failed - dest path: " + dst;
        return false;
    }
    if (!addOutputStreams(out.get(), out_streams)) {
        error = "avformat_new_stream failed";
        return false;
    }
    if (!RecorderManagerUtility::InitializeStreams(out.get(), in_streams, out_streams)) {
        error = "InitializeStreams failed";
        return false;
    }
    av_dump_format(out.get(), 0, dst.c_str(), 1);
    if (!openOutputFile(out, dst)) {
        error = "avio_open2 failed";
        return false;
    }
    const int ret = avformat_write_header(out.get(), nullptr);
    if (ret < 0) {
        VRL_LOGE("avformat_write_header - ret: %d, error: %s", ret, errorText(ret).c_str());
        error = "avformat_write_header - " + errorText(ret);
        return false;
    }
    return true;
}

// The earliest decoding time of a file's first audio and video packets, in
// microseconds (read through a context of its own).
int64_t firstTimeUs(const std::string& path) {
    // Bounds the search when one of the streams starts late or its packets carry no decoding time.
    constexpr int kProbePackets = 64;
    RecorderManagerUtility::FormatContext own;
    std::vector<AVStream*> streams;
    if (!RecorderManagerUtility::OpenFile(path, own) || !RecorderManagerUtility::GetStreams(own.get(), streams)) return 0;
    AVFormatContext* in = own.get();
    // Starting from 0 means the result is 0 or negative: a file that begins at -21,333 gives that
    // value, one that begins at 5,000 gives 0, and so does one that cannot be opened.
    int64_t first = 0;
    bool audio = false, video = false;
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; pkt != nullptr && i < kProbePackets && !(audio && video); ++i) {
        if (av_read_frame(in, pkt) < 0) break;
        for (size_t type : {kAudio, kVideo}) {
            bool& seen = type == kAudio ? audio : video;
            // A packet without a decoding time does not count as the stream's first, so the search
            // goes on to its next one.
            if (seen || pkt->stream_index != streams[type]->index || pkt->dts == AV_NOPTS_VALUE) continue;
            seen = true;
            first = std::min(first, av_rescale_q(pkt->dts, streams[type]->time_base, RecorderManagerUtility::kTimeBase));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return first;
}

}  // namespace

// Converts one file to the container the name of dst asks for. The source and the destination's
// name are checked before anything is created, so those early failures have nothing to clean up.
bool RecorderManagerUtility::ConvertFile(const std::string& src, const std::string& dst,
                                         const std::shared_ptr<Progress>& progress) {
    // Logs and reports the text and returns false, so a failing step can leave in one statement.
    // Close and delete the output before calling it, because the report measures the destination's
    // size at that moment.
    auto fail = [&](const std::string& text) {
        VRL_LOGE("%s", text.c_str());
        ReportError(src, dst, false, text.c_str());
        return false;
    };
    if (src.empty() || dst.empty()) return fail(format("invalid path - src path: %s, dest path: %s", src.c_str(), dst.c_str()));
    VRL_LOGI("src: %s, dest: %s", src.c_str(), dst.c_str());
    if (pathTaken(dst)) return fail(format("destination file exists - %s", dst.c_str()));
    const int64_t size = GetFileSize(src);
    if (size <= 0) return fail(format("invalid src file - src path: %s, size: %lld", src.c_str(), static_cast<long long>(size)));
    // Equal extensions mean the container stays the same, so the bytes are copied and no streams
    // are opened.
    if (CompareFileExt(src, dst)) return CopyFile(src, dst);
    const auto began = std::chrono::steady_clock::now();
    FormatContext in;
    if (!OpenFile(src, in)) return fail(format("OpenFile failed - src path: %s", src.c_str()));
    av_dump_format(in.get(), 0, src.c_str(), 0);
    std::vector<AVStream*> in_streams;
    if (!GetStreams(in.get(), in_streams)) return fail(format("%s", "GetStreams failed"));
    FormatContext out;
    std::vector<AVStream*> out_streams;
    std::string error;
    if (!beginDestination(in.get(), in_streams, dst, out, out_streams, error)) {
        // Whatever the failed open left behind is not a recording.
        closeOutput(out, dst, false);
        return fail(format("%s", error.c_str()));
    }
    // One file starts at its own time, hence no offset, and nothing was processed before it.
    const int64_t copied = CopyStreamData(in.get(), out.get(), in_streams, out_streams, 0, 0, size, progress);
    if (copied < 1) {
        closeOutput(out, dst, false);
        return fail(format("CopyStreamData failed - %lld", static_cast<long long>(copied)));
    }
    int ret = av_write_trailer(out.get());
    // Written data is buffered, so a failure can show in the I/O context without reaching the
    // trailer's result. It must be read before the close, which frees pb.
    const int io_error = out->pb != nullptr ? out->pb->error : 0;
    if (ret >= 0 && io_error < 0) ret = io_error;
    if (ret < 0) {
        closeOutput(out, dst, false);
        return fail(format("av_write_trailer failed - ret: %d, error: %s", ret, errorText(ret).c_str()));
    }
    // Closing writes out what is still buffered and can fail like any other write. pb is null
    // afterwards, so the reset that follows frees only the context.
    const int closed = avio_closep(&out->pb);
    out.reset();
    if (closed < 0) {
        DeleteFile(dst);
        return fail(format("av_write_trailer failed - ret: %d, error: %s", closed, errorText(closed).c_str()));
    }
    VRL_LOGI("duration: %llds, src: %s, dest: %s, src file size: %lld",
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()),
             src.c_str(), dst.c_str(), static_cast<long long>(size));
    in.reset();
    // Sent after the output is closed, so the size in the report is that of the complete file.
    ReportError(src, dst, true, "");
    return true;
}

// Joins the files in the given order into one audio and one video stream. The first file describes
// the output, which holds for the rest because CheckFiles has found their parameters equal. If any
// file fails, the whole destination is deleted and no partial merge remains.
bool RecorderManagerUtility::MergeFiles(const std::vector<std::string>& srcs, const std::string& dst,
                                        const std::shared_ptr<Progress>& progress) {
    if (srcs.empty() || dst.empty()) {
        VRL_LOGE("invalid path - src path count: %d, dest path: %s", static_cast<int>(srcs.size()), dst.c_str());
        return false;
    }
    // CheckFiles refuses a single path, and one source needs no joining.
    if (srcs.size() == 1) return ConvertFile(srcs[0], dst, progress);
    for (size_t i = 0; i < srcs.size(); ++i) VRL_LOGI("src - %d, %s", static_cast<int>(i), srcs[i].c_str());
    VRL_LOGI("dest - %s", dst.c_str());
    if (pathTaken(dst)) {
        VRL_LOGE("destination file exists - %s", dst.c_str());
        return false;
    }
    std::vector<int64_t> sizes;
    if (!CheckFiles(srcs, sizes)) {
        VRL_LOGE("CheckFiles failed");
        return false;
    }
    if (sizes.size() != srcs.size()) {
        VRL_LOGE("invalid size - durations: %d, src paths: %d", static_cast<int>(sizes.size()),
                 static_cast<int>(srcs.size()));
        return false;
    }
    int64_t total = 0;
    for (int64_t s : sizes) total += s;
    FormatContext in;
    if (!OpenFile(srcs[0], in)) {
        VRL_LOGE("OpenFile failed - path: %s", srcs[0].c_str());
        return false;
    }
    av_dump_format(in.get(), 0, srcs[0].c_str(), 0);
    std::vector<AVStream*> in_streams;
    if (!GetStreams(in.get(), in_streams)) {
        VRL_LOGE("GetStreams failed - path: %s", srcs[0].c_str());
        return false;
    }
    FormatContext out;
    std::vector<AVStream*> out_streams;
    std::string error;
    if (!beginDestination(in.get(), in_streams, dst, out, out_streams, error)) {
        VRL_LOGE("%s", error.c_str());
        closeOutput(out, dst, false);
        return false;
    }
    // The first file is copied at its own times. The end it returns, say 10,000,000, is where the
    // second one is to begin.
    int64_t offset = CopyStreamData(in.get(), out.get(), in_streams, out_streams, 0, 0, total, progress);
    if (offset < 1) {
        VRL_LOGE("CopyStreamData failed - path: %s", srcs[0].c_str());
        closeOutput(out, dst, false);
        return false;
    }
    int64_t processed = sizes[0];
    for (size_t i = 1; i < srcs.size(); ++i) {
        FormatContext next;
        std::vector<AVStream*> next_streams;
        // Stays 0 when the file cannot be opened or its streams are refused, so all three failures
        // end in the one cleanup below.
        int64_t copied = 0;
        if (!OpenFile(srcs[i], next)) {
            VRL_LOGE("OpenFile failed - path: %s", srcs[i].c_str());
        } else if (!GetStreams(next.get(), next_streams)) {
            VRL_LOGE("GetStreams failed - path: %s", srcs[i].c_str());
        } else {
            // The file's packets may begin before its 0 (the AAC encoder's
            // priming, hidden by an edit list): they begin where the
            // previous file ended, never before its last packets.
            offset -= std::min<int64_t>(0, firstTimeUs(srcs[i]));
            // With an offset of 10,000,000 and a first packet at -21,333, the offset has become
            // 10,021,333, and that packet lands exactly at 10,000,000.
            if ((copied = CopyStreamData(next.get(), out.get(), next_streams, out_streams, offset, processed, total,
                                         progress)) < 1)
                VRL_LOGE("CopyStreamData failed - path: %s", srcs[i].c_str());
        }
        if (copied < 1) {
            VRL_LOGE("copy stream data failed");
            closeOutput(out, dst, false);
            return false;
        }
        // The end came back in the file's own time, so it is added to the offset used for it:
        // 10,021,333 plus 5,000,000 puts the next file at 15,021,333.
        offset += copied;
        processed += sizes[i];
    }
    int ret = av_write_trailer(out.get());
    const int io_error = out->pb != nullptr ? out->pb->error : 0;
    if (ret >= 0 && io_error < 0) ret = io_error;
    // The close is part of the result, since it writes the last buffered bytes. If it fails, pb is
    // already null, and closeOutput skips the close and deletes the file.
    if (ret >= 0) ret = avio_closep(&out->pb);
    if (ret < 0) {
        VRL_LOGE("av_write_trailer failed - ret: %d, error: %s", ret, errorText(ret).c_str());
        closeOutput(out, dst, false);
        return false;
    }
    out.reset();
    return true;
}

// The average over the whole file, container overhead included, in bits per second. An unreadable
// file, or one without both an audio and a video duration, gives 0.
int64_t RecorderManagerUtility::GetAverageBitrate(const std::string& path) {
    if (path.empty()) return 0;
    const int64_t size = GetFileSize(path);
    if (size <= 0) return 0;
    int64_t duration = 0;
    if (!GetFileDuration(path, duration) || duration <= 0) return 0;
    // A file of 3,000,000 bytes lasting 12,000,000 microseconds gives 2,000,000 bits per second.
    // Multiplying first keeps the precision, and the product fits 64 bits up to about 1.15
    // terabytes.
    return size * kBitsPerByteUs / duration;
}

// Logs the outcome of a conversion and passes it to the reporter, if one is set. Both file sizes
// are read now, so a deleted destination shows as 0. A null error is written as empty text.
void RecorderManagerUtility::ReportError(const std::string& src, const std::string& dst, bool success,
                                         const char* error) {
    Report report;
    // The wall-clock time in milliseconds serves as the id, so two reports within the same
    // millisecond share it.
    report.id = vrl::KitClock::wallMs();
    report.success = success;
    report.eventType = success ? "RECORDLOCAL_TRANSCODE_SUCCESS" : "RECORDLOCAL_TRANSCODE_FAILD";
    char text[kReportBytes];
    snprintf(text, sizeof(text), "src: %s, size: %lld, dst: %s, size: %lld, error: (%s), success: %d, id: %lld",
             src.c_str(), static_cast<long long>(GetFileSize(src)), dst.c_str(),
             static_cast<long long>(GetFileSize(dst)), error != nullptr ? error : "", success ? 1 : 0,
             static_cast<long long>(report.id));
    report.text = text;
    VRL_LOGW("%s", text);
    std::function<void(const Report&)> reporter;
    {
        vrl::LockGuard lk(g_reporter_mutex);
        // Copied under the lock and called after it, so a slow reporter does not block others and
        // may replace or clear itself. A call that has taken its copy can still run after
        // clearReporter has returned.
        reporter = g_reporter;
    }
    if (!reporter) {
        VRL_LOGE("cannot get http or login");
        return;
    }
    reporter(report);
}
