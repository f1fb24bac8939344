/*
 * Runs one stream's decoding as tasks on a strand of a thread pool, and answers process-wide
 * questions about decoder support. A frame passes from decode() through runTask(), which keeps a
 * count of unfinished tasks and the future of the latest one; invalidDecodeConfig() posts its
 * release of the codec context the same way. destroy() relies on that bookkeeping: it refuses new
 * tasks, waits for the posted ones and only then deletes the object. The forced output formats,
 * the surface-output flag and the cached support answers are shared by all decoders of the
 * process, so they live behind mutexes or in an atomic.
 */
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"

#include <chrono>
#include <climits>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "OXKit/ffmpeg_native/HardwareDeviceProbe.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr int kBitrateDefault = 1000000;
// Compared with >=, so the warning starts at 4 unfinished tasks, which is the "> 3" of its log
// text.
constexpr int kBacklogWarn = 4;
constexpr int kBacklogInvalidate = 31;
// A frame that finds more newer frames admitted once it is decoded is logged.
constexpr int kLaggingFramesLogged = 4;
// Five waits of one second make 5 s before destroy() logs a hang. This doesn't limit the wait as a
// whole: the polling that follows goes on until the task count is 0.
constexpr int kDestroyWaits = 5;
constexpr auto kDestroyWait = std::chrono::seconds(1);
constexpr auto kDestroyPoll = std::chrono::milliseconds(50);
// The log text spells this rate out as "(1/100)", so the two have to change together.
constexpr uint32_t kHwLogOneIn = 100;

vrl::Mutex g_settingsMutex;
std::vector<int> g_forceOutputFmt VRL_GUARDED_BY(g_settingsMutex);
std::atomic<bool> g_hardwareSurfaceOutput{false};

struct DecoderSupport {
    bool has264 = false;
    bool has264Hardware = false;
    bool has265Hardware = false;
};

// Tries a real open with no options, as a registered decoder may still fail to open on this
// machine. The context is freed on success and failure alike, so the caller gets only the answer.
bool testOpenDecoder(const AVCodec* codec) {
    if (!codec) return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) {
        VRL_LOGE("Could not allocate video codec context\n");
        return false;
    }
    const bool ok = avcodec_open2(c, codec, nullptr) >= 0;
    VRL_LOGI(ok ? "try create open decoder %s success.\n" : "try create open decoder %s failed.\n", codec->name);
    avcodec_free_context(&c);
    return ok;
}

// The first name this FFmpeg build knows wins, so the order of the names is the preference. When
// none is known, FFmpeg's default decoder for the codec id is taken, which may be null too.
const AVCodec* firstDecoderByName(const char* const* names, size_t n, AVCodecID fallback) {
    for (size_t i = 0; i < n; ++i) {
        if (const AVCodec* c = avcodec_find_decoder_by_name(names[i])) {
            VRL_LOGI("find by name :%s\n", names[i]);
            return c;
        }
    }
    return avcodec_find_decoder(fallback);
}

// Needs a decoder that isn't null, as its name is read at once. Only the first hardware
// configuration is logged, while decoderOnDevice() goes through them all.
void logDecoder(const AVCodec* c, const char* which) {
    VRL_LOGI("find %s decoder %s: %s. wrapper name:%s\n", which, c->name, c->long_name,
             c->wrapper_name ? c->wrapper_name : "");
    if (const AVCodecHWConfig* cfg = avcodec_get_hw_config(c, 0))
        VRL_LOGI("fmt is:%d, type is:%d\n", cfg->pix_fmt, static_cast<int>(cfg->device_type));
    else
        VRL_LOGI("no hardware config find\n");
    VRL_LOGI(" hardware based:%d, HYBRID based:%d, cap:%d\n", (c->capabilities & AV_CODEC_CAP_HARDWARE) ? 1 : 0,
             (c->capabilities & AV_CODEC_CAP_HYBRID) ? 1 : 0, c->capabilities);
    if (!c->pix_fmts) VRL_LOGI("this codec pix fmt is empty\n");
    // The list ends with AV_PIX_FMT_NONE and carries no length; a null list skips the loop.
    for (const AVPixelFormat* p = c->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) VRL_LOGI("supported fmt:%d\n", *p);
}

}  // namespace

void setForceOutputPixelFormat(const int* formats, int count) {
    vrl::LockGuard lk(g_settingsMutex);
    // Cleared before the arguments are checked, so a null list or a count of 0 or less leaves no
    // forced format.
    g_forceOutputFmt.clear();
    if (!formats || count <= 0) return;
    const int n = std::min(count, FFmpegVideoDecoderImpl::kMaxForcedFormats);
    // A -1 (AV_PIX_FMT_NONE) ends the list early: {0, 23, -1, 5} with a count of 4 keeps 0 and 23.
    // With no -1, a count of 30 keeps the first 24.
    for (int i = 0; i < n && formats[i] != -1; ++i) g_forceOutputFmt.push_back(formats[i]);
}

std::vector<int> vrl::decoder::forcedOutputFormats() {
    vrl::LockGuard lk(g_settingsMutex);
    // Returned as a copy made under the lock, so the caller can walk it while another thread sets
    // a new list.
    return g_forceOutputFmt;
}

bool vrl::decoder::hardwareSurfaceOutputAllowed() { return g_hardwareSurfaceOutput.load(); }

void setSupportHardwareSurfaceOutput(bool allowed) { g_hardwareSurfaceOutput.store(allowed); }

namespace {

// The capability answers built from what the hardware device probe knew:
// kept only once it knew every device type they asked about.
vrl::Mutex g_supportMutex;
bool g_supportKnown VRL_GUARDED_BY(g_supportMutex) = false;
DecoderSupport g_support VRL_GUARDED_BY(g_supportMutex);

// The third value keeps "no answer so far" apart from "no": queryCodecSupport() keeps a real no
// for good, but must ask again after kNotKnownYet.
enum class OnDevice { kYes, kNo, kNotKnownYet };

// Looks for a yes in two steps: first a listed device type that the probe says opens, then the
// decoder's own hardware or hybrid capability bit. Only when both fail does it matter whether some
// device type was still unknown.
OnDevice decoderOnDevice(const AVCodec* codec) {
    if (!codec) return OnDevice::kNo;
    // A listed hardware configuration is only a possibility: the decoder is
    // hardware only when a device of that type can be opened here.
    // Only the log line's "same type as before" guess needs the lock.
    static vrl::Mutex mutex;
    // No device type is -1, so the first hit is logged in full.
    static int lastType VRL_GUARDED_BY(mutex) = -1;
    bool notKnownYet = false;
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* cfg = avcodec_get_hw_config(codec, i);
        // FFmpeg returns null past the last configuration, the only way this loop ends without a
        // hit.
        if (!cfg) break;
        const int t = static_cast<int>(cfg->device_type);
        const HardwareDeviceProbe::Answer answer = HardwareDeviceProbe::shared().answer(t);
        // Stays true once set. If the first type is not known yet and the second doesn't open, the
        // result is kNotKnownYet, unless a capability bit below says yes.
        notKnownYet = notKnownYet || answer == HardwareDeviceProbe::Answer::kNotKnownYet;
        if (answer != HardwareDeviceProbe::Answer::kOpens) continue;
        vrl::LockGuard lk(mutex);
        // A change of type is logged each time, a repeat of the last one about once in a hundred.
        // Decoders that hit different types in turn therefore log every time.
        if (t != lastType)
            VRL_LOGI("video decoder %s can be a hardware decoder, type:%d\n", codec->name, t);
        else if (vrl::Random::chance(1, kHwLogOneIn))
            VRL_LOGI("(1/100) video decoder %s can be a hardware decoder, type:%d\n", codec->name, t);
        lastType = t;
        return OnDevice::kYes;
    }
    const char* wrapper = codec->wrapper_name ? codec->wrapper_name : "";
    if (codec->capabilities & AV_CODEC_CAP_HARDWARE) {
        VRL_LOGI("video decoder %s can be a hardware decoder by capabilities. wrapper name:%s\n", codec->name, wrapper);
        return OnDevice::kYes;
    }
    if (codec->capabilities & AV_CODEC_CAP_HYBRID) {
        VRL_LOGI("video decoder %s can be a hardware decoder by capabilities hybird bit. wrapper name:%s\n",
                 codec->name, wrapper);
        return OnDevice::kYes;
    }
    return notKnownYet ? OnDevice::kNotKnownYet : OnDevice::kNo;
}

// The HEVC decoder listDecoders finds, logged with the H.264 one; null when
// either is missing.
const AVCodec* listedHevcDecoder() {
    static const char* const h264Names[] = {"h264_videotoolbox", "h264_d3d11va", "h264_d3d11va2",
                                            "h264_dxva2",        "h264_nvenc",   "h264_amf"};
    static const char* const hevcNames[] = {"hevc_amf", "hevc_videotoolbox", "hevc_dxva2", "hevc_d3d11va",
                                            "hevc_d3d11va2"};
    const AVCodec* h264 = firstDecoderByName(h264Names, sizeof(h264Names) / sizeof(h264Names[0]), AV_CODEC_ID_H264);
    if (!h264) {
        VRL_LOGW("cannot find h264 decoder\n");
        return nullptr;
    }
    logDecoder(h264, "264");
    const AVCodec* hevc = firstDecoderByName(hevcNames, sizeof(hevcNames) / sizeof(hevcNames[0]), AV_CODEC_ID_HEVC);
    if (!hevc) {
        VRL_LOGW("cannot find h265 decoder\n");
        return nullptr;
    }
    logDecoder(hevc, "265");
    return hevc;
}

}  // namespace

void vrl::decoder::setHardwareDeviceProbeForTesting(DeviceProbe probe) {
    HardwareDeviceProbe::shared().setProbeForTesting(std::move(probe));
    // The probe is replaced first and the flag cleared after. A query that still used the old
    // probe holds this mutex until it has stored its answers, so clearing the flag afterwards
    // discards them too.
    vrl::LockGuard lk(g_supportMutex);
    g_supportKnown = false;
}

// A device type the probe has not settled yet counts as no, so a later call may answer true for
// the same decoder.
bool isHardwareDecoder(const AVCodec* codec) { return decoderOnDevice(codec) == OnDevice::kYes; }

bool listDecoders() { return decoderOnDevice(listedHevcDecoder()) == OnDevice::kYes; }

void* FFmpegVideoDecoderImplFactory(VRLVideoDecoder* owner) {
    return new FFmpegVideoDecoderImpl(owner, def_decode_pool_shared());
}

void* FFmpegVideoDecoderImplFactoryWithSpecifiedPool(VRLVideoDecoder* owner,
                                                     std::shared_ptr<decode_thread_pool> pool) {
    return new FFmpegVideoDecoderImpl(owner, pool ? std::move(pool) : def_decode_pool_shared());
}

// Members are initialized in the order the class declares them, and two of them depend on it:
// m_strand is built from m_pool, and m_allocator from m_pictures. The pool must not be null; the
// factories put the shared one in its place.
FFmpegVideoDecoderImpl::FFmpegVideoDecoderImpl(VRLVideoDecoder* owner, std::shared_ptr<decode_thread_pool> pool)
    : m_owner(owner),
      m_pool(std::move(pool)),
      m_strand(boost::asio::make_strand(m_pool->io())),
      m_video_codecID(AV_CODEC_ID_H264),
      m_bitrate(kBitrateDefault),
      m_pictures(std::make_shared<vrl::decoder::DecoderPictureAccount>(
          vrl::decoder::HeldPictureLedger::process(), static_cast<uint64_t>(vrl::decoder::kMaxCountedPictureBytes))),
      m_allocator(m_pictures),
      m_out_ring(kRingSize) {
    boost::asio::io_context* io = &m_pool->io();
    m_metrix = std::make_shared<OXCodecCostTimeMetrix>(
        [io]() { return std::make_shared<vrl::SteadyTimer>(*io); }, m_strand);
    // A tick may still run on the strand while the decoder is destroyed, so
    // it touches only the metric and the shared cost cell.
    std::shared_ptr<std::atomic<int>> avgCost = m_avg_cost;
    m_metrix->onMeasured = [avgCost](MetrixSameTickBase* base) {
        OXCodecCostTimeMetrix& m = *static_cast<OXCodecCostTimeMetrix*>(base);
        // Formats one stage of the tick as "max, median", for example "12, 7.5". A stage without
        // samples gives "0, 0.0", as its history has nothing to take a maximum or median from.
        auto pair = [&](OXCodecCostTimeMetrix::Stage s) {
            const OXMetrixItemHistoryAccumulator h = m.stage(s).tickHistory();
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%d, %.1f", h.count() ? h.max_int() : 0, h.count() ? h.median() : 0.0);
            return std::string(buf);
        };
        std::string text = "costtime (max,median) : send : " + pair(OXCodecCostTimeMetrix::kSend) +
                           "; recv: " + pair(OXCodecCostTimeMetrix::kRecv) + "; ";
        // Copy, conversion and creation don't occur for every tick, so they are listed only when
        // they have a value; the other stages are always in the text.
        if (m.stage(OXCodecCostTimeMetrix::kCopy).hasValue()) text += "copy: " + pair(OXCodecCostTimeMetrix::kCopy) + "; ";
        if (m.stage(OXCodecCostTimeMetrix::kConv).hasValue()) text += "conv: " + pair(OXCodecCostTimeMetrix::kConv) + "; ";
        const OXMetrixItemHistoryAccumulator total = m.stage(OXCodecCostTimeMetrix::kTotal).tickHistory();
        char buf[64];
        std::snprintf(buf, sizeof(buf), ", %.1f", total.count() ? total.avg() : 0.0);
        text += "callback:" + pair(OXCodecCostTimeMetrix::kCallback) + "; total: " + pair(OXCodecCostTimeMetrix::kTotal) +
                buf + "; ";
        if (m.stage(OXCodecCostTimeMetrix::kCreate).hasValue())
            text += "create: " + pair(OXCodecCostTimeMetrix::kCreate) + "; ";
        m.setDetail(std::move(text));
        const double avg = total.count() ? total.avg() : -1.0;
        // Converting a double outside int's range is undefined, so such an average becomes -1, as
        // does NaN, which fails both comparisons. An average of 12.7 is stored as 12.
        avgCost->store(avg >= INT_MIN && avg <= INT_MAX ? static_cast<int>(avg) : -1);
    };
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

// Posts a task to the strand, or drops it silently once destroy() has begun. The packaged_task
// supplies the future destroy() waits on, and an exception thrown by the task ends up in that
// future instead of leaving the pool's callback.
void FFmpegVideoDecoderImpl::runTask(Task task) {
    if (m_destroying.load()) return;
    auto packaged = std::make_shared<std::packaged_task<int()>>(std::move(task));
    {
        vrl::LockGuard lk(m_task_mutex);
        // Only the newest future is kept: the strand runs tasks one after another in the order
        // posted, so the last one being ready stands for those before it.
        m_last_task = packaged->get_future().share();
    }
    // Counted before posting. Otherwise a fast task could count down first, and
    // isLastFrameDecoded() could report 0 with a task already queued.
    m_unfinished.fetch_add(1);
    // The count goes down last: once it is 0, destroy() may delete this.
    m_pool->startAndPost(
        m_strand, [packaged] { (*packaged)(); }, [this] { m_unfinished.fetch_sub(1); });
}

// Runs on the caller's thread and only queues the frame. Frames are dropped while paused or
// without a delegate; the task keeps its own handles to the buffer and context.
void FFmpegVideoDecoderImpl::decode(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context) {
    if (m_paused.load()) return;
    if (!delegate()) {
        VRL_LOGI("no video decoder delegate set. skip decode\n");
        return;
    }
    const int unfinished = m_unfinished.load();
    if (unfinished >= kBacklogWarn) {
        VRL_LOGW("Unfinished video decoding task > 3: %d. You should handle this outside decoder \n", unfinished);
        // With 31 or more tasks unfinished, an I-frame gets a new start: the release is posted
        // before the frame's own task, so the strand drops the old context first. The backlog
        // itself isn't removed; those tasks still run. Other frames only cause the warning, as
        // they need the references the context holds.
        if (unfinished >= kBacklogInvalidate && context && context->isIFrame()) invalidDecodeConfig();
    }
    const int32_t id = m_task_id.fetch_add(1) + 1;
    runTask([this, frame, context, id] {
        decodeTask(frame, context);
        const int32_t latest = m_task_id.load();
        // Task 10 logs when the latest id is 15 (5 newer frames), but not when it is 14.
        if (latest - id > kLaggingFramesLogged)
            VRL_LOGI("last decode task unfinished: my taskid:%d, last:%d", id, latest);
        return 0;
    });
}

void FFmpegVideoDecoderImpl::invalidDecodeConfig() {
    // A stream waiting for room has no context, but its place in line
    // ends with it.
    if (!m_has_context.load() && !m_waits_for_room.load()) return;
    // Posted, as the codec state belongs to the strand. Frames queued earlier are still decoded
    // with the old context.
    runTask([this] {
        invalidDecodeInThread(false);
        stopWaitingForRoom();
        return 0;
    });
}

// Stops only the intake in decode(); frames already queued are still decoded. The cost getters
// answer as if there were no measurements while the metric is stopped.
void FFmpegVideoDecoderImpl::pause(bool paused) {
    m_paused.store(paused);
    if (paused)
        m_metrix->stop();
    else
        m_metrix->clearStopped();
}

std::string FFmpegVideoDecoderImpl::detailTimeCost() const {
    return m_metrix && !m_metrix->isStopped() ? m_metrix->detail() : std::string();
}

// Returns -1 when there is no average: the metric is stopped, no tick has been measured, or the
// last one had no usable total.
int FFmpegVideoDecoderImpl::lastAvgFrameTimeCost() const {
    return m_metrix && !m_metrix->isStopped() ? m_avg_cost->load() : -1;
}

VRLPublicIndicator FFmpegVideoDecoderImpl::getCodecCostTimeMetrix() {
    return m_metrix ? m_metrix->totalIndicator() : VRLPublicIndicator{};
}

VideoCodecSupport FFmpegVideoDecoderImpl::queryCodecSupport(VideoCodecCategory c) const {
    DecoderSupport support;
    {
        // Held through the probing, so simultaneous first queries build the answers once and
        // setHardwareDeviceProbeForTesting() can't clear the flag halfway.
        vrl::LockGuard lk(g_supportMutex);
        if (!g_supportKnown) {
            const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
            const OnDevice h264OnDevice = decoderOnDevice(h264);
            const OnDevice hevcOnDevice = decoderOnDevice(listedHevcDecoder());
            g_support.has264 = h264 != nullptr;
            g_support.has264Hardware = h264OnDevice == OnDevice::kYes;
            g_support.has265Hardware = hevcOnDevice == OnDevice::kYes;
            // Answered as software until the probe knows; asked again then.
            g_supportKnown = h264OnDevice != OnDevice::kNotKnownYet && hevcOnDevice != OnDevice::kNotKnownYet;
        }
        // Copied out so that the trial opens below run without the lock.
        support = g_support;
    }
    // Decoding is in hardware only when the decoder really decodes on the
    // device; a device that merely opens is not used on this build.
    const bool onDevice = ffmpeg_hw_surface_decoder::decodesOnHardwareDevice();
    // Asked afresh on each call, unlike H.264 and HEVC: the decoder is really opened every time,
    // so these queries cost more.
    auto other = [onDevice](AVCodecID id) {
        const AVCodec* codec = avcodec_find_decoder(id);
        if (!codec || !testOpenDecoder(codec)) return VIDEO_CODEC_SUPPORT_NONE;
        return onDevice && isHardwareDecoder(codec) ? VIDEO_CODEC_SUPPORT_BOTH : VIDEO_CODEC_SUPPORT_SOFTWARE;
    };
    switch (c) {
        // Automatic choice is answered as H.264. If a device opens but decodesOnHardwareDevice()
        // is false, the answer is software only.
        case VIDEO_CODEC_AUTO:
        case VIDEO_CODEC_H264:
            if (!support.has264) return VIDEO_CODEC_SUPPORT_NONE;
            return onDevice && support.has264Hardware ? VIDEO_CODEC_SUPPORT_BOTH : VIDEO_CODEC_SUPPORT_SOFTWARE;
        case VIDEO_CODEC_H265:
            if (onDevice && support.has265Hardware) return VIDEO_CODEC_SUPPORT_BOTH;
            return support.has264 ? VIDEO_CODEC_SUPPORT_NONE : VIDEO_CODEC_SUPPORT_SOFTWARE;
        case VIDEO_CODEC_VP8: return other(AV_CODEC_ID_VP8);
        case VIDEO_CODEC_VP9: return other(AV_CODEC_ID_VP9);
        case VIDEO_CODEC_AV1: return other(AV_CODEC_ID_AV1);
        default: return VIDEO_CODEC_SUPPORT_NONE;
    }
}

int32_t FFmpegVideoDecoderImpl::isHardwareAccelerated() const { return m_hw_accelerated.load(); }

// Can be const because it changes no member: it sets the process-wide surface flag, so calling it
// on one decoder applies to all. Any mode other than auto and software is refused and leaves the
// flag as it was.
bool FFmpegVideoDecoderImpl::setVideoCodecMode(VideoCodecMode mode) const {
    if (mode == VIDEO_CODEC_MODE_AUTO) {
        setSupportHardwareSurfaceOutput(true);
        return true;
    }
    if (mode == VIDEO_CODEC_MODE_SOFTWARE) {
        setSupportHardwareSurfaceOutput(false);
        return true;
    }
    VRL_LOGE("set video decoder mode failed, codec_mode:%d", static_cast<int>(mode));
    return false;
}

// Ends the object, so the caller must not use the pointer afterwards. On another thread it blocks
// until all tasks are done; on the decoder's own strand it returns at once and the deletion
// follows later.
void FFmpegVideoDecoderImpl::destroy() {
    // Set before anything is waited for, so runTask() calls that start later post nothing and the
    // wait can come to an end.
    m_destroying.store(true);
    m_metrix->stop();
    m_avg_cost->store(-1);
    if (m_strand.running_in_this_thread()) {
        destroyAfterOwnTasks();
        return;
    }
    std::shared_future<int> last;
    {
        // The future is copied so that the lock isn't held during the wait, which can take
        // seconds.
        vrl::LockGuard lk(m_task_mutex);
        last = m_last_task;
    }
    // A decoder that never ran a task has an empty future, and waiting on one is undefined.
    bool finished = !last.valid();
    for (int i = 0; i < kDestroyWaits && !finished; ++i) finished = last.wait_for(kDestroyWait) == std::future_status::ready;
    if (finished) {
        VRL_LOGI("normal destroy - %p", static_cast<void*>(this));
    } else {
        VRL_LOGE("HANG... too long to wait Video decoder last task to finish. MAY CAUSE CRASH if task run later.\n");
        VRL_LOGI("thread destroy - %p", static_cast<void*>(this));
    }
    // The wrappers of finished tasks still count down after their futures
    // are ready; nothing may touch the object once it is deleted.
    while (m_unfinished.load() > 0) std::this_thread::sleep_for(finished ? std::chrono::milliseconds(1) : kDestroyPoll);
    delete this;
}

void FFmpegVideoDecoderImpl::destroyAfterOwnTasks() {
    // Destroyed from inside one of its own tasks: the delegate that task held
    // was the last reference to the decoder's owner. Waiting here would wait
    // for this very task, so the strand ends the object after it and after
    // the tasks queued before (no new one is queued once destroying); the
    // owner is gone meanwhile. The pool counts the ending as a task, so its
    // threads stay for it; the deletion runs once the count is over, as it
    // may let the pool's last holder go.
    m_final_uid.store(uid());
    // Set after the uid has been saved: uid() reads the saved value as soon as it sees this flag,
    // and the saving itself still needs the owner.
    m_owner_gone.store(true);
    VRL_LOGI("destroy on its own strand - %p", static_cast<void*>(this));
    m_pool->startAndPost(
        m_strand, [] {}, [this] { delete this; });
}

// Reached only through destroy(), when no task is left to touch the codec state, so the release
// can be called directly instead of being posted. uid() in the log still reads the owner unless
// the decoder was destroyed on its own strand, so the owner has to outlive a normal destroy().
FFmpegVideoDecoderImpl::~FFmpegVideoDecoderImpl() {
    invalidDecodeInThread(false);
    // Buffers an application still holds keep the account, not its place in
    // line.
    m_pictures->stopWaiting();
    // Both FFmpeg calls accept null, so a decoder that never got a picture needs no check here;
    // fclose() below does need one.
    sws_freeContext(m_sws_ctx);
    av_frame_free(&m_decoded_frame);
    m_retired_hw_decoder.reset();
    // The lifetime summary is written only if at least one frame's total was measured, so an
    // unused decoder logs no empty statistics.
    if (m_metrix && m_metrix->stage(OXCodecCostTimeMetrix::kTotal).lifetimeHistory().count() > 0) {
        using M = OXCodecCostTimeMetrix;
        VRL_LOGI("decoder of user %lld costtime history (min,max,avg,median): send: %s; recv: %s; conv: %s; copy: %s; "
                 "callback: %s; total: %s; create: %s;",
                 uid(), m_metrix->lifetimeText(M::kSend).c_str(), m_metrix->lifetimeText(M::kRecv).c_str(),
                 m_metrix->lifetimeText(M::kConv).c_str(), m_metrix->lifetimeText(M::kCopy).c_str(),
                 m_metrix->lifetimeText(M::kCallback).c_str(), m_metrix->lifetimeText(M::kTotal).c_str(),
                 m_metrix->lifetimeText(M::kCreate).c_str());
        m_metrix->reset();
    }
    if (m_dump) std::fclose(m_dump);
    VRL_LOGI("this: %p", static_cast<void*>(this));
}
