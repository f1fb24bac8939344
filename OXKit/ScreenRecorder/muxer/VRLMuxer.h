#pragma once
// Encodes a recording's images (through the kit's video encoder) and PCM
// chunks (to AAC) and writes both into one file. The file opens at the first
// encoded key frame that carries parameter sets, since the container needs
// them in its header; audio and video times are made relative to the first
// key frame's time, and anything from before it is left out. The audio mixed
// while the first key frame is being encoded is kept until the file opens
// and written first: it is the start of the recording's sound.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/muxer/PendingAudioChunks.h"
#include "OXKit/ScreenRecorder/muxer/VRLMuxerAdapter.h"
#include "VRLKit/Video/VRLVideoEncoder.h"
#include "VRLKit/Video/VRLVideoEncoderDelegate.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLMuxer : public VRLMuxerAdapter,
                 public VRLVideoEncoderDelegate,
                 public std::enable_shared_from_this<VRLMuxer> {
public:
    static constexpr int kAacCodecId = 86018;
    static constexpr int kAudioOutBytes = 1024;
    // Audio kept while the file is not open yet. Under load the first key
    // frame takes up to a few seconds to come out of the encoder; beyond
    // this the oldest kept audio goes, so a file that never opens cannot
    // hold memory without end.
    static constexpr int kMaxPendingAudioMs = 8000;

    VRLMuxer();
    ~VRLMuxer() override;

    int prepare() override;
    int start() override;
    void stop() override;
    bool isRunning() override { return running_; }
    bool isReady() override;
    void onAudioFrameReady(const shared_const_buffer& pcm, int64_t ms) override;
    void onVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                           std::shared_ptr<VRLVideoFrameContext> context) override;
    void setOuputFile(const std::string& path) override;
    std::string getOuputFile() override;
    void setAudioCodecId(int id) override { audio_codec_id_ = id; }
    int getAudioCodecId() override { return audio_codec_id_; }
    void setAudioFrequency(int hz) override { audio_frequency_ = hz; }
    int getAudioFrequency() override { return audio_frequency_; }
    void setAudioChannelCount(int channels) override { audio_channel_count_ = channels; }
    int getAudioChannelCount() override { return audio_channel_count_; }
    void setAudioFrameSize(int samples) override { audio_frame_size_ = samples; }
    int getAudioFrameSize() override { return audio_frame_size_; }
    void setAudioBitRate(int bps) override { audio_bit_rate_ = bps; }
    int getAudioBitRate() override { return audio_bit_rate_; }
    void setAudioSampleFormat(int format) override { audio_sample_format_ = format; }
    int getAudioSampleFormat() override { return audio_sample_format_; }
    void setVideoGopSize(int frames) override { video_gop_size_ = frames; }
    int getVideoGopSize() override { return video_gop_size_; }
    void setVideoSize(int width, int height) override;
    int getVideoWidth() override { return video_width_; }
    int getVideoHeight() override { return video_height_; }
    void setVideoFrameRate(int fps) override { video_frame_rate_ = fps; }
    int getVideoFrameRate() override { return video_frame_rate_; }
    void setVideoPixelFormat(int format) override { video_pixel_format_ = format; }
    int getVideoPixelFormat() override { return video_pixel_format_; }
    void setVideoCodecCategory(VideoCodecCategory codec) override { video_codec_category_ = codec; }
    VideoCodecCategory getVideoCodecCategory() override { return video_codec_category_; }
    void setVideoMaxBitRate(unsigned bps) override { video_max_bit_rate_ = bps; }
    unsigned getVideoMaxBitRate() override { return video_max_bit_rate_; }
    void setVideoAverageBitRate(unsigned bps) override { video_average_bit_rate_ = bps; }
    unsigned getVideoAverageBitRate() override { return video_average_bit_rate_; }
    bool fileFinished() override { return file_finished_; }
    void setFailureListener(std::function<void()> listener) override;
    bool failed() override { return failed_; }

    // VRLVideoEncoderDelegate, on the encoder's worker thread.
    void encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, long long pts,
                      long long dts) override;
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat>) override {}

    void setDefaultParams();
    static std::string getOuputFileDefault();
    bool isPrepared() const { return prepared_; }
    bool checkParam();
    // The time relative to the file's start, or -1 before it or for a time
    // that precedes it.
    int64_t getMuxerPts(bool video, int64_t ms);

private:
    int initMuxSession();
    // Returns whether the file writer closed a whole file.
    bool releaseMuxSession() VRL_REQUIRES(mutex_);
    void openFile(const shared_const_buffer& key_frame) VRL_REQUIRES(mutex_);
    // Encodes one chunk and writes it at its time relative to the file's start.
    void writeAudio(const shared_const_buffer& pcm, int64_t ms) VRL_REQUIRES(mutex_);
    // The audio kept until the file opened, from the file's start on.
    void writePendingAudio() VRL_REQUIRES(mutex_);
    void writeVideo(const shared_const_buffer& frame, const std::shared_ptr<VRLVideoFrameContext>& context,
                    long long pts, long long dts) VRL_REQUIRES(mutex_);
    // Marks the writer failed when the last write met a lasting file-system
    // failure.
    void checkWriteError() VRL_REQUIRES(mutex_);
    // Tells the listener of a failure once; called without mutex_, so the
    // listener may call the writer back.
    void reportFailure();

    std::atomic<bool> running_{false};
    std::atomic<bool> prepared_{false};
    std::atomic<bool> file_open_{false};
    std::atomic<bool> file_finished_{false};
    // The file cannot be opened or written any more.
    std::atomic<bool> failed_{false};
    std::atomic<bool> failure_reported_{false};
    vrl::Mutex listener_mutex_;
    std::function<void()> failure_listener_ VRL_GUARDED_BY(listener_mutex_);
    vrl::RecursiveMutex mutex_;
    int64_t zero_pts_ms_ VRL_GUARDED_BY(mutex_) = -1;
    std::string output_file_ VRL_GUARDED_BY(mutex_);
    void* mux_ VRL_GUARDED_BY(mutex_) = nullptr;
    void* audio_encoder_ VRL_GUARDED_BY(mutex_) = nullptr;
    PendingAudioChunks pending_audio_ VRL_GUARDED_BY(mutex_);
    int audio_codec_id_ = kAacCodecId;
    int audio_frequency_ = 44100;
    int audio_channel_count_ = 1;
    int audio_frame_size_ = 1024;
    int audio_bit_rate_ = 128000;
    int audio_sample_format_ = 1;
    VideoCodecCategory video_codec_category_ = VIDEO_CODEC_AUTO;
    int video_width_ = 1920;
    int video_height_ = 1080;
    int video_pixel_format_ = 0;
    unsigned video_average_bit_rate_ = 400000;
    unsigned video_max_bit_rate_ = 400000;
    int video_frame_rate_ = 25;
    int video_gop_size_ = 120;
    std::vector<char> extradata_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLVideoEncoder> encoder_;
    std::atomic<int64_t> frames_before_encode_{0};
    std::atomic<int64_t> frames_after_encode_{0};
    // Frame slot of the last image handed to the encoder (capture thread).
    std::atomic<int64_t> last_input_slot_{-1};
    std::atomic<int64_t> frames_over_rate_{0};
    int64_t dropped_early_ VRL_GUARDED_BY(mutex_) = 0;
    // The last frame-rate slot a video frame was written at.
    int64_t last_video_slot_ VRL_GUARDED_BY(mutex_) = -1;
    // Frames written more than one slot after their own.
    int64_t frames_moved_late_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t last_video_ms_ VRL_GUARDED_BY(mutex_) = -1;
};
