/*
 * Runs a libavcodec H.264 or HEVC encoder on one lazily started worker thread that drives a
 * Boost.Asio io_context. Setters store their values in atomics; where a live encoder is affected,
 * most post a task through runTask that reconfigures or invalidates it there. Creation goes from
 * prepareEncodeContextInThread through createEncodeCont, which picks codec and hardware or
 * software, to createEncodeCont_impl, which opens the context and builds converter, frame and
 * packet. m_mutex guards the codec objects, m_has_encoder mirrors whether a usable encoder exists,
 * and m_unfinished with m_last_finish_ms reveals a stuck worker. Shutdown goes through destroy(),
 * which stops the worker before deleting the object.
 */
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "OXKit/ffmpeg_native/FFmpegEncoderList.h"
#include "OXKit/ffmpeg_native/H264EncoderLimits.h"
#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr int64_t kDefaultAvgBitrate = 1000000;
constexpr int kDefaultFps = 30;
constexpr int64_t kIFrameRequestSpacingMs = 999;
// Larger than kIFrameRequestSpacingMs, so with the start value set in the constructor the first
// forceIFrame() call passes the spacing check.
constexpr int64_t kInitialIFrameAgeMs = 5000;
constexpr int kHangTasks = 6;
constexpr int kHangInvalidTasks = 4;
constexpr int64_t kHangMs = 2000;
constexpr int64_t kBypassMs = 30000;
constexpr int64_t kBypassFirstPacketMs = 60000;
constexpr int64_t kLongCreateMs = 10000;
constexpr int kMinFps = 2;
constexpr int kGopSecondsFactor = 5;
constexpr int kGopMinFps = 10;
constexpr int kEncoderThreads = 2;
constexpr int kTimeBaseDen = 1000;
constexpr int kHighProfile = FF_PROFILE_H264_HIGH;
constexpr int kLevel30 = 30;
constexpr int kWidthMultiple = 4;
constexpr int64_t kSmallOutputPixels = 230399;  // below 640x360
constexpr int kHevcHwMinWidth = 321;
constexpr int kHevcHwMinHeight = 241;
constexpr auto kFirstWait = std::chrono::seconds(1);
constexpr auto kSecondWait = std::chrono::seconds(3);
constexpr auto kFinishPoll = std::chrono::milliseconds(30);
constexpr int kErrTextBytes = 64;
constexpr mode_t kDumpMode = 0600;
constexpr int kInvalidFlushInterval = 3;
constexpr int kInvalidFlushLimit = 5;
constexpr int kInvalidFlushForceFails = 5;

// Both dimensions share one 64-bit value so that a reader can't see the new width with the old
// height. 640x360 becomes 0x0000028000000168. The casts through uint32_t keep a negative height
// from sign-extending into the width half.
uint64_t packSize(OXVideoSize s) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(s.width)) << 32) | static_cast<uint32_t>(s.height);
}

OXVideoSize unpackSize(uint64_t v) {
    return OXVideoSize{static_cast<int32_t>(v >> 32), static_cast<int32_t>(v & 0xFFFFFFFFu)};
}

// An id outside the list leaves the category as it was, because the caller passes its present
// value as current.
int categoryOfCodecId(int id, int current) {
    switch (id) {
        case AV_CODEC_ID_H264: return VIDEO_CODEC_H264;
        case AV_CODEC_ID_VP8: return VIDEO_CODEC_VP8;
        case AV_CODEC_ID_VP9: return VIDEO_CODEC_VP9;
        case AV_CODEC_ID_HEVC: return VIDEO_CODEC_H265;
        case AV_CODEC_ID_AV1: return VIDEO_CODEC_AV1;
        default: VRL_LOGW("Unknown ffmpeg video codec id:%d", id); return current;
    }
}

std::string errText(int ret) {
    char buf[kErrTextBytes] = {0};
    av_strerror(ret, buf, sizeof(buf));
    return buf;
}

}  // namespace

// The caller receives a heap object that ends itself in destroy(), so it must not be deleted a
// second time.
void* FFmpegVideoEncoderImplFactory(VRLVideoEncoder* owner) { return new FFmpegVideoEncoderImpl(owner); }

FFmpegVideoEncoderImpl::FFmpegVideoEncoderImpl(VRLVideoEncoder* owner)
    : m_owner(owner),
      m_last_iframe_ms(vrl::KitClock::steadyMs() - kInitialIFrameAgeMs),
      m_video_codecID(AV_CODEC_ID_H264),
      m_avg_bitrate(kDefaultAvgBitrate),
      m_fps(kDefaultFps) {}

OXVideoSize FFmpegVideoEncoderImpl::outSize() const { return unpackSize(m_out_size.load()); }
void FFmpegVideoEncoderImpl::setOutSize(OXVideoSize s) { m_out_size.store(packSize(s)); }

// The result depends on encoder family, codec id and frame rate as stored at this moment.
// createEncodeCont_impl therefore has to store the type and id of the new codec before it computes
// any rates.
int64_t FFmpegVideoEncoderImpl::bitrateRule(int64_t v) const {
    return vrl::encoder::applyBitrateRule(v, static_cast<EncoderType>(m_encoder_type.load()), m_video_codecID.load(),
                                          m_fps.load(), static_cast<int>(m_owner->frameRate.load()));
}

// ---- worker -----------------------------------------------------------------

void FFmpegVideoEncoderImpl::startThreadIfNeed() {
    bool expected = false;
    // The exchange lets just one caller through; later calls return here. The flag is not reset
    // afterwards, so a stopped worker is not started again.
    if (!m_thread_started.compare_exchange_strong(expected, true)) return;
    {
        vrl::LockGuard lk(m_work_mutex);
        // The work guard has to exist before the thread calls run(), which would otherwise return
        // at once because nothing is queued yet.
        m_work = std::make_unique<WorkGuard>(m_io->get_executor());
        m_work_alive.store(true);
    }
    // The timer factory holds the io_context weakly, so the metrics object doesn't keep it alive
    // through this callback. Once the context is gone or stop() has cleared m_work_alive, it hands
    // out no more timers.
    std::weak_ptr<boost::asio::io_context> weakIo = m_io;
    m_metrix = std::make_shared<OXCodecCostTimeMetrix>(
        [this, weakIo]() -> std::shared_ptr<vrl::SteadyTimer> {
            auto io = weakIo.lock();
            if (!io || !m_work_alive.load()) return nullptr;
            return std::make_shared<vrl::SteadyTimer>(*io);
        },
        m_io->get_executor());
    m_metrix->onMeasured = [this](MetrixSameTickBase*) {
        OXCodecCostTimeMetrix& m = *m_metrix;
        auto pair = [&](OXCodecCostTimeMetrix::Stage s) {
            const OXMetrixItemHistoryAccumulator h = m.stage(s).tickHistory();
            char buf[64];
            // An empty history prints as "0, 0.0" rather than being asked for a maximum or median
            // it doesn't have.
            std::snprintf(buf, sizeof(buf), "%d, %.1f", h.count() ? h.max_int() : 0, h.count() ? h.median() : 0.0);
            return std::string(buf);
        };
        std::string text = "costtime (max,median) : ";
        if (m.stage(OXCodecCostTimeMetrix::kCopy).hasValue()) text += "copy: " + pair(OXCodecCostTimeMetrix::kCopy) + "; ";
        if (m.stage(OXCodecCostTimeMetrix::kConv).hasValue()) text += "conv: " + pair(OXCodecCostTimeMetrix::kConv) + "; ";
        const OXMetrixItemHistoryAccumulator total = m.stage(OXCodecCostTimeMetrix::kTotal).tickHistory();
        char buf[64];
        std::snprintf(buf, sizeof(buf), ", %.1f", total.count() ? total.avg() : 0.0);
        text += "send : " + pair(OXCodecCostTimeMetrix::kSend) + "; recv: " + pair(OXCodecCostTimeMetrix::kRecv) +
                "; total: " + pair(OXCodecCostTimeMetrix::kTotal) + buf + "; ";
        if (m.stage(OXCodecCostTimeMetrix::kCreate).hasValue())
            text += "create: " + pair(OXCodecCostTimeMetrix::kCreate) + "; ";
        text += " avg bitrate set to encoder: " + std::to_string(m_avg_bitrate.load()) + ". ";
        m.setDetail(std::move(text));
    };
    const std::string name = std::string("CorbixEncoder_") + thumbText();
    // The thread keeps its own shared reference, so the io_context outlives run() whatever happens
    // to the member.
    auto io = m_io;
    m_thread = VRLThread(name, [this, io, name] {
        VRL_LOGI("video encoder thread started - this: %p, encoder: %p, uid: %lld", static_cast<void*>(this),
                 static_cast<void*>(m_owner), uid());
        m_thread_stopped.store(false);
        // A normal return from run() means the context was stopped or ran out of work, and ends
        // the thread. An exception from a handler leaves run() early; it is entered again so the
        // remaining handlers still run, unless the work has already been ended. Exceptions thrown
        // inside a runTask task don't get here, since packaged_task stores them in its future.
        for (;;) {
            try {
                io->run();
                break;
            } catch (const std::exception& e) {
                VRL_LOGW("io_context for video encoder throws exception. %s", e.what());
                if (!m_work_alive.load()) break;
            }
        }
        VRL_LOGI("video encoder thread stopped - this: %p, name: %s, uid: %lld", static_cast<void*>(this),
                 name.c_str(), uid());
        m_thread_stopped.store(true);
    });
}

// Starts the worker on first use and queues the task behind the earlier ones. Once destroy() has
// begun the task is dropped without notice, so callers can't count on it running.
void FFmpegVideoEncoderImpl::runTask(Task task) {
    startThreadIfNeed();
    if (m_destroying.load()) return;
    // packaged_task can be moved but not copied; the shared pointer makes the posted lambda
    // copyable.
    auto packaged = std::make_shared<std::packaged_task<int()>>(std::move(task));
    {
        vrl::LockGuard lk(m_task_mutex);
        // Only the newest future is kept. One worker runs tasks in order, so waiting for the
        // newest also waits for those queued before it; stop() relies on this.
        m_last_task = packaged->get_future().share();
    }
    m_unfinished.fetch_add(1);
    boost::asio::post(*m_io, [this, packaged] {
        // Counted down before the task runs, so m_unfinished is the number of tasks waiting in the
        // queue and leaves out the one being run.
        m_unfinished.fetch_sub(1);
        (*packaged)();
        m_last_finish_ms.store(vrl::KitClock::steadyMs());
    });
}

// Polls with a zero timeout and so doesn't block on the worker. False also means that no task was
// ever queued.
bool FFmpegVideoEncoderImpl::taskPending() const {
    vrl::LockGuard lk(m_task_mutex);
    return m_last_task.valid() && m_last_task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Keeps a stuck worker from collecting ever more settings tasks. With 6 tasks waiting and the last
// one finished 2500 ms ago it returns false; with 5 waiting, or 6 and a finish 1500 ms ago, it
// returns true. A finish time of 0 means there is nothing to measure from, so the guard passes.
bool FFmpegVideoEncoderImpl::hangGuardPassed() {
    const int unfinished = m_unfinished.load();
    const int64_t last = m_last_finish_ms.load();
    if (unfinished >= kHangTasks && last != 0 && vrl::KitClock::steadyMs() - last > kHangMs) {
        VRL_LOGE("Task hangs!!! Unfinished task cnt: %d, last task finish:%lld for user %lld. skip this config "
                 "function.",
                 unfinished, static_cast<long long>(last), uid());
        return false;
    }
    return true;
}

// ---- settings -----------------------------------------------------------------

bool FFmpegVideoEncoderImpl::setOutputSize(OXVideoSize size) {
    // Width must be a positive multiple of 4: 640 passes, 642 is refused. Height just has to be
    // positive.
    if (size.width < 1 || size.width % kWidthMultiple != 0 || size.height < 1) return false;
    // The H.264 pixel limit is checked here only against a live H.264 encoder; without one the
    // size is stored and judged when the encoder is created.
    if (hasEncoder() && size.area() >= kH264MaxPixels && m_video_codecID.load() == AV_CODEC_ID_H264) return false;
    if (size == outSize()) return true;
    if (!hasEncoder()) {
        setOutSize(size);
        VRL_LOGI("set encoder size to %d*%d when context is not ready.%lld,%s", size.width, size.height, uid(),
                 thumbText());
        return true;
    }
    runTask([this, size] {
        VRL_LOGI("setting encoder size to %d*%d and need invalid encoder context.%lld,%s", size.width, size.height,
                 uid(), thumbText());
        // The encoder was present when the task was posted, but an earlier task may have removed
        // it since. Then storing the size is enough.
        if (!hasEncoder()) {
            setOutSize(size);
            return 0;
        }
        OXVideoSize src;
        // invalidEncodeInThread() clears m_src_size, and creation would then take the output size
        // as the source size. Saving it here and restoring it before the new creation keeps the
        // converter scaling from the real input size.
        for (NLock lk(m_mutex); lk; lk.setUnlock()) src = m_src_size;
        invalidEncodeInThread();
        setOutSize(size);
        for (NLock lk(m_mutex); lk; lk.setUnlock()) m_src_size = src;
        prepareEncodeContextInThread(m_expected_fmt, size);
        return 0;
    });
    return true;
}

// The value is stored even when no task is posted, so the next encoder creation picks it up. A
// worker that fails the hang guard therefore delays the change without losing it.
bool FFmpegVideoEncoderImpl::setMaxBitRate(uint32_t bps) {
    m_max_bitrate.store(bps);
    if (hasEncoder() && hangGuardPassed()) runTask([this] {
            setBitrateInThread(true);
            return 0;
        });
    return true;
}

void FFmpegVideoEncoderImpl::setAverageBitRate(uint32_t bps) {
    m_avg_bitrate.store(bps);
    if (hasEncoder() && hangGuardPassed()) runTask([this] {
            setBitrateInThread(false);
            return 0;
        });
}

// Applies the stored rates to the running encoder. An average that can't be applied in place may
// cost the encoder, so that a new one opens with the new rate; a maximum that can't be applied is
// left for the next creation.
void FFmpegVideoEncoderImpl::setBitrateInThread(bool maximum) {
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        if (!m_codec_ctx) return;
        const int64_t avg = m_avg_bitrate.load();
        const int64_t max = m_max_bitrate.load();
        auto rule = [this](int64_t v) { return bitrateRule(v); };
        const EncoderType family = static_cast<EncoderType>(m_encoder_type.load());
        // A maximum below the average is not applied. With an average of 1000000 and a maximum of
        // 800000 the running encoder keeps its present limits.
        if (maximum && max < avg) return;
        vrl::encoder::RateFields f = vrl::encoder::rateFields(avg, max, rule);
        // Only libx264 needs its fields fitted to what it was opened with, which is why
        // m_opened_bit_rate and m_opened_rc_method are remembered at creation.
        const bool fits = !isX264() || vrl::encoder::fitX264LiveChange(f, m_opened_bit_rate, m_opened_rc_method);
        m_codec_ctx->bit_rate = f.bitRate;
        m_codec_ctx->rc_max_rate = f.maxRate;
        m_codec_ctx->rc_buffer_size = f.bufferSize;
        // The call stands before fits so that it is made even when the fields did not fit; the two
        // results then decide together whether the change counts as applied.
        const bool applied = change_encoder_config_hw(m_owner, m_codec_ctx, family) && fits;
        if (maximum || applied) return;
        // The software family that cannot change in place is always
        // recreated; for the others the check is thinned as before.
        const bool check = family == ENCODER_TYPE_SOFTWARE || vrl::Random::chance(1, 4);
        // Replacing an encoder means starting again with a keyframe, so the time since the last
        // one limits how often rate changes may do it.
        const int64_t sinceKey = vrl::KitClock::steadyMs() - m_last_iframe_ms.load();
        if (check && sinceKey > kRecreateAfterKeyMs) {
            VRL_LOGI("Because we try reconfig encoder failed. And we passed %d after last iframe, we invalid encoder "
                     "to apply new config.",
                     static_cast<int>(sinceKey));
            // Takes m_mutex again while this function holds it, so that mutex has to be recursive.
            // Afterwards m_codec_ctx is null and must not be used in the rest of this block.
            invalidEncodeInThread();
        }
    }
}

// Goes by the name of the codec in use, since an H.264 id alone can stand for several encoders.
// Before any codec is chosen the answer is false.
bool FFmpegVideoEncoderImpl::isX264() const {
    return m_codec && std::strcmp(m_codec->name, "libx264") == 0;
}

// Only stores the value. Rate calculations use it the next time they run, while the context's
// frame rate and default GOP take it at the next creation. Values below 2 leave the old one in
// place.
void FFmpegVideoEncoderImpl::setExpectedFrameRate(uint32_t fps) {
    if (fps < kMinFps) {
        VRL_LOGE("video framerate should not <2: %d\n", static_cast<int>(fps));
        return;
    }
    m_fps.store(static_cast<int>(fps));
}

// The GOP length is set when the encoder opens, so a change discards the running encoder. If the
// hang guard fails, the request is dropped and m_gop stays as it was.
void FFmpegVideoEncoderImpl::setGopSize(int frames) {
    if (frames == m_gop.load()) return;
    if (!hasEncoder()) {
        m_gop.store(frames);
        return;
    }
    if (!hangGuardPassed()) return;
    runTask([this, frames] {
        // Comparing during the exchange means that several queued requests for the same length
        // invalidate the encoder once, not once each.
        const bool changed = m_gop.exchange(frames) != frames;
        if (changed && hasEncoder()) invalidEncodeInThread();
        return 0;
    });
}

// With a live encoder the new category is stored inside the task, right before the invalidation,
// so tasks queued earlier still work with the old one. The task builds no replacement; that takes
// another run of prepareEncodeContextInThread().
bool FFmpegVideoEncoderImpl::setVideoCodecCategory(VideoCodecCategory c) {
    if (c == m_codec_category.load()) return true;
    if (!hasEncoder()) {
        m_codec_category.store(c);
        return true;
    }
    runTask([this, c] {
        m_codec_category.store(c);
        invalidEncodeInThread();
        return 0;
    });
    return true;
}

bool FFmpegVideoEncoderImpl::setVideoCodecMode(VideoCodecMode mode) {
    if (mode == m_codec_mode.load()) return true;
    if (!hasEncoder()) {
        m_codec_mode.store(mode);
        return true;
    }
    runTask([this, mode] {
        m_codec_mode.store(mode);
        invalidEncodeInThread();
        return 0;
    });
    return true;
}

bool FFmpegVideoEncoderImpl::setVideoContentType(VideoContentType t) {
    if (t == m_content_type.load()) return true;
    if (!hasEncoder()) {
        m_content_type.store(t);
        return true;
    }
    runTask([this, t] {
        m_content_type.store(t);
        invalidEncodeInThread();
        return 0;
    });
    return true;
}

// Takes effect when an encoder is next opened; a running one keeps the method it was opened with.
bool FFmpegVideoEncoderImpl::setRateControlMethod(RateControlMethod m) {
    m_rc_method.store(m);
    return true;
}

bool FFmpegVideoEncoderImpl::SetMaxDelayTasks(int tasks) {
    m_max_delay_tasks.store(tasks);
    return true;
}

VRLPublicIndicator FFmpegVideoEncoderImpl::getCodecCostTimeMetrix() const {
    return m_metrix ? m_metrix->totalIndicator() : VRLPublicIndicator{};
}

// Requests that come within 999 ms of the last keyframe are ignored. One after 500 ms does
// nothing, one after 1000 ms sets the flag.
void FFmpegVideoEncoderImpl::forceIFrame() {
    if (vrl::KitClock::steadyMs() - m_last_iframe_ms.load() > kIFrameRequestSpacingMs) m_force_iframe.store(true);
}

void FFmpegVideoEncoderImpl::pause(bool paused) {
    m_paused.store(paused);
    if (!m_metrix) return;
    if (paused)
        m_metrix->stop();
    else
        m_metrix->clearStopped();
}

VideoCodecSupport FFmpegVideoEncoderImpl::queryCodecSupport(VideoCodecCategory c) const {
    // -1 means that the encoders have not been listed yet, so the first query fills in both flags.
    if (has264Encoder.load() == -1 || has265Encoder.load() == -1) OX_listEncoders();
    auto softwareOpens = [](AVCodecID id) { return tryCreate(avcodec_find_encoder(id)); };
    switch (c) {
        case VIDEO_CODEC_AUTO:
        // H.264 is reported as at least software capable, whereas H.265 counts only when the
        // listing found an encoder for it.
        case VIDEO_CODEC_H264: return has264Encoder.load() == 1 ? VIDEO_CODEC_SUPPORT_BOTH : VIDEO_CODEC_SUPPORT_SOFTWARE;
        case VIDEO_CODEC_H265: return has265Encoder.load() == 1 ? VIDEO_CODEC_SUPPORT_HARDWARE : VIDEO_CODEC_SUPPORT_NONE;
        case VIDEO_CODEC_VP8:
            return softwareOpens(AV_CODEC_ID_VP8) ? VIDEO_CODEC_SUPPORT_SOFTWARE : VIDEO_CODEC_SUPPORT_NONE;
        case VIDEO_CODEC_VP9:
            return softwareOpens(AV_CODEC_ID_VP9) ? VIDEO_CODEC_SUPPORT_SOFTWARE : VIDEO_CODEC_SUPPORT_NONE;
        case VIDEO_CODEC_AV1:
            return softwareOpens(AV_CODEC_ID_AV1) ? VIDEO_CODEC_SUPPORT_SOFTWARE : VIDEO_CODEC_SUPPORT_NONE;
        default: return VIDEO_CODEC_SUPPORT_NONE;
    }
}

int32_t FFmpegVideoEncoderImpl::isHardwareAccelerated() const {
    return hasEncoder() && m_encoder_type.load() > ENCODER_TYPE_SOFTWARE ? 1 : 0;
}

// Returns before anything is created. Success shows through onVideoFormatChange on the delegate or
// through isReady().
void FFmpegVideoEncoderImpl::prepareEncodeContext(OXPixelFormat format, const OXVideoSize& size) {
    runTask([this, format, size] {
        prepareEncodeContextInThread(format, size);
        return 0;
    });
}

std::string FFmpegVideoEncoderImpl::detailTimeCost() const {
    if (!m_metrix) {
        VRL_LOGI("detail time cost is null when get encoder %p %lld %s", static_cast<const void*>(this), uid(),
                 thumbText());
        return std::string();
    }
    if (m_metrix->isStopped()) {
        VRL_LOGI("detail time cost is stopped when get encoder %p %lld %s. encoder cont:%d,paused:%d",
                 static_cast<const void*>(this), uid(), thumbText(), hasEncoder() ? 1 : 0, m_paused.load() ? 1 : 0);
        return std::string();
    }
    return m_metrix->detail();
}

// Uses the lock of the pending list rather than m_mutex, so a caller doesn't wait for a long codec
// call that holds the latter.
int FFmpegVideoEncoderImpl::pendingFrameCnt() const {
    vrl::LockGuard lk(m_pending_mutex);
    return static_cast<int>(m_pending_ctx.size());
}

bool FFmpegVideoEncoderImpl::isReady() {
    // Checked before locking, so polling without an encoder doesn't wait behind a creation that
    // holds m_mutex.
    if (!hasEncoder()) return false;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        return m_codec_ctx != nullptr && (m_frame_idx.load() > 0 || m_encode_pkt != nullptr);
    }
    return false;
}

void FFmpegVideoEncoderImpl::addExcludeEncoder(const std::string& name) const { addExcludeEncoderName(name); }
void FFmpegVideoEncoderImpl::clearExcludeEncoders() const { clearExcludeEncoderNames(); }

// ---- creation -----------------------------------------------------------------

void FFmpegVideoEncoderImpl::prepareEncodeContextInThread(int format, OXVideoSize size) {
    if (hasEncoder()) return;
    m_expected_fmt = format;
    m_src_fmt = format;
    setOutSize(size);
    const int64_t start = vrl::KitClock::steadyMs();
    for (NLock lk(m_mutex); lk; lk.setUnlock()) createEncodeCont(size);
    const int64_t end = vrl::KitClock::steadyMs();
    // Restarts the hang clock, so the time spent opening an encoder isn't counted as silence of
    // the worker.
    m_last_finish_ms.store(end);
    if (end - start > kLongCreateMs) VRL_LOGW("encoder creation takes a long time:%lld", static_cast<long long>(end - start));
    if (hasEncoder()) {
        afterCreated(start, end);
        return;
    }
    VRL_LOGE("create encode context failed\n");
    if (format != AV_PIX_FMT_YUV420P) {
        VRL_LOGW("prepareEncodeContextInThread failed with pixel_fmt:%d. Try using pixel_fmt 0", format);
        prepareEncodeContextInThread(AV_PIX_FMT_YUV420P, size);
    }
}

void FFmpegVideoEncoderImpl::afterCreated(int64_t startMs, int64_t createdMs) {
    if (m_metrix) m_metrix->add(OXCodecCostTimeMetrix::kCreate, createdMs - startMs);
    auto format = std::make_shared<VRLVideoFormat>();
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        // The lock was released after creation, so the context may have been freed meanwhile by an
        // invalidation on the bypass thread.
        if (!m_codec_ctx) return;
        const int id = m_video_codecID.load();
        if (id == AV_CODEC_ID_H264) {
            format->codec = VIDEO_CODEC_H264;
        } else if (id == AV_CODEC_ID_HEVC) {
            format->codec = VIDEO_CODEC_H265;
        } else {
            VRL_LOGW("unknown video codec id:%d. name:%s\n", id, m_codec ? m_codec->name : "");
            format->codec = VIDEO_CODEC_H264;
        }
        format->size = OXVideoSize{m_codec_ctx->width, m_codec_ctx->height};
        format->producer = this;
        VRL_LOGI("created video codec %s for pixel format %d in size:%d*%d. uid:%lld. isThumb:%d. bitrate:%lld. "
                 "gopsize:%d. takes:%lld. %p\n",
                 m_codec ? m_codec->name : "", m_codec_ctx->pix_fmt, m_codec_ctx->width, m_codec_ctx->height, uid(),
                 m_owner->isThumb.load() ? 1 : 0, static_cast<long long>(m_codec_ctx->bit_rate), m_codec_ctx->gop_size,
                 static_cast<long long>(createdMs - startMs), static_cast<void*>(this));
        openDump();
    }
    // Called after m_mutex is released, so a slow delegate doesn't hold up threads that need the
    // codec.
    if (auto d = delegate()) d->onVideoFormatChange(format);
}

// Runs with m_mutex held. Checks the settings, decides on HEVC or H.264 and on hardware or
// software, then works through the candidates until one opens.
bool FFmpegVideoEncoderImpl::createEncodeCont(OXVideoSize size) {
    if (m_expected_fmt == -1) {
        VRL_LOGE("to create encoder fmt should not be none\n");
        return false;
    }
    if (size.width < 1 || size.height < 1) {
        VRL_LOGE("to create encoder output size should not be less or equal zero\n");
        return false;
    }
    const int category = m_codec_category.load();
    if (category < 0) {
        VRL_LOGE("invalid video codec\n");
        return false;
    }
    if (category >= VIDEO_CODEC_VP8) {
        VRL_LOGE("current unsupport video codec %d\n", category);
        return false;
    }
    const int mode = m_codec_mode.load();
    if (mode >= 2) {
        VRL_LOGE("invalid video codec mode %d\n", mode);
        return false;
    }
    OX_listEncoders();
    VRL_LOGI("has265Encoder: %d, has264Encoder: %d, codec: %d\n", has265Encoder.load(), has264Encoder.load(), category);

    // An explicit category fixes the codec, and only the availability flag decides on hardware.
    // For AUTO, HEVC is preferred when listed. At 1280x720 with both flags at 1, AUTO tries HEVC
    // hardware, then H.264 hardware, then H.264 software.
    bool useHevc = false;
    bool softOnly = false;
    if (category == VIDEO_CODEC_H265) {
        useHevc = true;
        softOnly = has265Encoder.load() != 1;
    } else if (category == VIDEO_CODEC_H264) {
        softOnly = has264Encoder.load() != 1;
    } else {
        useHevc = has265Encoder.load() == 1;
        softOnly = !useHevc && has264Encoder.load() != 1;
    }
    if (mode == VIDEO_CODEC_MODE_SOFTWARE) softOnly = true;
    // 640x360 is 230400 pixels and may still use hardware; 640x356, with 227840, goes to software.
    // Input in a hardware pixel format is exempt from this rule.
    if (size.area() <= kSmallOutputPixels && !isHardwarePixelFormat(m_expected_fmt)) {
        VRL_LOGI("encode video size is %d*%d less than 640*360. using soft encoder.\n", size.width, size.height);
        softOnly = true;
    }
    // invalidEncodeInThread() stops the metrics, so they have to be released again for the new
    // encoder.
    if (m_metrix) m_metrix->clearStopped();
    if (!softOnly) {
        if (trySpecified(size, useHevc, false)) return true;
        if (category == VIDEO_CODEC_AUTO && useHevc) {
            useHevc = false;
            if (trySpecified(size, false, false)) return true;
        }
        softOnly = true;
    }
    return createEncodeCont_impl(size, true, useHevc, std::string());
}

// Tries up to three encoder names: the saved one, a newly searched one, and one found by passing
// in the name that just failed. An empty name ends the search.
bool FFmpegVideoEncoderImpl::trySpecified(OXVideoSize size, bool useHevc, bool softOnly) {
    // HEVC needs at least 321x241. At 320x240 this returns false, and AUTO then goes on to H.264.
    if (useHevc && (size.width < kHevcHwMinWidth || size.height < kHevcHwMinHeight)) {
        VRL_LOGW("mac not support low resolution hevc sw/hw encode - this: %p, size: (%dx%d), using265: %d, softonly: %d",
                 static_cast<void*>(this), size.width, size.height, useHevc ? 1 : 0, softOnly ? 1 : 0);
        return false;
    }
    std::string name = find_specified_encoder(!useHevc, true, nullptr);
    if (name.empty()) return false;
    if (createEncodeCont_impl(size, softOnly, useHevc, name)) return true;
    VRL_LOGI("failed to create encoder using last saved specified string, try find new one.");
    name = find_specified_encoder(!useHevc, false, nullptr);
    if (name.empty()) return false;
    if (createEncodeCont_impl(size, softOnly, useHevc, name)) return true;
    name = find_specified_encoder(!useHevc, false, name.c_str());
    return !name.empty() && createEncodeCont_impl(size, softOnly, useHevc, name);
}

// Opens one candidate and builds everything that encoding needs; on false the caller may try the
// next. The caller holds m_mutex and m_codec_ctx must be null, because the new context is assigned
// over it without freeing.
bool FFmpegVideoEncoderImpl::createEncodeCont_impl(OXVideoSize size, bool softOnly, bool useHevc,
                                                   const std::string& name) {
    // Software creation goes by codec id and leaves the choice of encoder to libavcodec. A given
    // name is used only when hardware is allowed, and the codec id is then read back from what was
    // found.
    if (name.empty() || softOnly) {
        m_video_codecID.store(useHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        m_codec = avcodec_find_encoder(static_cast<AVCodecID>(m_video_codecID.load()));
        if (!m_codec) {
            VRL_LOGE("Codec not found m_video_codecID : %d\n", m_video_codecID.load());
            m_encoder_type.store(ENCODER_TYPE_UNSUPPORTED);
            return false;
        }
    } else {
        m_codec = avcodec_find_encoder_by_name(name.c_str());
        if (!m_codec) return false;
        m_video_codecID.store(m_codec->id);
    }
    VRL_LOGI("this: %p, width: %d, height: %d, soft only: %d, is265: %d, specified: %s, codec name: %s\n",
             static_cast<void*>(this), size.width, size.height, softOnly ? 1 : 0, useHevc ? 1 : 0, name.c_str(),
             m_codec->name);
    // An invalidation leaves the old packet behind. It is freed now and allocated again near the
    // end, so a non-null packet marks a creation that got through.
    av_packet_free(&m_encode_pkt);
    AVCodecContext* c = avcodec_alloc_context3(m_codec);
    if (!c) {
        VRL_LOGE("Could not allocate video codec context\n");
        m_encoder_type.store(ENCODER_TYPE_UNSUPPORTED);
        return false;
    }
    // Stored in the member before anything can fail, so closeFFMpeg() can free it on the error
    // paths below.
    m_codec_ctx = c;
    m_encoder_type.store(getEncoderType(m_codec->name));

    auto rule = [this](int64_t v) { return bitrateRule(v); };
    const vrl::encoder::RateFields f = vrl::encoder::rateFields(m_avg_bitrate.load(), m_max_bitrate.load(), rule);
    c->bit_rate = f.bitRate;
    c->width = size.width;
    c->height = size.height;
    // With no source size known yet, the input is assumed to have the output size, which means no
    // scaling.
    if (m_src_size.width == 0 || m_src_size.height == 0) m_src_size = size;
    c->pix_fmt = static_cast<AVPixelFormat>(getFormatMostSuitable(m_expected_fmt, -1, c));
    // Timestamps count in milliseconds, not frames, so the frame rate has to be given separately.
    c->time_base = AVRational{1, kTimeBaseDen};
    const int fps = m_fps.load();
    c->framerate = AVRational{fps, 1};
    const int gop = m_gop.load();
    // Without an explicit GOP the length is 5 times the frame rate, counted as at least 10: 30 fps
    // gives 150 frames, or 5 seconds, while 5 fps gives 50 frames, or 10 seconds.
    c->gop_size = gop >= 1 ? gop : kGopSecondsFactor * std::max(fps, kGopMinFps);
    // Without B-frames packets come out in input order and the encoder doesn't hold frames back
    // for reordering.
    c->max_b_frames = 0;
    c->thread_count = kEncoderThreads;
    c->rc_min_rate = f.minRate;
    c->rc_max_rate = f.maxRate;
    c->rc_buffer_size = f.bufferSize;
    if (m_codec->id == AV_CODEC_ID_H264) {
        c->profile = kHighProfile;
        c->level = kLevel30;
    }
    VRL_LOGI("this: %p, size: (%dx%d), fps: %d, gop: %d, bitrate: %lld, rc min rate: %lld, rc max rate: %lld",
             static_cast<void*>(this), c->width, c->height, fps, c->gop_size, static_cast<long long>(c->bit_rate),
             static_cast<long long>(c->rc_min_rate), static_cast<long long>(c->rc_max_rate));

    const EncoderType family = static_cast<EncoderType>(m_encoder_type.load());
    // Has to come before avcodec_open2, as options for opening have no effect on an encoder that
    // is already open.
    pre_open_encoder_hw(c, family, m_rc_method.load(), m_content_type.load());
    int ret = avcodec_open2(c, m_codec, nullptr);
    if (ret < 0 && family == ENCODER_TYPE_QSV && m_rc_method.load() == RATE_CONTROL_CQP) {
        VRL_LOGW("maybe not support cqp, switch mode - this: %p, ret: %d", static_cast<void*>(this), ret);
        // Written back to the member, so later creations start with VBR instead of failing on CQP
        // again.
        m_rc_method.store(RATE_CONTROL_VBR);
        pre_open_encoder_hw(c, family, m_rc_method.load(), m_content_type.load());
        ret = avcodec_open2(c, m_codec, nullptr);
    }
    if (ret < 0) {
        VRL_LOGE("Could not open codec - name: %s, rc method: %d, video content: %d. ret:%d. str:%s.\n", m_codec->name,
                 static_cast<int>(m_rc_method.load()), static_cast<int>(m_content_type.load()), ret,
                 errText(ret).c_str());
        closeFFMpeg();
        return false;
    }
    // Set before converter, frame and packet exist, so each failure below must go through
    // closeFFMpeg(), which clears it again.
    m_has_encoder.store(true);
    m_opened_bit_rate = c->bit_rate;
    m_opened_rc_method = m_rc_method.load();
    post_open_encoder_hw(c, family, m_rc_method.load(), m_content_type.load());
    if (!create_sws_context(m_src_fmt)) {
        closeFFMpeg();
        return false;
    }
    freeEncodeFrame();
    m_encode_frame = av_frame_alloc();
    if (!m_encode_frame) {
        VRL_LOGE("Could not allocate video m_encode_frame\n");
        closeFFMpeg();
        return false;
    }
    m_encode_frame->format = c->pix_fmt;
    m_encode_frame->width = c->width;
    m_encode_frame->height = c->height;
    // Only software frames get a buffer of their own here; a hardware format has no plain memory
    // planes to allocate.
    if (!isHardwarePixelFormat(c->pix_fmt)) {
        ret = av_frame_get_buffer(m_encode_frame, 0);
        if (ret < 0) {
            VRL_LOGE("Could not allocate video data buffers m_encode_frame.ret:%d\n", ret);
            closeFFMpeg();
            return false;
        }
    }
    m_encode_pkt = av_packet_alloc();
    if (!m_encode_pkt) {
        VRL_LOGE("could not allocate the m_encode_pkt\n");
        closeFFMpeg();
        return false;
    }
    // The category is overwritten with the codec that opened. AUTO is thus settled by the first
    // success, and later creations start from that codec.
    const int old = m_codec_category.load();
    const int now = categoryOfCodecId(m_video_codecID.load(), old);
    if (now != old) {
        VRL_LOGI("video codec changed from %d to %d for %lld isThumb: %d", old, now, uid(),
                 m_owner->isThumb.load() ? 1 : 0);
        m_codec_category.store(static_cast<VideoCodecCategory>(now));
    }
    m_frame_idx.store(0);
    return true;
}

// Makes m_sws_ctx fit the source and encoder formats. True can also mean that no conversion is
// needed.
bool FFmpegVideoEncoderImpl::create_sws_context(int srcFormat) {
    if (!m_codec_ctx) return false;
    const int ctxFmt = m_codec_ctx->pix_fmt;
    // swscale works on plain memory, so a hardware surface can be neither converted nor scaled
    // here and must already have the encoder's format.
    if (isHardwarePixelFormat(srcFormat)) {
        if (srcFormat != ctxFmt) {
            VRL_LOGW("encoder pix_fmt should be the same when use hw surface. encoder:%d,src:%d. user:%lld,%s", ctxFmt,
                     srcFormat, uid(), thumbText());
            return false;
        }
        return true;
    }
    const OXVideoSize ctxSize{m_codec_ctx->width, m_codec_ctx->height};
    if (srcFormat == ctxFmt && m_src_size == ctxSize) return true;
    sws_freeContext(m_sws_ctx);
    m_sws_ctx = sws_getContext(m_src_size.width, m_src_size.height, static_cast<AVPixelFormat>(srcFormat), ctxSize.width,
                               ctxSize.height, static_cast<AVPixelFormat>(ctxFmt), SWS_BICUBIC, nullptr, nullptr,
                               nullptr);
    if (!m_sws_ctx) {
        VRL_LOGE("create conversion context failed for %lld. this: %p, pfmt:%d,context fmt:%d,src_fmt:%d", uid(),
                 static_cast<void*>(this), srcFormat, ctxFmt, m_src_fmt);
        return false;
    }
    VRL_LOGI("create encode converter from %d*%d fmt:%d to %d*%d, fmt:%d success. this: %p, in format: %d, out "
             "format: %d",
             m_src_size.width, m_src_size.height, srcFormat, ctxSize.width, ctxSize.height, ctxFmt,
             static_cast<void*>(this), srcFormat, ctxFmt);
    const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(ctxFmt), ctxSize.width, ctxSize.height,
                                              m_line_align);
    // The buffer only grows, so switching to a smaller picture reuses it. 640x360 in YUV420P with
    // a line alignment of 1 needs 345600 bytes. A negative size is an error code and leaves the
    // buffer alone.
    if (need > 0 && m_conv_buf.size() < static_cast<size_t>(need)) m_conv_buf.assign(static_cast<size_t>(need), 0);
    return true;
}

void FFmpegVideoEncoderImpl::freeEncodeFrame() {
    if (m_encode_frame) {
        VRL_LOGD("encoder frame buf %d address:%p free isThumb:%d\n", 0, static_cast<void*>(m_encode_frame->buf[0]),
                 m_owner->isThumb.load() ? 1 : 0);
    }
    // av_frame_free accepts null and resets the pointer, so repeated calls do no harm; the check
    // above is needed just for the log line.
    av_frame_free(&m_encode_frame);
}

// Drops the encoder and its per-stream state but keeps converter, frame and packet for the next
// creation to replace or reuse. During destruction it leaves the work to the destructor.
void FFmpegVideoEncoderImpl::invalidEncodeInThread() {
    if (m_destroying.load()) return;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        if (!m_codec_ctx) return;
        // Zero switches off the hang checks, which would otherwise count the time spent flushing
        // and freeing against the worker.
        m_last_finish_ms.store(0);
        VRL_LOGI("free codec context - this: %p, context: %p", static_cast<void*>(this), static_cast<void*>(m_codec_ctx));
        // -1 is set by the bypass thread after a hang and skips the flush, which would call into
        // the codec that was stuck. In other cases the flush must come before the context is
        // freed.
        if (m_frame_idx.load() != -1)
            flushInThread(kInvalidFlushInterval, kInvalidFlushLimit, m_fail_cnt < kInvalidFlushForceFails);
        avcodec_free_context(&m_codec_ctx);
        m_has_encoder.store(false);
        {
            vrl::LockGuard pk(m_pending_mutex);
            m_pending_ctx.clear();
        }
        m_frame_idx.store(0);
        m_fail_cnt = 0;
        m_last_finish_ms.store(0);
        // The next creation takes the output size as source size unless the caller puts this value
        // back, as setOutputSize() does.
        m_src_size = OXVideoSize{};
        m_wait_iframe_cnt = 0;
        if (m_metrix) m_metrix->stop();
        closeDump();
    }
}

// Normally queues the invalidation on the worker. If the worker has been silent too long, a
// separate thread does it instead, since a queued task would wait behind the stuck one.
void FFmpegVideoEncoderImpl::invalidEncodeConfig() {
    if (!hasEncoder()) return;
    const int unfinished = m_unfinished.load();
    const int64_t last = m_last_finish_ms.load();
    const int64_t since = vrl::KitClock::steadyMs() - last;
    if (unfinished >= kHangInvalidTasks && last != 0 && since > kHangMs) {
        VRL_LOGE("Task hangs!!! Unfinished task cnt: %d, last task finish:%lld for user %lld. Force invalid encoder in "
                 "new thread. this: %p",
                 unfinished, static_cast<long long>(last), uid(), static_cast<void*>(this));
        // Opening and the first frame may take longer, so 60 seconds are allowed before frame 1
        // and 30 afterwards. With 5 tasks waiting and 31 seconds of silence, an encoder at frame
        // 100 is bypassed, while one at frame 0 still gets a queued task.
        const int64_t limit = m_frame_idx.load() == 0 ? kBypassFirstPacketMs : kBypassMs;
        if (!m_destroying.load() && since > limit) {
            // The worker is stuck inside the codec: invalidating needs the
            // encoder's mutex, which the stuck call holds, so this waits in a
            // thread of its own until the codec call returns.
            vrl::LockGuard lk(m_bypass_mutex);
            // At most one bypass runs at a time. A finished one is joined before its thread object
            // is assigned again, and while one is still waiting, further requests just return.
            if (!m_bypass.joinable() || m_bypass.finished()) {
                m_bypass.join();
                m_bypass = VRLThread("VEInvalid", [this] {
                    VRL_LOGW("invalid encode in thread start - this: %p", static_cast<void*>(this));
                    m_frame_idx.store(-1);
                    invalidEncodeInThread();
                    VRL_LOGW("invalid encode in thread end - this: %p", static_cast<void*>(this));
                });
            }
            return;
        }
    }
    runTask([this] {
        if (hasEncoder()) invalidEncodeInThread();
        return 0;
    });
}

// ---- dump -----------------------------------------------------------------

void FFmpegVideoEncoderImpl::openDump() {
    if (!DebugConfig::Instance().GetBool("encoder_output_debug") || m_dump) return;
    const OXVideoSize s = outSize();
    char name[128];
    std::snprintf(name, sizeof(name), "%lld_%d_%d_%s.%d", uid(), s.width, s.height, thumbText(),
                  m_video_codecID.load() == AV_CODEC_ID_H264 ? 264 : 265);
    // Dumps go only under the data directory, never the working directory.
    const std::string dir = vrl::DataDirectory::get();
    if (dir.empty()) {
        VRL_LOGW("Failed to open output file for encoder output:%s", name);
        return;
    }
    // No separator is inserted, so the data directory has to end with one.
    const std::string path = dir + name;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and the mode
    // limits a newly created file to its owner. An existing file of that name is emptied.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kDumpMode);
    m_dump = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    // fdopen takes over the descriptor only on success, so after a failure it has to be closed
    // here.
    if (fd >= 0 && !m_dump) ::close(fd);
    // A dump records what the user sends: every one that starts is said loudly.
    VRL_LOGW("open output file for encoder output:%s :%s", path.c_str(), m_dump ? "ok" : "failed");
}

void FFmpegVideoEncoderImpl::closeDump() {
    if (m_dump) std::fclose(m_dump);
    m_dump = nullptr;
}

// ---- stop and destroy ---------------------------------------------------------

bool FFmpegVideoEncoderImpl::stop() {
    const int64_t start = vrl::KitClock::steadyMs();
    if (m_metrix) m_metrix->stop();
    {
        vrl::LockGuard lk(m_work_mutex);
        m_work_alive.store(false);
        // Without the guard, run() returns by itself once the queue is empty, which lets tasks
        // already queued finish first.
        if (m_work) m_work->reset();
        m_work.reset();
    }
    std::shared_future<int> last;
    {
        vrl::LockGuard lk(m_task_mutex);
        // Copied under the lock and waited for outside it, so other threads can still enter
        // runTask() and taskPending() meanwhile.
        last = m_last_task;
    }
    if (last.valid()) {
        if (last.wait_for(kFirstWait) != std::future_status::ready) {
            VRL_LOGE("too long to wait Video Encoder last task to finish - this: %p, encoder: %p\n",
                     static_cast<void*>(this), static_cast<void*>(m_owner));
            if (last.wait_for(kSecondWait) != std::future_status::ready)
                VRL_LOGE("HANG... Too long to wait Video Encoder last task to finish - this: %p, encoder: %p, "
                         "unfinished tasks: %d\n",
                         static_cast<void*>(this), static_cast<void*>(m_owner), m_unfinished.load());
        }
    }
    // Tasks still queued behind the last one would touch a deleted object.
    if (!m_io->stopped()) m_io->stop();
    VRL_LOGI("this: %p, duration: %lld, unfinished task: %d", static_cast<void*>(this),
             static_cast<long long>(vrl::KitClock::steadyMs() - start), m_unfinished.load());
    return m_thread_stopped.load() || !m_thread_started.load();
}

// Polls every 30 ms without an upper limit, because the object can't be deleted while the worker
// may still use it. Calling it on the worker would wait forever.
void FFmpegVideoEncoderImpl::waitFinish() {
    const int64_t start = vrl::KitClock::steadyMs();
    while (m_thread_started.load() && !m_thread_stopped.load()) {
        if (!m_io->stopped()) m_io->stop();
        std::this_thread::sleep_for(kFinishPoll);
    }
    VRL_LOGI("this: %p, duration: %lld", static_cast<void*>(this), static_cast<long long>(vrl::KitClock::steadyMs() - start));
}

// Must be called from a thread other than the worker, which it waits for. The object is gone on
// return, so callers must drop their pointer.
void FFmpegVideoEncoderImpl::destroy() {
    // Set first, so runTask() drops new tasks and a waiting invalidation returns without touching
    // the codec.
    m_destroying.store(true);
    if (stop()) {
        VRL_LOGI("normal destroy - %p", static_cast<void*>(this));
    } else {
        VRL_LOGI("thread destroy - %p", static_cast<void*>(this));
        // A codec call still holds the worker: wait until the thread has
        // left its loop; only then is nothing left that could touch us.
        waitFinish();
    }
    if (m_thread.joinable()) m_thread.join(std::chrono::hours(1));
    {
        // A bypass invalidation waits for the codec mutex the stuck call
        // held; it sees m_destroying and returns once it gets it.
        vrl::LockGuard lk(m_bypass_mutex);
        if (m_bypass.joinable()) m_bypass.join(std::chrono::hours(1));
    }
    delete this;
}

FFmpegVideoEncoderImpl::~FFmpegVideoEncoderImpl() {
    if (m_metrix && m_metrix->stage(OXCodecCostTimeMetrix::kTotal).lifetimeHistory().count() > 0) {
        using M = OXCodecCostTimeMetrix;
        VRL_LOGI("encoder of user %lld %s costtime history (min,max,avg,median): send: %s; recv: %s; conv: %s; copy: "
                 "%s; total: %s; create: %s; %p,%p",
                 uid(), thumbText(), m_metrix->lifetimeText(M::kSend).c_str(), m_metrix->lifetimeText(M::kRecv).c_str(),
                 m_metrix->lifetimeText(M::kConv).c_str(), m_metrix->lifetimeText(M::kCopy).c_str(),
                 m_metrix->lifetimeText(M::kTotal).c_str(), m_metrix->lifetimeText(M::kCreate).c_str(),
                 static_cast<void*>(this), static_cast<void*>(m_owner));
    }
    // Frees whatever invalidation left or never reached; the worker has ended by now, so no task
    // can build it anew.
    for (NLock lk(m_mutex); lk; lk.setUnlock()) closeFFMpeg();
    // Its callbacks hold a plain pointer to this object, so the metrics are released while the
    // members are still alive.
    m_metrix.reset();
    VRL_LOGI("this: %p, uid: %lld", static_cast<void*>(this), uid());
}

// Frees all codec objects and works from any half-built state, which the error paths of
// createEncodeCont_impl depend on. The caller holds m_mutex. m_src_size is kept, so the next
// candidate in trySpecified() scales from the same source.
void FFmpegVideoEncoderImpl::closeFFMpeg() {
    VRL_LOGI("this: %p, context: %p", static_cast<void*>(this), static_cast<void*>(m_codec_ctx));
    bool pending = false;
    {
        vrl::LockGuard lk(m_pending_mutex);
        pending = !m_pending_ctx.empty();
    }
    // Flushes only if the encoder may have been fed: frames are pending, some were counted, or
    // sending failed. A context that has just failed to open with none of these is freed directly.
    if (m_codec_ctx && (pending || m_frame_idx.load() > 0 || m_fail_cnt > 0)) flushInThread(0, 1, true);
    {
        vrl::LockGuard lk(m_pending_mutex);
        m_pending_ctx.clear();
    }
    avcodec_free_context(&m_codec_ctx);
    m_has_encoder.store(false);
    sws_freeContext(m_sws_ctx);
    // sws_freeContext gets the pointer by value and can't reset it, unlike the FFmpeg calls around
    // it that take its address.
    m_sws_ctx = nullptr;
    m_conv_buf.clear();
    // clear() alone would keep the memory of the conversion buffer allocated.
    m_conv_buf.shrink_to_fit();
    freeEncodeFrame();
    av_packet_free(&m_encode_pkt);
    closeDump();
}
