#pragma once
// The FFmpeg video encoder behind VRLVideoEncoder. The public operations only
// store settings or post tasks; every codec operation runs on the encoder's
// own worker thread, in posting order, under the encoder's recursive mutex.
// Encoded packets reach the wrapper's delegate from that thread.

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "OXKit/ffmpeg_native/FFmpegEncoderRateControl.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "OXKit/ffmpeg_native/OXCodecCostTimeMetrix.h"
#include "VRLKit/Video/VRLVideoEncoder.h"
#include "VRLKit/Video/VRLVideoEncoderImpl.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

extern "C" {
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
}

// The factory the video engine, the recorder and the live push install.
void* FFmpegVideoEncoderImplFactory(VRLVideoEncoder* owner);

// FFmpegVideoEncoderImpl is defined in FFmpegVideoEncoderImpl.cpp and FFmpegVideoEncoderFramePath.cpp.
class FFmpegVideoEncoderImpl : public VRLVideoEncoderImpl {
public:
    explicit FFmpegVideoEncoderImpl(VRLVideoEncoder* owner);

    OXVideoSize getOutputSize() const override { return outSize(); }
    bool setOutputSize(OXVideoSize size) override;
    bool setMaxBitRate(uint32_t bps) override;
    void setAverageBitRate(uint32_t bps) override;
    void setExpectedFrameRate(uint32_t fps) override;
    void setGopSize(int frames) override;
    VideoCodecCategory getVideoCodecCategory() const override { return m_codec_category.load(); }
    bool setVideoCodecCategory(VideoCodecCategory c) override;
    VRLPublicIndicator getCodecCostTimeMetrix() const override;
    VideoCodecMode getVideoCodecMode() const override { return m_codec_mode.load(); }
    bool setVideoCodecMode(VideoCodecMode mode) override;
    void encode(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context, int seiType,
                shared_const_buffer seiPayload) override;
    void forceIFrame() override;
    void invalidEncodeConfig() override;
    void pause(bool paused) override;
    VideoCodecSupport queryCodecSupport(VideoCodecCategory c) const override;
    int32_t isHardwareAccelerated() const override;
    void prepareEncodeContext(OXPixelFormat format, const OXVideoSize& size) override;
    std::string detailTimeCost() const override;
    int pendingFrameCnt() const override;
    void flush(int interval, int countLimit) override;
    bool isReady() override;
    bool setRateControlMethod(RateControlMethod m) override;
    RateControlMethod getRateControlMethod() const override { return m_rc_method.load(); }
    bool setVideoContentType(VideoContentType t) override;
    VideoContentType getVideoContentType() const override { return m_content_type.load(); }
    bool SetMaxDelayTasks(int tasks) override;
    int getPendingTasks() const override { return m_unfinished.load(); }
    void destroy() override;
    void addExcludeEncoder(const std::string& name) const override;
    void clearExcludeEncoders() const override;

    // The SEI unit the frame path adds for side data; empty when none.
    static std::string GenerateSDIPayload(int codecId, int kind, const shared_const_buffer& data);
    // The size an image of `image` fits into `out` keeping its aspect ratio.
    static OXVideoSize fitSize(OXVideoSize image, OXVideoSize out);

    // Kinds of side data.
    static constexpr int kSeiUserData = 5;
    static constexpr int kDefaultMaxDelayTasks = 3;
    // A rate change the open encoder cannot take recreates it only this long
    // after the last key frame, so changes cannot force a key-frame storm.
    static constexpr int64_t kRecreateAfterKeyMs = 1500;

private:
    ~FFmpegVideoEncoderImpl() override;

    using Task = std::function<int()>;
    void startThreadIfNeed();
    void runTask(Task task);
    bool hangGuardPassed();
    bool hasEncoder() const { return m_has_encoder.load(); }
    // True while the last task handed to the worker has not finished.
    bool taskPending() const;

    // Creation (on the worker).
    void prepareEncodeContextInThread(int format, OXVideoSize size);
    bool createEncodeCont(OXVideoSize size) VRL_REQUIRES(m_mutex);
    bool trySpecified(OXVideoSize size, bool useHevc, bool softOnly) VRL_REQUIRES(m_mutex);
    bool createEncodeCont_impl(OXVideoSize size, bool softOnly, bool useHevc, const std::string& name)
        VRL_REQUIRES(m_mutex);
    bool create_sws_context(int srcFormat) VRL_REQUIRES(m_mutex);
    void afterCreated(int64_t startMs, int64_t createdMs);
    void invalidEncodeInThread();
    void closeFFMpeg() VRL_REQUIRES(m_mutex);
    void freeEncodeFrame() VRL_REQUIRES(m_mutex);
    void openDump() VRL_REQUIRES(m_mutex);
    void closeDump() VRL_REQUIRES(m_mutex);
    bool stop();
    void waitFinish();

    // Frame path (on the worker).
    int encodeTask(shared_const_buffer bytes, std::shared_ptr<OXVideoImageBuffer> image,
                   std::shared_ptr<VRLVideoFrameContext> context, int kind, shared_const_buffer side);
    // The steps of encodeTask; each takes the lock where it needs it.
    void matchEncoderToInput(int fmt, int wanted, OXVideoSize imgSize);
    void followSourceSize(int wanted, OXVideoSize imgSize);
    void prepareConverter(int fmt, OXVideoSize imgSize);
    bool ensureEncoder();
    bool takeForcedKeyFrame();
    int64_t frameTimestamp(OXVideoImageBuffer& image, const std::shared_ptr<VRLVideoFrameContext>& context);
    void encodeFrame(int fmt, const shared_const_buffer& bytes, int64_t ts, bool forced,
                     const std::shared_ptr<VRLVideoFrameContext>& context, int kind, const shared_const_buffer& side);
    bool realEncode(int format, const uint8_t* data, size_t length, int64_t pts, bool* forced) VRL_REQUIRES(m_mutex);
    // The steps of realEncode.
    bool encodableInput(int format, const uint8_t* data, size_t length) VRL_REQUIRES(m_mutex);
    bool fillEncodeFrame(int format, const uint8_t* data, AVCodecContext* c, AVFrame* f, bool& converted)
        VRL_REQUIRES(m_mutex);
    bool convertIntoFrame(int format, const uint8_t* data, AVCodecContext* c, AVFrame* f) VRL_REQUIRES(m_mutex);
    void refuseUnconvertible(int format, AVCodecContext* c) VRL_REQUIRES(m_mutex);
    void chooseFrameType(AVCodecContext* c, AVFrame* f, bool* forced) VRL_REQUIRES(m_mutex);
    bool acceptSendResult(int ret, AVCodecContext* c, AVFrame* f) VRL_REQUIRES(m_mutex);
    bool acceptEncodedPacket(int ret) VRL_REQUIRES(m_mutex);
    void after_encode(int64_t pts, bool forced, std::shared_ptr<VRLVideoFrameContext> context, int kind,
                      const shared_const_buffer& side) VRL_REQUIRES(m_mutex);
    std::shared_ptr<VRLVideoFrameContext> find_and_pop_frame_context(int64_t pts);
    int flushInThread(int interval, int countLimit, bool force) VRL_REQUIRES(m_mutex);
    void countFailure(int ret) VRL_REQUIRES(m_mutex);
    void setBitrateInThread(bool maximum);

    OXVideoSize outSize() const;
    void setOutSize(OXVideoSize s);
    std::shared_ptr<VRLVideoEncoderDelegate> delegate() const { return m_owner->getDelegate(); }
    const char* thumbText() const { return m_owner->isThumb.load() ? "thumb" : "main"; }
    long long uid() const { return static_cast<long long>(m_owner->uid.load()); }
    int64_t bitrateRule(int64_t v) const;
    bool isX264() const VRL_REQUIRES(m_mutex);

    VRLVideoEncoder* m_owner;

    // Worker.
    std::shared_ptr<boost::asio::io_context> m_io = std::make_shared<boost::asio::io_context>();
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    vrl::Mutex m_work_mutex;
    std::unique_ptr<WorkGuard> m_work VRL_GUARDED_BY(m_work_mutex);
    std::atomic<bool> m_work_alive{false};
    VRLThread m_thread;
    vrl::Mutex m_bypass_mutex;
    VRLThread m_bypass VRL_GUARDED_BY(m_bypass_mutex);
    std::atomic<bool> m_thread_started{false};
    std::atomic<bool> m_thread_stopped{true};
    std::atomic<bool> m_destroying{false};
    mutable vrl::Mutex m_task_mutex;
    std::shared_future<int> m_last_task VRL_GUARDED_BY(m_task_mutex);
    std::atomic<int> m_unfinished{0};
    std::atomic<int64_t> m_last_finish_ms{0};
    std::atomic<int> m_max_delay_tasks{kDefaultMaxDelayTasks};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_force_iframe{false};
    std::atomic<int64_t> m_last_iframe_ms;
    std::atomic<int64_t> m_frame_idx{0};
    int m_wait_iframe_cnt VRL_GUARDED_BY(m_mutex) = 0;
    bool m_draining = false;

    // Codec objects: the worker's, under m_mutex; the bypass invalidation
    // (a thread of its own while the worker is stuck in the codec) frees
    // them under it too.
    mutable vrl::RecursiveMutex m_mutex;
    const AVCodec* m_codec VRL_GUARDED_BY(m_mutex) = nullptr;
    AVCodecContext* m_codec_ctx VRL_GUARDED_BY(m_mutex) = nullptr;
    // What the open encoder started with: libx264 keeps part of it for life.
    int64_t m_opened_bit_rate VRL_GUARDED_BY(m_mutex) = 0;
    RateControlMethod m_opened_rc_method VRL_GUARDED_BY(m_mutex) = RATE_CONTROL_VBR;
    std::atomic<bool> m_has_encoder{false};
    std::atomic<int> m_encoder_type{ENCODER_TYPE_UNSUPPORTED};
    AVFrame* m_encode_frame VRL_GUARDED_BY(m_mutex) = nullptr;
    AVPacket* m_encode_pkt VRL_GUARDED_BY(m_mutex) = nullptr;
    std::atomic<int> m_video_codecID;
    SwsContext* m_sws_ctx VRL_GUARDED_BY(m_mutex) = nullptr;
    std::atomic<uint64_t> m_out_size{0};
    // The worker's alone (the bypass invalidation leaves them be).
    int m_src_fmt = 0;
    int m_expected_fmt = -1;
    std::atomic<int64_t> m_avg_bitrate;
    std::atomic<int64_t> m_max_bitrate{0};
    std::atomic<int> m_fps;
    std::atomic<VideoCodecCategory> m_codec_category{VIDEO_CODEC_AUTO};
    std::atomic<VideoCodecMode> m_codec_mode{VIDEO_CODEC_MODE_AUTO};
    std::atomic<RateControlMethod> m_rc_method{RATE_CONTROL_VBR};
    std::atomic<VideoContentType> m_content_type{VIDEO_CONTENT_CAMERA};
    std::atomic<int> m_gop{-1};
    OXVideoSize m_src_size VRL_GUARDED_BY(m_mutex);
    std::vector<uint8_t> m_conv_buf VRL_GUARDED_BY(m_mutex);
    int m_fail_cnt VRL_GUARDED_BY(m_mutex) = 0;
    FILE* m_dump VRL_GUARDED_BY(m_mutex) = nullptr;
    std::shared_ptr<OXCodecCostTimeMetrix> m_metrix;
    mutable vrl::Mutex m_pending_mutex;
    std::deque<std::shared_ptr<VRLVideoFrameContext>> m_pending_ctx VRL_GUARDED_BY(m_pending_mutex);
    int m_line_align VRL_GUARDED_BY(m_mutex) = kLineAlign;

    static constexpr int kLineAlign = 32;
};
