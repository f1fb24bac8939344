#include "OXKit/ScreenRecorder/muxer/VRLMuxer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "OXKit/ScreenRecorder/muxer/ffmpeg_audio_encode.h"
#include "OXKit/ScreenRecorder/muxer/ffmpeg_mux.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kH264CodecId = 27;
constexpr int kHevcCodecId = 173;
constexpr int kGopSeconds = 8;
constexpr uint64_t kRecorderUid = 2;
constexpr int kBytesPerSample = 2;  // the chunks are signed 16-bit
constexpr int kMsPerSecond = 1000;
constexpr int64_t kMaxSlotsLate = 1;
constexpr size_t kDefaultNameBytes = 64;
// Early packets logged one in this many.
constexpr int64_t kDropLogEvery = 100;
// At the stop every frame the encoder still holds comes out, back to back.
constexpr int kDrainIntervalMs = 0;
constexpr int kDrainAll = -1;

}  // namespace

std::shared_ptr<VRLMuxerAdapter> VRLMuxerAdapter::init() { return std::make_shared<VRLMuxer>(); }

std::shared_ptr<VRLMuxerAdapter> VRLMuxerAdapter::init(const std::string& path, int sample_rate, int sample_format,
                                                       int channels, int audio_frame_size, int audio_bit_rate,
                                                       int width, int height, int pixel_format,
                                                       unsigned average_bit_rate, unsigned max_bit_rate,
                                                       int frame_rate, int gop_size, VideoCodecCategory codec,
                                                       int* start_result) {
    std::shared_ptr<VRLMuxerAdapter> muxer = init();
    muxer->setOuputFile(path);
    muxer->setAudioFrequency(sample_rate);
    muxer->setAudioSampleFormat(sample_format);
    muxer->setAudioChannelCount(channels);
    muxer->setAudioFrameSize(audio_frame_size);
    muxer->setAudioBitRate(audio_bit_rate);
    muxer->setVideoSize(width, height);
    muxer->setVideoPixelFormat(pixel_format);
    muxer->setVideoAverageBitRate(average_bit_rate);
    muxer->setVideoMaxBitRate(max_bit_rate);
    muxer->setVideoFrameRate(frame_rate);
    muxer->setVideoGopSize(gop_size);
    muxer->setVideoCodecCategory(codec);
    const int result = muxer->start();
    if (start_result != nullptr) *start_result = result;
    return muxer;
}

VRLMuxer::VRLMuxer() {
    NLock<vrl::RecursiveMutex> lk(mutex_);
    output_file_ = getOuputFileDefault();
}

VRLMuxer::~VRLMuxer() { stop(); }

std::string VRLMuxer::getOuputFileDefault() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[kDefaultNameBytes];
    snprintf(name, sizeof(name), "ScreenRecorder_%04d.%02d.%02d_%02d.%02d.%02d.mp4", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

void VRLMuxer::setDefaultParams() {
    running_ = false;
    prepared_ = false;
    file_open_ = false;
    {
        NLock<vrl::RecursiveMutex> lk(mutex_);
        zero_pts_ms_ = -1;
        output_file_.clear();
    }
    audio_codec_id_ = kAacCodecId;
    audio_frequency_ = 44100;
    audio_channel_count_ = 1;
    audio_frame_size_ = 1024;
    audio_bit_rate_ = 128000;
    audio_sample_format_ = 1;
    video_codec_category_ = VIDEO_CODEC_AUTO;
    video_width_ = 1920;
    video_height_ = 1080;
    video_pixel_format_ = 0;
    video_average_bit_rate_ = 400000;
    video_max_bit_rate_ = 400000;
    video_frame_rate_ = 25;
    video_gop_size_ = 120;
}

void VRLMuxer::setOuputFile(const std::string& path) {
    NLock<vrl::RecursiveMutex> lk(mutex_);
    output_file_ = path;
}

std::string VRLMuxer::getOuputFile() {
    NLock<vrl::RecursiveMutex> lk(mutex_);
    return output_file_;
}

void VRLMuxer::setVideoSize(int width, int height) {
    video_width_ = width;
    video_height_ = height;
}

bool VRLMuxer::checkParam() { return video_width_ > 0 && video_height_ > 0 && !getOuputFile().empty(); }

bool VRLMuxer::isReady() {
    NLock<vrl::RecursiveMutex> lk(mutex_);
    return mux_ != nullptr;
}

int64_t VRLMuxer::getMuxerPts(bool, int64_t ms) {
    NLock<vrl::RecursiveMutex> lk(mutex_);
    if (zero_pts_ms_ < 0) return -1;
    const int64_t relative = ms - zero_pts_ms_;
    return relative < 0 ? -1 : relative;
}

int VRLMuxer::prepare() {
    if (running_ || prepared_) return 0;
    if (!checkParam()) return kInvalidParameters;
    const int result = initMuxSession();
    prepared_ = true;
    return result;
}

void VRLMuxer::setFailureListener(std::function<void()> listener) {
    vrl::LockGuard lk(listener_mutex_);
    failure_listener_ = std::move(listener);
}

void VRLMuxer::reportFailure() {
    if (!failed_ || failure_reported_.exchange(true)) return;
    std::function<void()> listener;
    {
        vrl::LockGuard lk(listener_mutex_);
        listener = failure_listener_;
    }
    if (listener) listener();
}

int VRLMuxer::start() {
    if (running_) return 0;
    int result = 0;
    if (!prepared_) result = prepare();
    failed_ = false;
    failure_reported_ = false;
    running_ = true;
    last_input_slot_ = -1;
    frames_over_rate_ = 0;
    frames_before_encode_ = 0;
    frames_after_encode_ = 0;
    file_finished_ = false;
    VRL_LOGI("this: %p", static_cast<void*>(this));
    return result;
}

int VRLMuxer::initMuxSession() {
    NLock<vrl::RecursiveMutex> lk(mutex_);
    std::atomic_store(&encoder_, std::shared_ptr<VRLVideoEncoder>());
    mux_ = nullptr;
    audio_encoder_ = nullptr;
    audio_codec_id_ = kAacCodecId;
    zero_pts_ms_ = -1;
    last_video_slot_ = -1;
    frames_moved_late_ = 0;
    last_video_ms_ = -1;
    dropped_early_ = 0;
    pending_audio_.clear();
    const size_t bytes_per_second = static_cast<size_t>(std::max(0, audio_frequency_)) *
                                    static_cast<size_t>(std::max(0, audio_channel_count_)) * kBytesPerSample;
    pending_audio_.setMaxBytes(bytes_per_second * kMaxPendingAudioMs / kMsPerSecond);
    audio_encoder_ = user_inter_init_ffmpeg_audio_encode(kAacCodecId, &audio_frequency_, &audio_channel_count_,
                                                         &audio_sample_format_, &audio_frame_size_, audio_bit_rate_);
    if (audio_encoder_ == nullptr) {
        VRL_LOGE("error init audio encoder.\n");
        releaseMuxSession();
        return kAudioEncoderFailed;
    }
    std::shared_ptr<VRLVideoEncoder> encoder = VRLVideoEncoder::init(&FFmpegVideoEncoderImplFactory);
    if (!encoder || !encoder->hasImpl()) {
        VRL_LOGE("error m_video_encoder nullptr\n");
        releaseMuxSession();
        return kVideoEncoderFailed;
    }
    encoder->setDelegate(shared_from_this());
    encoder->uid.store(kRecorderUid);
    encoder->isThumb.store(false);
    encoder->setGopSize(kGopSeconds * video_frame_rate_);
    encoder->setVideoCodecCategory(video_codec_category_);
    encoder->setAverageBitRate(video_average_bit_rate_);
    encoder->setMaxBitRate(video_max_bit_rate_);
    encoder->setExpectedFrameRate(static_cast<uint32_t>(video_frame_rate_));
    encoder->setRateControlMethod(RATE_CONTROL_CQP);
    encoder->setVideoContentType(VIDEO_CONTENT_SCREEN);
    encoder->prepareEncodeContext(static_cast<OXPixelFormat>(video_pixel_format_),
                                  OXVideoSize{video_width_, video_height_});
    std::atomic_store(&encoder_, encoder);
    return 0;
}

bool VRLMuxer::releaseMuxSession() {
    bool finished = false;
    if (audio_encoder_ != nullptr) user_inter_uinit_ffmpeg_audio_encode(audio_encoder_);
    audio_encoder_ = nullptr;
    VRL_LOGI("user_inter_uinit_ffmpeg_audio_encode end");
    if (mux_ != nullptr) finished = user_inter_uinit_mux(mux_) == 1;
    mux_ = nullptr;
    VRL_LOGI("user_inter_uinit_mux end");
    extradata_.clear();
    if (pending_audio_.count() > 0)
        VRL_LOGW("%zu audio chunks never reached a file", pending_audio_.count());
    pending_audio_.clear();
    return finished;
}

void VRLMuxer::onVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                 std::shared_ptr<VRLVideoFrameContext> context) {
    if (!running_) {
        VRL_LOGE("muxer is not running.\n");
        return;
    }
    // Nothing encoded now could reach the file.
    if (failed_) return;
    std::shared_ptr<VRLVideoEncoder> encoder = std::atomic_load(&encoder_);
    if (!encoder) {
        VRL_LOGE("video encoder is null.\n");
        return;
    }
    // At most one image per frame slot reaches the encoder: a capture that
    // catches up in a burst would otherwise crowd frames closer than the
    // rate the file declares. Dropped here, before encoding, no reference
    // of a coded frame is lost.
    if (image) {
        const double frame_ms = static_cast<double>(kMsPerSecond) / std::max(1, video_frame_rate_);
        const int64_t slot = std::llround(static_cast<double>(image->getTs()) / frame_ms);
        if (slot <= last_input_slot_) {
            ++frames_over_rate_;
            return;
        }
        last_input_slot_ = slot;
    }
    ++frames_before_encode_;
    encoder->encode(std::move(image), std::move(context), 0, shared_const_buffer::EMPTY());
}

void VRLMuxer::openFile(const shared_const_buffer& key_frame) {
    HEVC_CSD0_Info info;
    NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(key_frame.data()), key_frame.size(), info);
    const int codec_id = info.isH264 ? kH264CodecId : kHevcCodecId;
    const std::string csd = info.combined();
    VRL_LOGI("video codec id: %d, sps size: %d", codec_id, static_cast<int>(csd.size()));
    extradata_.assign(csd.begin(), csd.end());
    if (extradata_.empty() || !info.valid()) return;
    const int64_t began = vrl::KitClock::steadyMs();
    mux_ = user_inter_init_mux(output_file_.c_str(), video_width_, video_height_, video_frame_rate_, codec_id,
                               video_pixel_format_, static_cast<int>(video_average_bit_rate_), extradata_.data(),
                               static_cast<int>(extradata_.size()), audio_channel_count_, audio_sample_format_,
                               audio_frequency_, audio_codec_id_, audio_frame_size_, audio_bit_rate_);
    if (mux_ == nullptr) {
        VRL_LOGE("error init mux.\n");
        releaseMuxSession();
        // No later key frame can open it either: the encoders are gone.
        failed_ = true;
        return;
    }
    file_open_ = true;
    VRL_LOGI("init_muxer_use_time: %llu", static_cast<unsigned long long>(vrl::KitClock::steadyMs() - began));
}

void VRLMuxer::encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, long long pts,
                            long long dts) {
    {
        NLock<vrl::RecursiveMutex> lk(mutex_);
        ++frames_after_encode_;
        if (!failed_) writeVideo(frame, context, pts, dts);
    }
    reportFailure();
}

void VRLMuxer::checkWriteError() {
    const int error = user_inter_write_error_mux(mux_);
    if (error == 0 || failed_) return;
    VRL_LOGE("this: %p, the file can take no more writes (errno %d): the writer stops", static_cast<void*>(this),
             error);
    failed_ = true;
}

void VRLMuxer::writeVideo(const shared_const_buffer& frame, const std::shared_ptr<VRLVideoFrameContext>& context,
                          long long pts, long long dts) {
    const bool key = context && context->isIFrame();
    if (key && !file_open_ && (audio_encoder_ != nullptr)) openFile(frame);
    if (!file_open_ || mux_ == nullptr) return;
    if (zero_pts_ms_ < 0) {
        zero_pts_ms_ = pts;
        VRL_LOGI("zero pts from video: %lld", static_cast<long long>(pts));
        writePendingAudio();
    }
    const int64_t rel_pts = pts - zero_pts_ms_;
    const int64_t rel_dts = dts - zero_pts_ms_;
    // A frame captured before the file's start has no place in it.
    if (rel_pts < 0 || rel_dts < 0) {
        if (dropped_early_++ % kDropLogEvery == 0) VRL_LOGW("video before the file's start dropped: %lld", static_cast<long long>(rel_pts));
        return;
    }
    // Captured images arrive with the capture thread's jitter; on the frame
    // rate's grid the file reads as the constant rate it declares, and no
    // two frames share one tick of it (a frame kept at its own time could
    // sit a millisecond after the previous one, which a reader at the
    // declared rate sees as a repeated time). Images reach the encoder at
    // most one per slot, so a frame moved late by a neighbour's rounding is
    // soon back on its own slot and the picture does not drift.
    const double frame_ms = static_cast<double>(kMsPerSecond) / std::max(1, video_frame_rate_);
    const int64_t slot = std::llround(static_cast<double>(rel_dts) / frame_ms);
    if (last_video_slot_ + 1 - slot > kMaxSlotsLate) ++frames_moved_late_;
    last_video_slot_ = std::max(slot, last_video_slot_ + 1);
    int64_t grid_ms = std::llround(static_cast<double>(last_video_slot_) * frame_ms);
    grid_ms = std::max(grid_ms, last_video_ms_ + 1);
    last_video_ms_ = grid_ms;
    user_inter_write_frame_mux(mux_, frame.data(), static_cast<int>(frame.size()), grid_ms + (rel_pts - rel_dts),
                               grid_ms, key ? 1 : 0, nullptr, 0, 0, 0);
    checkWriteError();
}

void VRLMuxer::onAudioFrameReady(const shared_const_buffer& pcm, int64_t ms) {
    if (!running_) {
        VRL_LOGE("muxer is not running.\n");
        return;
    }
    {
        NLock<vrl::RecursiveMutex> lk(mutex_);
        if (failed_ || audio_encoder_ == nullptr) return;
        // The first key frame is still in the encoder: its file opens with it,
        // and this sound may lie after its time.
        if (!file_open_) {
            pending_audio_.add(pcm, ms);
            return;
        }
        if (mux_ == nullptr) return;
        writeAudio(pcm, ms);
    }
    reportFailure();
}

void VRLMuxer::writePendingAudio() {
    const int64_t dropped = pending_audio_.dropped();
    const size_t kept = pending_audio_.count();
    const std::vector<PendingAudioChunks::Chunk> chunks = pending_audio_.takeFrom(zero_pts_ms_);
    VRL_LOGI("audio from before the file opened: %zu chunks written, %zu from before its start left out, %lld over "
             "the limit dropped",
             chunks.size(), kept - chunks.size(), static_cast<long long>(dropped));
    for (const PendingAudioChunks::Chunk& chunk : chunks) writeAudio(chunk.pcm, chunk.ms);
}

void VRLMuxer::writeAudio(const shared_const_buffer& pcm, int64_t ms) {
    if (zero_pts_ms_ < 0) {
        zero_pts_ms_ = ms;
        VRL_LOGI("zero pts from audio: %lld", static_cast<long long>(ms));
    }
    const int64_t relative = ms - zero_pts_ms_;
    // Mixed before the first key frame was captured: left out rather than
    // squeezed onto the file's first ticks.
    if (relative < 0) {
        if (dropped_early_++ % kDropLogEvery == 0) VRL_LOGW("audio before the file's start dropped: %lld", static_cast<long long>(relative));
        return;
    }
    int64_t pts = relative;
    int64_t dts = relative;
    char out[kAudioOutBytes];
    int out_bytes = sizeof(out);
    // The chunk's own length decides its sample count, whatever the rate.
    const int samples = static_cast<int>(pcm.size()) / (kBytesPerSample * audio_channel_count_);
    if (user_inter_ffmpeg_audio_encode(audio_encoder_, const_cast<char*>(pcm.data()),
                                       static_cast<int>(pcm.size()), &pts, &dts, samples, out, &out_bytes) == 1 &&
        out_bytes > 0) {
        // The encoder's running time starts one frame ahead, which its own
        // priming delay takes back only for the priming packet: the sound
        // of a chunk would play one frame (21 ms at 48 kHz) after its time.
        // One frame earlier, the priming packet falls before the file's
        // start and is left out.
        int frame_samples = 0, rate = 0;
        user_inter_ffmpeg_audio_encode_get_info(audio_encoder_, nullptr, &rate, nullptr, &frame_samples, nullptr);
        const int64_t frame_ms = rate > 0 ? (static_cast<int64_t>(frame_samples) * kMsPerSecond + rate / 2) / rate : 0;
        pts -= frame_ms;
        dts -= frame_ms;
        if (pts >= 0 && dts >= 0) {
            user_inter_write_frame_mux(mux_, nullptr, 0, 0, 0, 0, out, out_bytes, pts, dts);
            checkWriteError();
        }
    }
}

void VRLMuxer::stop() {
    if (!running_) return;
    std::shared_ptr<VRLVideoEncoder> encoder = std::atomic_load(&encoder_);
    // The encoder holds the last images for its look-ahead: drained here,
    // they end the file, and a recording too short or too slow for any to
    // have come out yet still gets its file.
    // Without the lock: the frames come back through encodeOutput, which
    // takes it.
    if (encoder) encoder->flush(kDrainIntervalMs, kDrainAll);
    if (encoder) encoder->resetDelegate();
    bool finished = false;
    {
        NLock<vrl::RecursiveMutex> lk(mutex_);
        VRL_LOGI("stop lock");
        if (encoder) {
            encoder->handleEnterBackground();
            VRL_LOGI("handleEnterBackground end");
        }
        std::atomic_store(&encoder_, std::shared_ptr<VRLVideoEncoder>());
        finished = releaseMuxSession() && file_open_;
        VRL_LOGI("releaseMuxSession end");
        running_ = false;
        prepared_ = false;
        file_open_ = false;
        zero_pts_ms_ = -1;
        VRL_LOGI("this: %p, frames moved more than one slot late: %lld", static_cast<void*>(this),
                 static_cast<long long>(frames_moved_late_));
    }
    file_finished_ = finished;
    VRL_LOGI("this: %p, video frame before encode: %lld, after encode: %lld, over the rate: %lld\n",
             static_cast<void*>(this), static_cast<long long>(frames_before_encode_.load()),
             static_cast<long long>(frames_after_encode_.load()), static_cast<long long>(frames_over_rate_.load()));
}
