#pragma once
// The live stream writer. Start opens the output (FLV for rtmp and rtmps,
// guessed from the name for a local file) with an AAC stream (index 0) and
// an H.264 stream (index 1); every write turns into packets in a queue that
// the push thread alone drains onto the network, so no producer ever waits
// for the network.
//
// Only rtmp, rtmps (certificate checked) and local files are opened. Every
// network step is bounded: a connect by the connect time-out, each write by
// the read/write time-out, and Abort() ends a blocked step at once. The
// address is logged only with its stream key hidden. A local file is never
// opened through a link at its last path component, and the kit's own
// local file (SetLocalFile) never over an existing file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "OXKit/LiveBroadcast/Muxer.h"
#include "OXKit/LiveBroadcast/concurrent_queue.h"
#include "OXKit/ScreenRecorder/muxer/LocalFileOutput.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLMutex.h"

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVRational;
struct AVStream;
struct SwrContext;
struct SwsContext;

// One output stream; the writer owns it while the output is open.
struct MediaStream {
    AVStream* stream = nullptr;  // owned by the output context
    const AVCodec* codec = nullptr;
    AVCodecContext* encoder = nullptr;
    // Video only, when the images come in another pixel format than the
    // encoder takes.
    SwsContext* scaler = nullptr;
    // Audio only, when the PCM's sample format or rate is not the encoder's.
    SwrContext* converter = nullptr;
    // In the encoder's format.
    AVFrame* frame = nullptr;
    // Video with a scaler: the caller's image, pointed to only while it is
    // scaled.
    AVFrame* input = nullptr;
    // The latest write's time in the encoder's time base.
    int64_t next_pts = INT64_MIN;
    ~MediaStream();
};

class MuxerImpl : public Muxer {
public:
    static constexpr int kAacCodecId = 86018;
    static constexpr int kH264CodecId = 27;
    static constexpr int64_t kMicrosPerSecond = 1000000;
    // Packets the queue holds at most; beyond it the oldest goes (a log line).
    static constexpr size_t kMaxQueuedPackets = 12000;
    // Beyond this many queued packets, one write in kQueueWarnSampling logs
    // a warning; from kQueueAlarmBytes of queued payload on, every write logs
    // an error. Neither drops anything.
    static constexpr size_t kQueueWarnPackets = 50;
    static constexpr int kQueueWarnSampling = 100;
    static constexpr int64_t kQueueAlarmBytes = 200 * 1024 * 1024;
    // Lag levels by queued packets: above these counts 1, 2 and 3.
    static constexpr size_t kLagLevel1 = 10;
    static constexpr size_t kLagLevel2 = 200;
    static constexpr size_t kLagLevel3 = 1200;

    MuxerImpl();
    ~MuxerImpl() override;
    MuxerImpl(const MuxerImpl&) = delete;
    MuxerImpl& operator=(const MuxerImpl&) = delete;

    bool IsStarted() override { return started_.load(); }
    std::string GetUrl() override;
    // The address the next start opens; a local file there is replaced.
    bool SetUrl(const char* url) override;
    // The kit's own local file as the target: the next start makes it, and
    // refuses to open it when something is already at that path.
    bool SetLocalFile(const std::string& path);
    const AudioFormat& GetAudioFormat() override { return audio_format_; }
    bool SetAudioFormat(const AudioFormat& format) override;
    const VideoFormat& GetVideoFormat() override { return video_format_; }
    bool SetVideoFormat(const VideoFormat& format) override;
    int GetAudioCodecId() override { return audio_codec_id_; }
    bool SetAudioCodecId(int id) override;
    int GetVideoCodecId() override { return video_codec_id_; }
    bool SetVideoCodecId(int id) override;
    int GetAudioBitrate() override { return audio_bitrate_; }
    bool SetAudioBitrate(int bps) override;
    int GetVideoBitrate() override { return video_bitrate_; }
    bool SetvideoBitrate(int bps) override;
    bool Start() override;
    void Stop() override;
    bool WriteRawAudio(const uint8_t* pcm, int bytes, int64_t ms) override;
    // One packed image of the video format; null flushes the encoder. False
    // for an image shorter than one frame, or one no later than the last in
    // the encoder's time base (one frame per 1/frame rate).
    bool WriteRawVideo(const uint8_t* image, int bytes, int64_t ms) override;
    bool WriteAudio(const uint8_t* data, int bytes, int64_t ms) override;
    bool WriteVideo(const uint8_t* data, int bytes, int64_t ms, int flags) override;

    bool IsOpened() const;
    // Keeps the parameter sets of an encoded key frame (Annex-B) for the
    // video stream's header; false while started or when it holds none.
    bool SetSPSPPS(const uint8_t* key_frame, size_t len);
    bool HasSPSPPS() const;
    // Frees every queued packet and forgets the parameter sets.
    void clearFrame();
    void SetStarted(bool started) { started_.store(started); }
    int LagLevel() const { return lag_level_.load(); }
    void SetTimeouts(int connect_us, int rw_us);
    int ConnectTimeoutUs() const { return connect_timeout_us_.load(); }
    int RwTimeoutUs() const { return rw_timeout_us_.load(); }
    // The CA bundle an rtmps server's certificate must chain to (PEM); empty:
    // the system's.
    void SetTlsCaFile(const std::string& path);

    // ---- the push thread's side ----------------------------------------
    // Waits for the next packet; null is a wake-up (see WakeConsumer).
    AVPacket* PopPacket();
    void WakeConsumer();
    size_t QueuedPackets() const { return queue_.size(); }
    int64_t QueuedBytesForTesting() const { return queued_bytes_.load(); }
    // The packet's presentation time in ms; -1 for a stream that is not open.
    int64_t PacketTimeMs(const AVPacket* packet) const;
    // Writes one popped packet (and frees it). 0, or FFmpeg's error code. A
    // packet that would go backwards in its stream is dropped with 0.
    int WritePopped(AVPacket* packet);
    // Packets written to outputs since construction.
    int64_t WrittenPacketsForTesting() const { return written_.load(); }
    // Writes one packet of `stream` straight to the open output, interleaved
    // with the others (the push thread's WritePopped is not used alongside).
    // The payload is taken by the write; the packet itself stays the
    // caller's. True when written.
    bool WritePacket(std::unique_ptr<MediaStream>& stream, AVPacket* packet) VRL_EXCLUDES(write_mutex_);
    // Makes a blocked connect or write give up now (and every later one
    // until ClearAbort). For stopping.
    void Abort() { aborted_.store(true); }
    // Lifts an abort for the next push. Start does not: a stop that comes
    // while its push thread is about to connect must still end the connect.
    void ClearAbort() { aborted_.store(false); }

protected:
    // While the output is open.
    std::unique_ptr<MediaStream> audio_;
    std::unique_ptr<MediaStream> video_;

private:
    bool Open();
    void Close();
    // Closes the output's file or connection (not its context).
    void CloseIo(AVFormatContext* context);
    bool AddAudioStream(AVFormatContext* context, std::unique_ptr<MediaStream>& out);
    bool AddVideoStream(AVFormatContext* context, std::unique_ptr<MediaStream>& out);
    bool OpenVideoEncoder(MediaStream& stream);
    bool WriteFrame(MediaStream& stream, AVFrame* frame);
    bool Enqueue(AVPacket* packet);
    // `base` is the time base the packet is stamped in.
    bool EnqueueEncoded(MediaStream* stream, const uint8_t* data, int bytes, int64_t ms, int flags,
                        const AVRational& base);
    MediaStream* StreamOf(int index) const;
    static int InterruptCallback(void* opaque);
    void ArmDeadline(int timeout_us);

    vrl::Mutex url_mutex_;
    std::string url_ VRL_GUARDED_BY(url_mutex_);
    // The target is the kit's own local file (SetLocalFile).
    bool own_file_ VRL_GUARDED_BY(url_mutex_) = false;
    AudioFormat audio_format_;
    VideoFormat video_format_;
    int audio_codec_id_ = kAacCodecId;
    int video_codec_id_ = kH264CodecId;
    int audio_bitrate_ = 0;
    int video_bitrate_ = 0;
    std::string tls_ca_file_ = vrl::settings::live::tlsCaFile.initial();

    AVFormatContext* output_ = nullptr;
    bool opened_io_ = false;
    // A local file's output is opened by the kit, not by FFmpeg.
    LocalFileOutput file_;
    bool network_ = false;
    // One direct write (WritePacket) at a time.
    vrl::Mutex write_mutex_;
    // Replaced from the encoder's thread on each key frame until the push
    // starts, read by the push thread as it connects.
    mutable vrl::Mutex sps_mutex_;
    std::string sps_pps_ VRL_GUARDED_BY(sps_mutex_);
    // Times leave rebased to the first packet of a connection, so that
    // wall-clock milliseconds fit FLV's 32-bit stamps.
    int64_t base_ms_ = INT64_MIN;
    int64_t last_dts_[2] = {INT64_MIN, INT64_MIN};

    concurrent_queue<AVPacket*> queue_{kMaxQueuedPackets};
    std::atomic<int64_t> queued_bytes_{0};
    std::atomic<bool> started_{false};
    std::atomic<int> lag_level_{0};
    std::atomic<int> rw_timeout_us_{
        static_cast<int>(vrl::settings::live::ioTimeoutSeconds.initial() * kMicrosPerSecond)};
    std::atomic<int> connect_timeout_us_{
        static_cast<int>(vrl::settings::live::connectTimeoutSeconds.initial() * kMicrosPerSecond)};
    std::atomic<int64_t> deadline_ms_{INT64_MAX};
    std::atomic<bool> aborted_{false};
    std::atomic<int64_t> written_{0};
};
