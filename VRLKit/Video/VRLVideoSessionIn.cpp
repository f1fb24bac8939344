/*
 * Takes one member's frames from arrival to display. processReceiveVideoData filters and queues
 * them, the render scheduler hands each due frame back through readyToRenderVideoFrame, and the
 * decoder answers through decodeOutput or decodeFailedNeedIFrame. Whichever way a released frame
 * ends, the scheduler is told with onFrameDecoded. The metric object also carries state: its
 * stopped flag and a startTime of 0 decide whether frames are decoded or must wait for a key
 * frame. Release, background and foreground switch that state together with the decoder's delegate
 * and the shared running count.
 */
#include "VRLKit/Video/VRLVideoSessionIn.h"

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// The bound is inclusive: a frame 59 ms after the release is still dropped, one at 60 ms passes.
constexpr int64_t kInvalidGuardMs = 59;
constexpr int64_t kReleaseAfterMs = 1000;
constexpr int kCostLow = 33;
constexpr int kCostHigh = 40;
constexpr int kHwFull = 2;
constexpr float kProcessCpuHigh = 60.0f;
constexpr float kTotalCpuHigh = 80.0f;
constexpr float kProcessCpuMid = 40.0f;
constexpr double kKiB = 1024.0;

const char* hwText(int h) {
    switch (h) {
        case 0: return "none";
        case 1: return "hw_memcpy";
        case 2: return "hw_full";
        default: return "WRONG";
    }
}

}  // namespace

std::atomic<int> VRLVideoSessionIn::runningDecoderCount_{0};

// Sessions must be made here and not with the constructor alone: the delegates need a shared
// owner, which does not exist yet during construction, and render, which the receive path uses
// without a check, is created here.
std::shared_ptr<VRLVideoSessionIn> VRLVideoSessionIn::initWithFrom(unsigned long long uid,
                                                                   std::shared_ptr<VRLVideoDecoder> decoder,
                                                                   std::shared_ptr<VRLVideoAudioPort> audioEngine,
                                                                   std::shared_ptr<VRLCallQuality> callQuality) {
    auto s = std::make_shared<VRLVideoSessionIn>(uid, std::move(decoder));
    std::weak_ptr<VRLVideoSessionIn> weak = s;
    // The session owns the metric, so a strong capture would form a cycle and keep both alive;
    // lock() simply fails once the session is going away.
    s->codecMetrix->onMeasured = [weak](MetrixSameTickBase*) {
        if (auto self = weak.lock()) self->onTick();
    };
    s->decoder->uid.store(uid);
    s->decoder->setDelegate(s);
    s->render = std::make_shared<VRLVideoRender>(s, static_cast<long long>(uid), std::move(audioEngine));
    // Copied here before the next line moves the pointer into the session; the other way round the
    // scheduler would get an empty one.
    s->render->callQuality = callQuality;
    s->callQuality = std::move(callQuality);
    return s;
}

// Without a decoder from the caller the session makes its own, so decoder can be used unchecked
// elsewhere.
VRLVideoSessionIn::VRLVideoSessionIn(unsigned long long uid_, std::shared_ptr<VRLVideoDecoder> dec)
    : uid(uid_),
      transformMeta(std::make_shared<OXVideoTransformMeta>()),
      decoder(dec ? std::move(dec) : VRLVideoDecoder::init()),
      codecMetrix(std::make_shared<OXCodecMetrix>()) {
}

VRLVideoSessionIn::~VRLVideoSessionIn() {
    codecMetrix->onMeasured = nullptr;
    codecMetrix->stop();
    reportHistory();
}

// The exchange lets just the first of several raises count. With 3 decoders running, the first
// call returns 4 and a second one returns 4 again without adding.
int VRLVideoSessionIn::raiseRunningCount() {
    if (counted_.exchange(true)) return runningDecoderCount_.load();
    return runningDecoderCount_.fetch_add(1) + 1;
}

// The counterpart of raiseRunningCount: a session that is not counted changes nothing, so release
// and background may both call it.
void VRLVideoSessionIn::lowerRunningCount() {
    if (!counted_.exchange(false)) return;
    // Never below 0, even when more sessions are released than were counted.
    if (runningDecoderCount_.fetch_sub(1) <= 0) runningDecoderCount_.fetch_add(1);
}

// ---- receive -----------------------------------------------------------------

void VRLVideoSessionIn::processReceiveVideoData(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context,
                                                unsigned short seq, unsigned long long fromUid) {
    if (fromUid != uid) {
        VRL_LOGI("incorrect from:%lld", static_cast<long long>(fromUid));
        return;
    }
    auto rf = std::make_shared<VRLRenderFrame>();
    rf->frame = frame;
    // An empty context is replaced at once because the key-frame test below and the decode step
    // read it.
    rf->context = context ? context : std::make_shared<VRLVideoFrameContext>();
    rf->seq = seq;
    // invalidTime is taken from the steady clock and lastReceive from the server clock; each must
    // be compared with its own clock. The guard keeps frames away from a decoder that has just
    // been released.
    if (vrl::KitClock::steadyMs() - invalidTime.load() <= kInvalidGuardMs) {
        VRL_LOGI("drop incoming frame when we invalid decoder for user %lld", static_cast<long long>(uid));
        return;
    }
    // Arriving frames bring the metric back after invalidDecoder stopped it; otherwise
    // readyToRenderVideoFrame would go on dropping them.
    codecMetrix->stopped.store(false);
    // With no measuring under way the decoder has no reference picture, so delta frames are
    // useless and are dropped until a key frame comes. That key frame also counts the decoder as
    // running.
    if (codecMetrix->startTime.load() == 0) {
        if (!rf->context->isIFrame()) {
            VRL_LOGW("first frame of %lld should be iframe. but not. seqid:%d, size:%d", static_cast<long long>(uid), seq,
                     static_cast<int>(frame.size()));
            return;
        }
        const int n = raiseRunningCount();
        VRL_LOGI("adding decoder cnt for user:%lld. %d. this:%p, decoder:%p", static_cast<long long>(uid), n,
                 static_cast<void*>(this), static_cast<void*>(decoder.get()));
    }
    codecMetrix->bitrate.addValue(static_cast<int>(frame.size()));
    render->putFrame(rf);
    // A value other than 0 marks the decoder as in use; invalidDecoder measures the silence from
    // it.
    lastReceive.store(vrl::KitClock::serverMs());
    if (callQuality) callQuality->videoCatonModel.start(vrl::KitClock::wallMs(), static_cast<int64_t>(uid));
}

// ---- decode ------------------------------------------------------------------

void VRLVideoSessionIn::readyToRenderVideoFrame(std::shared_ptr<VRLRenderFrame> frame) {
    // The frame may have been queued before a stop. No decoder answer will follow for it, so the
    // scheduler is told here that it is done.
    if (codecMetrix->stopped.load()) {
        VRL_LOGI("decoder metrix is stopped for uid %lld, drop frame.", static_cast<long long>(uid));
        render->onFrameDecoded();
        return;
    }
    codecMetrix->encodeIn.addValue(1);
    decoder->decode(frame->frame, frame->context);
}

bool VRLVideoSessionIn::isLastFrameDecoded() const { return decoder->isLastFrameDecoded(); }

void VRLVideoSessionIn::reportSkipFrameNumber(int n) {
    if (codecMetrix) codecMetrix->skip.addValue(n);
}

// Each output counts in out and then in either skip or render. The scheduler is told before the
// not-to-screen test, so frames that are not shown also let it move on.
void VRLVideoSessionIn::decodeOutput(std::shared_ptr<OXVideoImageBuffer> image,
                                     std::shared_ptr<VRLVideoFrameContext> context) {
    codecMetrix->out.addValue(1);
    if (auto r = render) r->onFrameDecoded();
    if (!context) context = std::make_shared<VRLVideoFrameContext>();
    // Such a frame was decoded because later frames may refer to it, not to be shown.
    if (context->flagNotRenderToScreen()) {
        codecMetrix->skip.addValue(1);
        return;
    }
    // transformMeta is a plain shared_ptr that another thread may replace, so a writer has to use
    // std::atomic_store to match this load.
    auto meta = std::atomic_load(&transformMeta);
    if (meta && meta->isActive()) context->transformMeta = meta;
    // The local copy keeps the receiver alive during the call.
    if (auto d = delegate) d->receiveVideoFrame(image, context, uid);
    codecMetrix->render.addValue(1);
    if (callQuality && image) {
        const OXVideoSize size = image->getImageSize();
        callQuality->setVideoResolution(static_cast<int64_t>(uid), size.width, size.height);
    }
}

void VRLVideoSessionIn::onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) {
    // The format is replaced here while onTick may be copying it.
    vrl::LockGuard lk(formatMutex_);
    videoFormat = std::move(format);
}

void VRLVideoSessionIn::decodeFailedNeedIFrame() {
    // The failed frame is closed first. If the queue already holds a key frame, decoding resumes
    // there and the member is not asked for another.
    render->onFrameDecoded();
    if (render->deleteToIFrame()) return;
    if (auto d = delegate) d->askForIFrame(static_cast<long long>(uid));
}

// ---- decoder release -----------------------------------------------------------

void VRLVideoSessionIn::invalidDecoder() {
    // Three outcomes: no frame since the last release just stops the metric, silence of more than
    // 1000 ms releases the decoder, and anything shorter is ignored. A last frame 1000 ms ago is
    // still ignored, 1001 ms ago it is not.
    const int64_t last = lastReceive.load();
    if (last != 0) {
        if (vrl::KitClock::serverMs() - last > kReleaseAfterMs) {
            // The metric stops first, so that frames the scheduler releases meanwhile are turned
            // away in readyToRenderVideoFrame instead of reaching a decoder being torn down.
            codecMetrix->stop();
            codecMetrix->reset();
            decoder->invalidate();
            decoder->stop();
            // Clearing this makes a repeated call take the short path at the end until a new frame
            // arrives.
            lastReceive.store(0);
            // A frame still inside the stopped decoder may get no answer, so the scheduler's state
            // is cleared and the frame reported as finished.
            render->forgetPreviousFrame();
            render->onFrameDecoded();
            lowerRunningCount();
            VRL_LOGI("decrease decoder cnt for user:%lld by invalid decoder %d. cpu:%f. this:%p, decoder:%p",
                     static_cast<long long>(uid), runningDecoderCount_.load(),
                     static_cast<double>(VRLDeviceInfo::sharedInst().cached_total_cpu_usage()), static_cast<void*>(this),
                     static_cast<void*>(decoder.get()));
            // Set before resume(), so the guard on incoming frames is already in force when the
            // decoder comes back.
            invalidTime.store(vrl::KitClock::steadyMs());
            decoder->resume();
        } else {
            VRL_LOGI("debug : received invalid decoder but ignored. lastReceive:%lld, user:%lld",
                     static_cast<long long>(last), static_cast<long long>(uid));
        }
        return;
    }
    if (!codecMetrix->stopped.load()) codecMetrix->stop();
}

// Lateness picks the base and the average cost scales it. Costs of 33 to 39 leave it unchanged;
// the two divisors make the factor 1 at both edges, so there is no jump. Lateness 120 gives 135:
// with cost 20 it becomes 135 * 20 / 33 = 81, with cost 66 it becomes 135 * 66 / 40 = 222. A
// negative cost also leaves the base.
int VRLVideoSessionIn::decodeLoadFor(int l, int a) {
    int base;
    if (l == 0) {
        base = 99;
    } else if (l < 51) {
        base = 100;
    } else if (l < 100) {
        base = 120;
    } else if (l < 150) {
        base = 135;
    } else if (l < 200) {
        base = 145;
    } else if (l < 400) {
        base = 180;
    } else if (l < 600) {
        base = 200;
    } else {
        base = 250;
    }
    if (a < 0 || (a >= kCostLow && a < kCostHigh)) return base;
    if (a < kCostLow) return static_cast<int>(static_cast<double>(base) * a / kCostLow);
    return static_cast<int>(static_cast<double>(base) * a / kCostHigh);
}

int VRLVideoSessionIn::getDecodeLoad() const {
    // -1 stands for no figure: the metric is stopped or the delegate was taken away in the
    // background.
    if (!codecMetrix || codecMetrix->stopped.load() || !decoder->getDelegate()) return -1;
    return decodeLoadFor(render->getLateness(), decoder->lastAvgFrameTimeCost());
}

// ---- background ----------------------------------------------------------------

void VRLVideoSessionIn::handleEnterBackground() {
    decoder->stop();
    // This test reads the delegate and the stopped flag, so it must come before both are cleared
    // below. A second call in the background finds them cleared and skips the accounting.
    if (decoder->getDelegate() && !codecMetrix->stopped.load()) {
        render->forgetPreviousFrame();
        render->onFrameDecoded();
        lowerRunningCount();
        VRL_LOGI("decrease decoder cnt for user:%lld. %d. this:%p, decoder:%p", static_cast<long long>(uid),
                 runningDecoderCount_.load(), static_cast<void*>(this), static_cast<void*>(decoder.get()));
    }
    codecMetrix->stop();
    codecMetrix->reset();
    decoder->resetDelegate();
    render->setDelegate(nullptr);
    // One is subtracted for the temporary pointer that shared_from_this() itself creates.
    VRL_LOGI("VideoSessionIn of %lld use cnt is: %d", static_cast<long long>(uid),
             static_cast<int>(shared_from_this().use_count() - 1));
}

void VRLVideoSessionIn::handleEnterForeground() {
    // A missing delegate marks a return from the background; a call without one before it does not
    // raise the count.
    if (!decoder->getDelegate()) {
        const int n = raiseRunningCount();
        VRL_LOGI("adding decoder cnt for user:%lld. %d. this:%p, decoder:%p", static_cast<long long>(uid), n,
                 static_cast<void*>(this), static_cast<void*>(decoder.get()));
    }
    decoder->setDelegate(shared_from_this());
    codecMetrix->stopped.store(false);
    decoder->resume();
    // The scheduler is connected last, when the decoder and metric can already take the frames it
    // releases.
    render->setDelegate(shared_from_this());
}

// ---- tick and end --------------------------------------------------------------

int VRLVideoSessionIn::logSamplingRatio(int n) {
    // Integer division gives 1 for n = 2, 2 for 3, 5 for 10, 4 for 11, 7 for 20 and 4 for 21. The
    // result is at least 1, so it can serve as a divisor.
    if (n < 2) return 1;
    if (n <= 10) return (n + 1) / 2;
    if (n <= 20) return (n + 2) / 3;
    return n / 5;
}

void VRLVideoSessionIn::onTick() {
    if (codecMetrix->startTime.load() == 0) return;
    const int n = runningDecoderCount_.load();
    const int h = decoder->isHardwareAccelerated();
    const float cpu = VRLDeviceInfo::sharedInst().cached_cpu_usage();
    const float total = VRLDeviceInfo::sharedInst().cached_total_cpu_usage();
    // Shown in the log line only. A process load of 50 with a total of 85 gives 1, with a total of
    // 70 it gives 0, and full hardware decoding gives 0 at any load.
    const int inskip =
        (h != kHwFull && (cpu > kProcessCpuHigh || (total > kTotalCpuHigh && cpu > kProcessCpuMid))) ? 1 : 0;
    const int r = logSamplingRatio(n);
    std::shared_ptr<VRLVideoFormat> format;
    {
        // Just the pointer is copied under the lock; logging happens after it is released.
        vrl::LockGuard lk(formatMutex_);
        format = videoFormat;
    }
    const OXCodecMetrix& mx = *codecMetrix;
    const int w = format ? format->size.width : -1;
    const int ht = format ? format->size.height : -1;
    const int codec = format ? static_cast<int>(format->codec) : -1;
    const std::string cost = decoder->detailTimeCost();
    if (r <= 1) {
        VRL_LOGI("video from %lld decode in: %d, out: %d, skip:%d, render:%d, bitrate:%d. size:%d*%d in %d. hw:%s. "
                 "inskip:%d. %s\n",
                 static_cast<long long>(uid), mx.encodeIn.lastValue(), mx.out.lastValue(), mx.skip.lastValue(),
                 mx.render.lastValue(), mx.bitrate.lastValue(), w, ht, codec, hwText(h), inskip, cost.c_str());
    } else if (vrl::Random::u32() % static_cast<uint32_t>(r) == 0) {
        // Each session draws for itself, so with 10 running (r = 5) about two of them log per
        // tick.
        VRL_LOGI("(%d/1) video from %lld decode in: %d, out: %d, skip:%d, render:%d, bitrate:%d. size:%d*%d in %d. "
                 "hw:%s. inskip:%d. %s\n",
                 r, static_cast<long long>(uid), mx.encodeIn.lastValue(), mx.out.lastValue(), mx.skip.lastValue(),
                 mx.render.lastValue(), mx.bitrate.lastValue(), w, ht, codec, hwText(h), inskip, cost.c_str());
    }
    // Reported on each measured tick, including those whose log line was left out.
    if (callQuality) callQuality->setSkipFrameData(mx.skip.lastValue(), mx.out.lastValue(), static_cast<int64_t>(uid));
}

void VRLVideoSessionIn::reportHistory() {
    const OXCodecMetrix& mx = *codecMetrix;
    VRL_LOGI("video from %lld decode history (min,max,avg,median): in : %d,%d,%.1f,%.1f; out : %d,%d,%.1f,%.1f; "
             "render: %d,%d,%.1f,%.1f; skip: %d,%d,%.1f,%.1f; bitrate: %d,%d,%.1f,%.1f;",
             static_cast<long long>(uid), mx.encodeIn.min(), mx.encodeIn.max(), mx.encodeIn.avg(), mx.encodeIn.median(),
             mx.out.min(), mx.out.max(), mx.out.avg(), mx.out.median(), mx.render.min(), mx.render.max(),
             mx.render.avg(), mx.render.median(), mx.skip.min(), mx.skip.max(), mx.skip.avg(), mx.skip.median(),
             mx.bitrate.min(), mx.bitrate.max(), mx.bitrate.avg(), mx.bitrate.median());
    // Without an output and a bitrate sample the quality report would hold figures with nothing
    // behind them.
    if (!callQuality || mx.out.count() < 1 || mx.bitrate.count() < 1) return;
    VRLPublicIndicator rate;
    rate.median = mx.out.median();
    rate.average = mx.out.avg();
    rate.minimum = mx.out.min();
    rate.maximum = mx.out.max();
    VRLPublicIndicator bits;
    bits.median = mx.bitrate.median() / kKiB;
    bits.average = mx.bitrate.avg() / kKiB;
    bits.minimum = mx.bitrate.min() / kKiB;
    bits.maximum = mx.bitrate.max() / kKiB;
    callQuality->setVideoOutput(static_cast<int64_t>(uid), rate, bits);
    callQuality->setDecodeCostDuration(decoder->getCodecCostTimeMetrix(), static_cast<int64_t>(uid));
}
