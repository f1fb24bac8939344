// The outgoing stream's size and codec switches: the decision, the
// replacement encoder, the thread that waits for it and the go-between that
// cuts the previous encoder off at the replacement's first frame.

#include <vector>

#include "VRLKit/Video/KitClockSleep.h"
#include "VRLKit/Video/VRLVideoSessionOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUnits.h"

namespace {

// Sleep between two readiness checks. With kPollGiveUp at 1501 polls, a replacement that never
// gets ready is dropped after about 1501 * 20 = 30020 ms.
constexpr int64_t kPollMs = 20;
constexpr int kPollGiveUp = 1501;
// The warning needs a loop index of at least 50 whose successor divides by 10, so the first comes
// at index 59, after 60 sleeps (1200 ms), and then one every 10 polls (200 ms).
constexpr int kPollWarnAfter = 50;
constexpr int kPollWarnEvery = 10;
constexpr int kFlushIntervalMs = 30;
// Pixel counts, compared with width * height: 640 * 360 = 230400 here and 1280 * 720 = 921600
// below.
constexpr int kArea360p = 230400;
constexpr int kArea720p = 921600;
constexpr int64_t kShrinkLimitLargeMs = 2000;
constexpr int64_t kShrinkLimitSmallMs = 5000;
// Compared with <=, as is kGrowWaitMs, so a switch passes from 3100 ms (and 2000 ms) on; the two
// shrink limits above are compared with < and pass at exactly their value.
constexpr int64_t kShrinkTryMs = 3099;
constexpr int64_t kGrowWaitMs = 1999;
constexpr uint32_t kAlreadySwitchingLogOneIn = 30;

// Process-wide, not per stream. It is raised before a switch thread is made and lowered once that
// thread has let go of its encoder and stream.
std::atomic<int> gRunningSwitchThreads{0};

// NONE means "keep the codec" and AUTO leaves it open, so neither can be a switch target that is
// checked against the encoder afterwards.
bool isSpecificCodec(VideoCodecCategory c) { return c != VIDEO_CODEC_NONE && c != VIDEO_CODEC_AUTO; }

}  // namespace

int VRLVideoSessionOut::runningSwitchThreadsForTesting() { return gRunningSwitchThreads.load(); }

bool VRLVideoSessionOut::isSwitchingOutputSizeTo(const OXVideoSize& size) const {
    vrl::RecursiveLockGuard lk(mutex);
    // switchingSize keeps its value after a handover, so the size alone does not prove that a
    // switch is under way; the encoder must be there too.
    return switchingEncoder && switchingSize == size;
}

// Decides whether a size change may start now: reversals of direction are held back by time limits
// so the size does not swing to and fro. False means not now, and the caller may ask again with a
// later image.
bool VRLVideoSessionOut::startSwitchOutputSizeTo(const OXVideoSize& last, const OXVideoSize& to,
                                                 OXPixelFormat format) {
    auto enc = currentEncoder();
    // Without an earlier size there is nothing to hand over from, so the current encoder takes the
    // size directly and no replacement is built.
    if (last.isEmpty()) return enc->setOutputSize(to);
    auto d = enc->getDelegate();
    // A go-between still set as delegate means the last replacement is current but has not
    // delivered its first frame. Starting another switch then would leave two cuts pending at
    // once. An empty delegate passes this check.
    if (d && d.get() != static_cast<VRLVideoEncoderDelegate*>(this)) {
        if (dynamic_cast<TmpVideoEncoderDelegate*>(d.get())) {
            VRL_LOGI("Cannot switch output size when new created videoEncoder hasn't encoded first frame. %p, %lld, "
                     "%s. last size:%d*%d",
                     static_cast<void*>(enc.get()), static_cast<long long>(enc->uid.load()), streamName(), last.width,
                     last.height);
        } else {
            VRL_LOGE("Should not happen: videoEncoder delegate isn't videoSessionOut or tmp delegate. encoder:%p, "
                     "delegate:%p, %lld, %s",
                     static_cast<void*>(enc.get()), static_cast<void*>(d.get()),
                     static_cast<long long>(enc->uid.load()), streamName());
        }
        return false;
    }
    const int64_t now = vrl::KitClock::wallMs();
    const long long uid = static_cast<long long>(enc->uid.load());
    {
        vrl::RecursiveLockGuard lk(mutex);
        // Shrinking waits on the last growth. 1280*720 to 640*360 needs 2000 ms since then, as
        // 230400 is not below kArea360p; going to 480*270 (129600) needs 5000 ms and the sustained
        // try below as well.
        if (last.area() > to.area()) {
            int64_t limit = kShrinkLimitLargeMs;
            if (to.area() < kArea360p) {
                // Set only while zero, so repeated calls measure from the first attempt. The first
                // call always gives a difference of 0 and is refused.
                if (scaleInTryStart == 0) scaleInTryStart = now;
                if (now - scaleInTryStart <= kShrinkTryMs) {
                    if (vrl::Random::chance(1, 10))
                        VRL_LOGI("(1/10) Need a continous try to scale-in to a small size: %lld(%lld). Don't switch "
                                 "size to %d*%d. %lld %s. last size:%d*%d",
                                 static_cast<long long>(now - scaleInTryStart),
                                 static_cast<long long>(scaleInTryStart), to.width, to.height, uid, streamName(),
                                 last.width, last.height);
                    return false;
                }
                limit = kShrinkLimitSmallMs;
            }
            if (now - lastScaleUpTime < limit) {
                if (vrl::Random::chance(1, 10))
                    VRL_LOGI("(1/10) Last switch size time to near: %lld(%lld). Don't switch size to %d*%d. %lld %s. "
                             "last size:%d*%d",
                             static_cast<long long>(now - lastScaleUpTime), static_cast<long long>(lastScaleUpTime),
                             to.width, to.height, uid, streamName(), last.width, last.height);
                return false;
            }
        } else if (!(last.area() >= kArea360p || to.area() >= kArea720p) && now - lastScaleDownTime <= kGrowWaitMs) {
            if (vrl::Random::chance(1, 5))
                VRL_LOGI("(1/5) Last switch size time to near when last size is small: %lld(%lld). Don't switch size "
                         "to %d*%d. %lld %s. last size:%d*%d",
                         static_cast<long long>(now - lastScaleDownTime), static_cast<long long>(lastScaleDownTime),
                         to.width, to.height, uid, streamName(), last.width, last.height);
            return false;
        }
        if (to == switchingSize) {
            VRL_LOGE("should not call startSwitchOutputSizeTo with same size in current switching encoder. %d*%d",
                     to.width, to.height);
            return true;
        }
    }
    return switchEncoder(last, to, format, VIDEO_CODEC_NONE);
}

// Finds the sizes and pixel format a codec change needs, then goes through the same replacement
// path as a size change. True is also returned when a switch to this codec is already running.
bool VRLVideoSessionOut::startSwitchCodecTo(VideoCodecCategory c) {
    OXVideoSize to;
    {
        vrl::RecursiveLockGuard lk(mutex);
        if (switchingCodec == c && switchingEncoder) return true;
        // An encoder that is not ready and whose codec is still open can simply be told the codec,
        // which saves building a replacement.
        if (!encoder->isReady() && encoder->getVideoCodecCategory() == VIDEO_CODEC_AUTO)
            return encoder->setVideoCodecCategory(c);
        // Taking the size of the latest switch as the target keeps a codec change from undoing a
        // size change that is still under way.
        to = switchingSize;
    }
    OXVideoSize cur;
    if (sizeAdjuster) {
        cur = sizeAdjuster->getLastSize();
    } else {
        vrl::RecursiveLockGuard lk(mutex);
        if (videoFormat) cur = videoFormat->size;
    }
    // Each size stands in for the other when missing. With no switch size and a current size of
    // 640*360, both become 640*360 and only the codec changes; if both are missing the switch is
    // refused.
    if (to.width <= 0 || to.height <= 0) to = cur;
    if (cur.width == 0 || cur.height == 0) cur = to;
    if (cur.width == 0 || cur.height == 0) {
        VRL_LOGE("Cannot get curr video size and to video size. %lld, %s", static_cast<long long>(encoderUid()),
                 streamName());
        return false;
    }
    int pf = lastPixelFormat.load();
    if (pf == OX_PIX_FMT_NONE) {
        VRL_LOGE("Cannot find last video input pixel fmt. %lld, %s", static_cast<long long>(encoderUid()),
                 streamName());
        // The replacement must be prepared for some input format before it sees an image, so
        // YUV420P is assumed when no image has set one yet.
        pf = OX_PIX_FMT_YUV420P;
    }
    return switchEncoder(cur, to, static_cast<OXPixelFormat>(pf), c);
}

// The thread that waits for a replacement to become ready and hands over.
struct VRLVideoSwitchThread {
    // Compared by identity with the stream's switchingEncoder: as long as the two are the same,
    // this thread's switch is still the wanted one.
    std::shared_ptr<VRLVideoEncoder> created;
    // A strong reference, so the stream and its mutex outlive the wait. It is released at the end
    // of the thread body.
    std::shared_ptr<VRLVideoSessionOut> stream;
    // Selects which of the stream's two scale times the handover stamps; those times drive the
    // limits in startSwitchOutputSizeTo.
    bool scalingUp = false;
    OXVideoSize last;
    OXVideoSize to;
    // Wall-clock ms at which switchEncoder was entered, used for the duration in the log.
    int64_t start = 0;

    void run();
    bool waitUntilReady();
};

// Polls until the replacement is ready, has been superseded or has used up its polls. True says
// only that it was ready at that moment; the caller must check again under the lock that it is
// still wanted.
bool VRLVideoSwitchThread::waitUntilReady() {
    for (int i = 0;;) {
        if (created->isReady()) return true;
        // Slept without the stream's mutex, so the capture path and a newer switch can go on
        // meanwhile.
        vrl::sleepOnKitClockMs(kPollMs);
        {
            vrl::RecursiveLockGuard lk(stream->mutex);
            if (stream->switchingEncoder != created) {
                auto d = created->getDelegate();
                // The replacement and its go-between hold each other, so the link is cut here. It
                // is left alone if the replacement has become the current encoder or already
                // delivers to the stream itself.
                if (stream->encoder != created && d && d.get() != static_cast<VRLVideoEncoderDelegate*>(stream.get()))
                    created->resetDelegate();
                VRL_LOGI("current switched to %p is not me:%p", static_cast<void*>(stream->switchingEncoder.get()),
                         static_cast<void*>(created.get()));
                return false;
            }
        }
        if (i >= kPollWarnAfter && (i + 1) % kPollWarnEvery == 0)
            VRL_LOGW("too long for created encoder to be ready:%p,%lld,%d", static_cast<void*>(created.get()),
                     static_cast<long long>(created->uid.load()), created->isThumb.load() ? 1 : 0);
        ++i;
        if (i >= kPollGiveUp) {
            VRL_LOGE("Too long waiting for created encoder. Maybe creat encoder failed. Force skip this encoder. "
                     "%p,%lld,%d",
                     static_cast<void*>(created.get()), static_cast<long long>(created->uid.load()),
                     created->isThumb.load() ? 1 : 0);
            vrl::RecursiveLockGuard lk(stream->mutex);
            // A newer switch may have put its own replacement here since the last look; only this
            // thread's own may be cleared.
            if (stream->switchingEncoder == created) {
                // The go-between holds the replacement: let go of it, or the
                // two keep each other alive.
                created->resetDelegate();
                stream->switchingEncoder.reset();
            }
            return false;
        }
    }
}

// Makes the ready replacement current in one step under the stream's mutex, then deals with the
// previous encoder outside it. Images go to the new encoder from the swap on, while the cut of the
// old output waits for the go-between's first frame.
void VRLVideoSwitchThread::run() {
    if (!waitUntilReady()) return;
    const int64_t now = vrl::KitClock::wallMs();
    std::shared_ptr<VRLVideoEncoder> previous;
    {
        vrl::RecursiveLockGuard lk(stream->mutex);
        previous = stream->encoder;
        // Checked again because waitUntilReady reports readiness without holding the mutex, and
        // another switch may have taken over in between.
        if (stream->switchingEncoder != created) {
            VRL_LOGI("current switched to %p is not me:%p", static_cast<void*>(stream->switchingEncoder.get()),
                     static_cast<void*>(created.get()));
            return;
        }
        // Must come before the swap: once the replacement is current it can be fed, and a
        // go-between that gets a frame without knowing the previous encoder drops it and detaches
        // itself.
        swicth_on_delegate(created->getDelegate(), previous);
        std::swap(stream->encoder, stream->switchingEncoder);
        // The wish is cleared only once the new encoder really has the codec. On a mismatch it
        // stays, and the next switch that names no codec asks for it again.
        if (isSpecificCodec(stream->switchingCodec)) {
            const VideoCodecCategory now_c = stream->encoder->getVideoCodecCategory();
            if (now_c == stream->switchingCodec) {
                stream->switchingCodec = VIDEO_CODEC_NONE;
            } else {
                VRL_LOGE("switched codec %s doesn't match switched to codec:%s. NEED CHECK.",
                         Corbalith::codecName(now_c), Corbalith::codecName(stream->switchingCodec));
            }
        }
        // After the swap this holds the previous encoder. The local copy keeps that one alive, so
        // it does not end while the mutex is held.
        stream->switchingEncoder.reset();
        // Equal areas count as scaling down, so a pure codec change also stamps lastScaleDownTime
        // and delays a following small growth.
        if (scalingUp) {
            stream->lastScaleUpTime = now;
        } else {
            stream->lastScaleDownTime = now;
        }
    }
    VRL_LOGI("%s %lld %s video size from %d*%d to %d*%d takes %lld. Encoder switched %p (%p) with codec %s. Start "
             "flush. cnt:%d",
             scalingUp ? "ScaleOut" : "ScaleIn", static_cast<long long>(created->uid.load()), stream->streamName(),
             last.width, last.height, to.width, to.height, static_cast<long long>(now - start),
             static_cast<void*>(created.get()), static_cast<void*>(previous.get()),
             Corbalith::codecName(created->getVideoCodecCategory()), previous->pendingFrameCnt());
    // A delegate still in place means the previous encoder's remaining frames can reach the
    // stream, so it is flushed. Without one there is nobody to flush to: a stopped stream shuts
    // down both sides, otherwise the replacement delivers to the stream directly, without waiting
    // for a cut.
    if (previous->getDelegate()) {
        previous->flush(kFlushIntervalMs, -1);
    } else if (stream->codecMetrix->stopped.load()) {
        previous->handleEnterBackground();
        created->resetDelegate();
    } else {
        created->setDelegate(stream);
    }
}

// Prepares the replacement and starts the thread that waits for it; the current encoder stays in
// use meanwhile. True means that a switch is under way, not that it has finished.
bool VRLVideoSessionOut::switchEncoder(const OXVideoSize& last, const OXVideoSize& to, OXPixelFormat format,
                                       VideoCodecCategory c) {
    if (!encoderFactory) VRL_LOGE("VideoEncoder factory is null. Encoder to be created may not ready");
    const bool scalingUp = last.area() < to.area();
    const int64_t start = vrl::KitClock::wallMs();
    auto cur = currentEncoder();
    // Outside automatic codec mode a named codec is accepted only if it is the one already in use.
    if (isSpecificCodec(c) && !autoCodec.load() && cur->getVideoCodecCategory() != c) {
        VRL_LOGE("Bad parameter: switch codec only allowed in AUTO_CODEC mode. But want to :%s, current:%s.",
                 Corbalith::codecName(c), Corbalith::codecName(cur->getVideoCodecCategory()));
        return false;
    }
    // An abandoned replacement ends after the lock is released: ending an
    // encoder waits for its worker.
    std::shared_ptr<VRLVideoEncoder> abandoned;
    // Ended switch threads are joined after the lock is released too.
    std::vector<VRLThread> ended;
    // Declared after abandoned and ended, so it is destroyed before them. Moving it above them
    // would end an encoder, or join a thread, with the mutex held, and that thread may itself be
    // waiting for the mutex.
    vrl::RecursiveLockGuard lk(mutex);
    // A running switch is reused only if it meets the whole request: the same size, and either no
    // codec named or the replacement already set to that codec.
    if (to == switchingSize && switchingEncoder &&
        (c == VIDEO_CODEC_NONE || (switchingCodec == c && switchingEncoder->getVideoCodecCategory() == c))) {
        if (vrl::Random::chance(1, kAlreadySwitchingLogOneIn))
            VRL_LOGI("already switching to %d*%d in %s. %p", to.width, to.height, streamName(),
                     static_cast<void*>(switchingEncoder.get()));
        return true;
    }
    VRL_LOGI("starting switch video size %lld %s from %d*%d to %d*%d with codec %s",
             static_cast<long long>(encoder->uid.load()), streamName(), last.width, last.height, to.width, to.height,
             Corbalith::codecName(c));
    // The newest request wins. Clearing the slot is also the signal for the older switch thread,
    // which finds another encoder there at its next look and gives up.
    if (switchingEncoder) {
        switchingEncoder->resetDelegate();
        abandoned = std::move(switchingEncoder);
        switchingEncoder.reset();
    }
    auto created = encoderFactory ? VRLVideoEncoder::init(encoderFactory) : VRLVideoEncoder::init();
    created->uid.store(encoder->uid.load());
    created->isThumb.store(encoder->isThumb.load());
    created->setGopSize(calculateGopSizeWhenCreate(encoder->getGopSize()));
    created->setExpectedFrameRate(static_cast<uint32_t>(expectedFrameRate.load()));
    created->frameRate.store(static_cast<uint32_t>(targetFrameRate.load()));
    // The codec comes from the request first, then from an earlier wish not yet fulfilled, then
    // from the current encoder. This way a size change that overtakes a codec change does not lose
    // it.
    if (isSpecificCodec(c)) {
        switchingCodec = c;
        created->setVideoCodecCategory(c);
    } else if (isSpecificCodec(switchingCodec)) {
        created->setVideoCodecCategory(switchingCodec);
    } else {
        created->setVideoCodecCategory(encoder->getVideoCodecCategory());
    }
    // suggestedBitrate is kept in kbit/s, while the encoder is given bits per second.
    created->setAverageBitRate(static_cast<uint32_t>(suggestedBitrate.load() * vrl::kBitsPerKbit));
    auto tmp = std::make_shared<TmpVideoEncoderDelegate>();
    // The go-between holds the replacement and the replacement holds the go-between as its
    // delegate. Every way out must therefore reset or replace that delegate, or neither is
    // released.
    tmp->createdEncoder = created;
    tmp->stream = shared_from_this();
    // Set before the context is prepared, so that a format or frame reported from then on finds
    // the go-between and not an empty delegate.
    created->setDelegate(tmp);
    created->prepareEncodeContext(format, to);
    switchingSize = to;
    switchingEncoder = created;

    auto job = std::make_shared<VRLVideoSwitchThread>();
    job->created = created;
    job->stream = shared_from_this();
    job->scalingUp = scalingUp;
    job->last = last;
    job->to = to;
    job->start = start;
    // Only threads that have finished are taken out, so the later join does not wait for a switch
    // still running. erase returns the next element, hence no increment in that branch.
    for (auto it = switchThreads.begin(); it != switchThreads.end();) {
        if (it->finished()) {
            ended.push_back(std::move(*it));
            it = switchThreads.erase(it);
        } else {
            ++it;
        }
    }
    // Counted before the thread exists, so a thread that ends at once cannot bring the count below
    // zero.
    gRunningSwitchThreads.fetch_add(1);
    try {
        // The job holds the stream, so the body outlives nothing it uses.
        switchThreads.emplace_back(
            "CorbixEncoderSwitch",
            [job] {
                job->run();
                // Drop the references before the thread counts itself out; the
                // stream may end here, on its own switch thread.
                job->created.reset();
                job->stream.reset();
                gRunningSwitchThreads.fetch_sub(1);
            },
            VRLThread::Uses::kOnlyWhatItHolds);
    } catch (const std::system_error&) {
        // The body never ran, so its own decrement will not come. The current encoder was not
        // touched and stays in use; the exception goes on to the caller.
        gRunningSwitchThreads.fetch_sub(1);
        // Undo the switch state, so the stream does not claim a size it never reaches.
        created->resetDelegate();
        switchingEncoder.reset();
        switchingSize = OXVideoSize{};
        throw;
    }
    return true;
}

// ---- the go-between ---------------------------------------------------------

void swicth_on_delegate(std::shared_ptr<VRLVideoEncoderDelegate> d, std::shared_ptr<VRLVideoEncoder> previous) {
    // An empty delegate fails the cast too and ends in the error log, with the previous encoder
    // not handed over.
    if (auto* tmp = dynamic_cast<TmpVideoEncoderDelegate*>(d.get())) {
        tmp->setPreviousEncoder(std::move(previous));
        return;
    }
    VRL_LOGE("Only tmp delegate can be switched on!");
}

// Called by the switch thread with the stream's mutex held, so the lock order is the stream's
// mutex first, then mutex_. The other methods here release mutex_ before calling into the stream.
void TmpVideoEncoderDelegate::setPreviousEncoder(std::shared_ptr<VRLVideoEncoder> previous) {
    vrl::LockGuard lk(mutex_);
    previousEncoder = std::move(previous);
}

// Handles the replacement's first frame: cuts the previous encoder off, passes on the held format
// and the frame, then makes the stream the direct delegate, so later frames bypass this object.
void TmpVideoEncoderDelegate::encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context,
                                           long long pts, long long dts) {
    // Keeps this object alive while it removes itself as a delegate.
    auto self = shared_from_this();
    std::shared_ptr<VRLVideoEncoder> previous;
    std::shared_ptr<VRLVideoFormat> format;
    {
        vrl::LockGuard lk(mutex_);
        previous = previousEncoder;
        format = pendingFormat;
    }
    if (!previous) {
        VRL_LOGE("A tmp delegate hasn't switched on should not received encoded frame.%lld. created:%p. self:%p.",
                 static_cast<long long>(createdEncoder->uid.load()), static_cast<void*>(createdEncoder.get()),
                 static_cast<void*>(stream.get()));
        createdEncoder->resetDelegate();
        return;
    }
    auto createdDelegate = createdEncoder->getDelegate();
    // The replacement has been given another delegate, or none, since this frame was sent out. The
    // frame is dropped, but the previous encoder is still shut down.
    if (createdDelegate.get() != this) {
        VRL_LOGE("the created video encoder delegate isn't me but we received a encoded frame. %lld. created:%p. "
                 "self:%p. created->delegate:%p",
                 static_cast<long long>(createdEncoder->uid.load()), static_cast<void*>(createdEncoder.get()),
                 static_cast<void*>(stream.get()), static_cast<void*>(createdDelegate.get()));
        previous->resetDelegate();
        previous->handleEnterBackground();
        return;
    }
    // The cut: nothing more of the previous encoder reaches the stream.
    previous->resetDelegate();
    previous->handleEnterBackground();
    auto current = stream->currentEncoder();
    if (current == createdEncoder) {
        // The format goes ahead of the frame, so the stream knows the new size before it handles
        // the first frame encoded with it.
        if (format) stream->onVideoFormatChange(format);
        // An empty delegate here means the encoder was detached meanwhile; setting the stream
        // below would attach it again.
        if (!current->getDelegate()) return;
        stream->encodeOutput(std::move(frame), std::move(context), pts, dts);
        createdEncoder->setDelegate(stream);
        return;
    }
    // The replacement is not the encoder in use, so its frame must not reach the stream. Detaching
    // it also breaks the mutual hold with this object.
    createdEncoder->resetDelegate();
    if (!current->getDelegate()) {
        VRL_LOGI("ignore created video encoder encoded frame as current encoder delegate is null. created:%p, "
                 "current:%p",
                 static_cast<void*>(createdEncoder.get()), static_cast<void*>(current.get()));
    } else {
        VRL_LOGE("should not happen: current encoder isn't the new created encoder when first frame encoded. "
                 "created:%p, current:%p",
                 static_cast<void*>(createdEncoder.get()), static_cast<void*>(current.get()));
    }
}

// Holds a format back until the first frame, since before the cut the stream is still receiving
// frames of the previous encoder's format.
void TmpVideoEncoderDelegate::onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) {
    std::shared_ptr<VRLVideoFormat> pending;
    {
        vrl::LockGuard lk(mutex_);
        pending = pendingFormat;
    }
    // The first format is held even if the replacement is already current, as nothing is pending
    // yet; encodeOutput then delivers it. Only a further one at that stage goes straight to the
    // stream.
    if (stream && stream->currentEncoder() == createdEncoder && pending) {
        VRL_LOGW("on tmp video format change: %d*%d. cur_format:%d*%d", format->size.width, format->size.height,
                 pending->size.width, pending->size.height);
        stream->onVideoFormatChange(format);
        return;
    }
    vrl::LockGuard lk(mutex_);
    pendingFormat = std::move(format);
}

// Shuts the previous encoder down in case no first frame ever did. encodeOutput only copies
// previousEncoder, so this also runs after a normal cut, and both calls must bear being repeated.
TmpVideoEncoderDelegate::~TmpVideoEncoderDelegate() {
    std::shared_ptr<VRLVideoEncoder> previous;
    {
        vrl::LockGuard lk(mutex_);
        previous = std::move(previousEncoder);
    }
    if (previous) {
        previous->handleEnterBackground();
        previous->resetDelegate();
    }
    // Applies only to a replacement that is ready but not in use. One that became current belongs
    // to the stream and is just released here.
    if (stream && createdEncoder && stream->currentEncoder() != createdEncoder && createdEncoder->isReady()) {
        // An abandoned replacement that did build its codec ends on the main
        // queue, not on its own worker thread.
        const bool hadPrevious = previous != nullptr;
        // Moved into the task, so this object keeps no reference that would be dropped on the
        // present thread.
        auto created = std::move(createdEncoder);
        VRLDispatch::sharedInst().runAsyncOnMainQueue([created, hadPrevious] {
            const int pending = created->pendingFrameCnt();
            if (hadPrevious) VRL_LOGE("created %p encoder pending frame:%d", static_cast<void*>(created.get()), pending);
        });
    }
}
