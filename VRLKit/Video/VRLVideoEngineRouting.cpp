// How frames and requests travel through the engine: captured images to the
// preview and the streams, encoded frames to the session, received frames to
// the members' incoming sessions and decoded images to the delegate, key-frame
// requests both ways, and the transform commands of the data channel.

#include <algorithm>

#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Sampling divisor: while no delegate is set, about one captured frame in ten writes the log line,
// so the log is not flooded at frame rate.
constexpr uint32_t kNoDelegateLogEvery = 10;
constexpr uint32_t kRetainedLogEvery = 10;
// Keeps the low 16 bits of a timestamp, so the result wraps after 65536 units: 65535 stays 65535,
// and 65546 gives 10.
constexpr uint16_t kTimeLowMask = 0xFFFF;

}  // namespace

// ---- capture path ---------------------------------------------------------------

void VRLVideoEngine::onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                           std::shared_ptr<VRLVideoFrameContext> context) {
    // Decided before anything else, so a frame skipped for load costs neither background
    // processing nor encoding. It does not reach the local preview either.
    if (skipForCpuLoad()) return;
    VirtualBackgroundManager* stage = nullptr;
    {
        // The lock covers only the pointer read. Process runs outside it, so a slow background
        // stage does not hold up other users of m_mutex.
        vrl::RecursiveLockGuard lock(m_mutex);
        stage = m_virtualBackground.get();  // made once, never replaced
    }
    // A true answer ends the work here and nothing more is done with the frame in this call. On
    // false, or without a stage, the captured image goes on unprocessed.
    if (stage && stage->Process(image, context)) return;
    OnVirtualBackgroundVideoData(std::move(image), std::move(context));
}

// Completes the context, posts the image to the delegate on the main queue and then sends it on
// the calling thread. The preview is posted before the started check, so it works while the engine
// is not started.
void VRLVideoEngine::OnVirtualBackgroundVideoData(std::shared_ptr<OXVideoImageBuffer> image,
                                                  std::shared_ptr<VRLVideoFrameContext> context) {
    // A DMA image is accepted without a raw buffer; any other image must have one.
    if (!image || (!image->isDMA() && image->getRawBuffer() == nullptr)) {
        VRL_LOGE("capture buffer is nullptr. Ignore");
        return;
    }
    if (!context) context = std::make_shared<VRLVideoFrameContext>();
    context->localMark = 1;
    context->setFlag(0);
    // A timestamp already set by the capture side is kept; only zero is replaced by the wall
    // clock. timeLow is derived afterwards, so it matches whichever value was used.
    if (context->timestamp == 0) context->timestamp = vrl::KitClock::wallMs();
    context->timeLow = static_cast<uint16_t>(context->timestamp & kTimeLowMask);
    const auto meta = localTransformMeta();
    // An inactive transform is not attached, so the context keeps whatever transformMeta it came
    // with.
    if (meta && meta->isActive()) context->transformMeta = meta;

    // The task captures this strong reference, so the delegate that was current at capture time
    // gets the frame and stays alive until the main queue has run it.
    const auto delegate = std::atomic_load(&m_delegate);
    VRLDispatch::sharedInst().runAsyncOnMainQueue([delegate, image, context] {
        if (delegate) {
            delegate->onLocalVideoFrameReady(image, context);
        } else if (vrl::Random::chance(1, kNoDelegateLogEvery)) {
            VRL_LOGI("receive data - VideoEngine, no delegate.\n");
        }
    });
    if (!isStarted()) return;
    if (const auto session = getTransportSession()) sendCapturedFrame(session, image, context);
}

// Tells the capture device whether its images are needed. Demand ends only if both bitrates equal
// 12 and the own picture is not displayed; with main 12 and thumb 100, capture stays wanted.
void VRLVideoEngine::updateCaptureDemand(const std::shared_ptr<VRLTransportSession>& session, int main, int thumb) {
    constexpr int kNobodyWatches = 12;
    const auto capture = getDevice();
    if (main == kNobodyWatches && thumb == kNobodyWatches && !m_selfDisplayed) {
        // exchange returns the previous value, so the device is told and the log written only when
        // the flag changes. Further frames in the same state pass through without effect.
        if (m_needCaptureData.exchange(false)) {
            if (capture) capture->setActualNeedCaptureData(false);
            VRL_LOGI("set needCaptureData to false by no one see me and self display == false. uid:%lld",
                     session->ownUid());
        }
        return;
    }
    if (!m_needCaptureData.exchange(true)) {
        if (capture) capture->setActualNeedCaptureData(true);
        if (m_selfDisplayed) {
            VRL_LOGI("set needCaptureData to true by self display == true, uid:%lld", session->ownUid());
        } else {
            VRL_LOGI("set needCaptureData to true by someone see me. uid:%lld. self display:%d", session->ownUid(), 0);
        }
    }
}

// Takes one frame from the transport's figures to the two streams. The cheap exits come first,
// then decideSend sets the targets, and the main stream gets the frame before the thumbnail
// stream.
void VRLVideoEngine::sendCapturedFrame(const std::shared_ptr<VRLTransportSession>& session,
                                       const std::shared_ptr<OXVideoImageBuffer>& image,
                                       const std::shared_ptr<VRLVideoFrameContext>& context) {
    // Without a reachable network, the capture demand is left as it was, since it is judged from
    // bitrates read after this check.
    if (!session->networkReachable()) return;
    vrl::video::SendInput in;
    in.main = session->suggestedBitrate();
    in.thumb = session->suggestedThumbBitrate();
    // Runs before the ratio check, so a change in who is watching is noticed even for frames that
    // are then dropped.
    updateCaptureDemand(session, in.main, in.thumb);
    in.ratio = session->maxPermitBitrateExceeded();
    // The comparison is strict: a ratio of 3.0 goes on to decideSend, while 3.2 drops the frame
    // for both streams before any stream is touched.
    if (in.ratio > vrl::video::kDropRatio) {
        constexpr uint32_t kLogEvery = 20;
        if (vrl::Random::chance(1, kLogEvery)) {
            VRL_LOGI("(1/20) maxPermitBitrateExceeded %f in the second, video frame not send. %lld", in.ratio,
                     session->ownUid());
        }
        return;
    }
    const auto main = mainStream();
    // The thumbnail depends on the main stream: without a main stream, neither is encoded.
    if (!main) return;
    const auto thumb = thumbStream();
    // Permit and repair are read only above the permitted rate. At a ratio of 1.0 or less both
    // stay 0, so decideSend must not take those zeros for measured values.
    if (in.ratio > 1.0f) {
        in.permit = session->maxPermitBitrate();
        in.repair = session->repairRate();
    }
    in.hasThumbStream = thumb != nullptr;
    in.thumbOverflow = thumb ? thumb->bitrateOverflowRate() : 0;
    in.mainOverflow = main->bitrateOverflowRate();
    in.maxAverage = getVideoMaxAvergeBitrate();
    in.callMode = m_callMode;
    const auto participants = getActiveParticipants();
    in.participants = participants ? static_cast<int>(participants->size()) : 0;
    const auto d = vrl::video::decideSend(in, [this] { return drawCoin(); });

    constexpr uint32_t kRuleLogEvery = 15;
    if (d.rule == vrl::video::SendRule::ThumbHalved && vrl::Random::chance(1, kRuleLogEvery)) {
        VRL_LOGI("(1/15) Thumb video real send to high, thumb video half. realAndPermitRatio:%f, permit bitrate:%d, "
                 "repair:%d. bitrate:%d, bitrate toset:%d; thumb bitrate overflow:%f.thumb bitrate:%d, thumb "
                 "bitrate toset:%d",
                 in.ratio, in.permit, in.repair, in.main, d.newMain, d.thumbOverflow, in.thumb, d.newThumb);
    } else if (d.rule == vrl::video::SendRule::ThumbPaused && vrl::Random::chance(1, kRuleLogEvery)) {
        VRL_LOGI("(1/15) realAndPermitRatio %f too high or thumb video real send to high, thumb video pause. permit "
                 "bitrate:%d, repair:%d, bitrate overflow:%f. bitrate:%d, bitrate toset:%d",
                 in.ratio, in.permit, in.repair, d.mainOverflow, in.main, d.newMain);
    } else if (d.rule == vrl::video::SendRule::MainHalved && vrl::Random::chance(1, kRuleLogEvery)) {
        VRL_LOGI("(1/15) realAndPermitRatio %f too high or main video real send to high,main video half and thumb "
                 "video pause. permit bitrate:%d, repair:%d, bitrate overflow:%f. bitrate:%d, bitrate toset:%d",
                 in.ratio, in.permit, in.repair, d.mainOverflow, in.main, d.newMain);
    }
    // Checked after the sampled logs, so a rule that drops the frame can still show up in them.
    if (d.dropAll) return;

    // The thumbnail's context is copied before the main stream takes the
    // frame: the main encoder's thread marks key frames in the context it was
    // handed, so a later copy would race with it and could carry the main
    // stream's key-frame mark into the thumbnail.
    std::shared_ptr<VRLVideoFrameContext> thumbContext;
    if (d.encodeThumb) {
        thumbContext = std::make_shared<VRLVideoFrameContext>();
        // Only these three values are carried over. The timestamp, localMark and transformMeta of
        // the thumbnail's context keep the defaults of a new one.
        thumbContext->flags = context->flags;
        thumbContext->audioSeq = context->audioSeq;
        thumbContext->timeLow = context->timeLow;
    }

    // Read once, so both streams work with the same figure for this frame.
    const int jump = session->repairRateJump();
    // The stream's settings are written before the frame is handed over; set afterwards, they
    // would come too late for this frame.
    main->overPermit = d.overPermit;
    main->callMode = m_callMode.load();
    main->suggestedBitrate = d.main;
    main->repairRateJump = jump;
    main->processNewVideoCaptureData(image, context);

    // Besides the decision itself, this covers an encodeThumb answer when no thumbnail stream
    // exists.
    if (!thumbContext || !thumb) return;
    thumb->overPermit = d.overPermit;
    thumb->callMode = m_callMode.load();
    thumb->suggestedBitrate = d.thumb;
    thumb->repairRateJump = jump;
    thumb->processNewVideoCaptureData(image, thumbContext);
}

// ---- encoded output -------------------------------------------------------------------

void VRLVideoEngine::outputVideoData(shared_const_buffer payload, std::shared_ptr<VRLVideoFrameContext> context,
                                     short seq, bool isThumb) {
    if (!isStarted() || !context) return;
    const auto participants = getActiveParticipants();
    // The list names this member too, so a size of 1 means nobody else is there to receive. A
    // missing list or an empty one does not stop the sending.
    if (participants && participants->size() == 1) return;
    if (const auto session = getTransportSession()) {
        session->sendVideoData(payload, context->toData(), seq, context->isIFrame(), isThumb);
    }
}

// ---- receive path ---------------------------------------------------------------------

void VRLVideoEngine::didReceiveVideoData(std::shared_ptr<VRLTransportSession>, shared_const_buffer payload,
                                         shared_const_buffer contextBytes, short seq, long long uid) {
    if (!isStarted()) return;
    const auto context = VRLVideoFrameContext::initWithData(contextBytes);
    // Context bytes come from the network and may not parse. Such a frame is counted in
    // refusedFrames_, as are frames of a bad size and frames for which no incoming session can be
    // had.
    if (!context) {
        VRL_LOGI("received first frame context from %lld incorrect. seqid:%d, data size:%d", uid, seq,
                 static_cast<int>(payload.size()));
        ++refusedFrames_;
        return;
    }
    // Accepted sizes run from 1 byte to kMaxReceivedFrameBytes inclusive. The check comes before
    // the session lookup, so a refused frame cannot cause a decoder to be made.
    if (payload.empty() || payload.size() > kMaxReceivedFrameBytes) {
        VRL_LOGW("video frame from %lld refused: %d bytes. seqid:%d", uid, static_cast<int>(payload.size()), seq);
        ++refusedFrames_;
        return;
    }
    auto in = sessionInOf(uid);
    // The incoming session is made on demand, by the first acceptable frame of a listed member.
    if (!in) in = createVsiIfNotExists(uid);
    if (!in) {
        ++refusedFrames_;
        return;
    }
    // The sequence number arrives as a signed short and is reinterpreted as unsigned, so -1
    // becomes 65535 and numbers past 32767 keep rising instead of turning negative.
    in->processReceiveVideoData(payload, context, static_cast<unsigned short>(seq), static_cast<unsigned long long>(uid));
}

// Returns the member's incoming session, making it if needed, or null for an id that may not have
// one. The session is built without holding this method's lock and stored under it, so a caller
// must use the returned object, which may be another thread's.
std::shared_ptr<VRLVideoSessionIn> VRLVideoEngine::createVsiIfNotExists(long long uid) {
    const auto participants = getActiveParticipants();
    // Without a participant list, or for an id not on it, no decoder is made, so stray senders
    // cannot use up decoders.
    if (!participants || participants->count(uid) == 0) return nullptr;
    // The list always names this member, whose own pictures are never
    // decoded from the network: no decoder for its id.
    if (const auto own = getTransportSession(); own && uid == own->ownUid()) return nullptr;
    std::shared_ptr<VRLVideoAudioPort> audio;
    std::shared_ptr<VRLCallQuality> quality;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        audio = m_audioEngine;
        quality = m_callQuality;
    }
    auto decoder = makeDecoderWrapper();
    decoder->setVideoCodecMode(m_decodeCodecMode);
    auto in = VRLVideoSessionIn::initWithFrom(static_cast<unsigned long long>(uid), decoder, audio, quality);
    // shared_from_this requires that the engine is already owned by a shared_ptr.
    in->delegate = shared_from_this();
    std::shared_ptr<VRLTransportSession> session;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        // Two transport threads may race to make the member's session: the
        // first one stored wins, so frames never split between two decoders.
        const auto it = m_sessionIns.find(uid);
        // The session and decoder just built by the losing thread are released on return; nothing
        // has been fed to them.
        if (it != m_sessionIns.end()) return it->second;
        m_sessionIns[uid] = in;
        session = m_transportSession;
    }
    if (session) {
        // Only the thread that stored the session applies the member's view, and it does so after
        // releasing the lock taken here. If the transport has no view yet, the session starts
        // without one.
        if (const auto view = session->getMemberUIInfoOf(uid)) onMemberUIOfMeInfoChanged(uid, in, view);
    }
    return in;
}

// Passes decoded images to the delegate on the main queue and limits how many may wait there. The
// counter is shared by all members, so images of one busy member can cause another's to be
// dropped.
void VRLVideoEngine::receiveVideoFrame(std::shared_ptr<OXVideoImageBuffer> image,
                                       std::shared_ptr<VRLVideoFrameContext> context, unsigned long long uid) {
    if (!isStarted()) return;
    const long long member = static_cast<long long>(uid);
    const int waiting = m_retainedRemoteFrames.load();
    if (waiting >= kMaxRetainedRemoteFrames) {
        if (vrl::Random::chance(1, kRetainedLogEvery)) {
            VRL_LOGI("+++++ number of retained received sampleBuffer: %d >= 10, cancel onRemoteVideoFrameReady on "
                     "main queue.(1/10)",
                     waiting);
        }
        vrl::RecursiveLockGuard lock(m_mutex);
        const auto it = m_sessionIns.find(member);
        // The drop is reported to the member's own session, if it still exists, so that it can
        // account for the image that was never shown.
        if (it != m_sessionIns.end()) it->second->reportSkipFrameNumber(1);
        return;
    }
    // This image is still delivered: with 9 waiting it becomes the tenth, and the next one is
    // refused unless the main queue catches up.
    if (waiting == kMaxRetainedRemoteFrames - 1) {
        VRL_LOGI("+++++ number of retained received sampleBuffer: %d == 9, will cancel onRemoteVideoFrameReady on "
                 "main queue when >= 10",
                 waiting);
    }
    // Raised before the task is posted; otherwise a fast main queue could lower the count first
    // and take it below zero.
    ++m_retainedRemoteFrames;
    auto self = shared_from_this();
    VRLDispatch::sharedInst().runAsyncOnMainQueue([self, image, context, member] {
        // The delegate is read when the task runs, so one replaced or cleared in the meantime no
        // longer gets the image. The strong self keeps the engine alive until then.
        if (const auto d = std::atomic_load(&self->m_delegate)) d->onRemoteVideoFrameReady(image, context, member);
        // Lowered even when there is no delegate. Otherwise the count would stay at its limit and
        // every later image would be dropped.
        --self->m_retainedRemoteFrames;
    });
}

// The outgoing direction: asks a remote member for a key frame. askForIFrameFrom handles the
// requests that members send to this one.
void VRLVideoEngine::askForIFrame(long long uid) {
    if (!isStarted()) return;
    if (const auto session = getTransportSession()) session->askForIFrameFrom(uid);
}

// Records the decoder capacity that came with a member's request, chooses a codec from it and
// forces a key frame on the requested stream.
void VRLVideoEngine::askForIFrameFrom(std::shared_ptr<VRLTransportSession>, long long uid, bool isThumb,
                                      std::shared_ptr<OXVideoDecoderCapacity> capacity) {
    if (!isStarted()) return;
    // Stays NONE if the request has no capacity or the member has no incoming session. The key
    // frame is still forced then, just without a codec choice.
    VideoCodecCategory codec = VIDEO_CODEC_NONE;
    const long long me = ownUid();
    if (!capacity) {
        VRL_LOGI("received askIFrame from %lld to %lld. decoder cap:%s", uid, me, "(null)");
    } else if (const auto in = sessionInOf(uid)) {
        auto view = in->getMemberView();
        if (!view) {
            view = std::make_shared<OXMemberUIOfMeInfo>();
            view->decoderCapacity = *capacity;
            in->setMemberView(view);
        } else if (view->decoderCapacity.value != capacity->value) {
            // The view may be in use on other threads, so a changed capacity goes into a copy that
            // replaces it, and readers keep a consistent object. An equal value changes nothing.
            auto updated = std::make_shared<OXMemberUIOfMeInfo>(*view);
            updated->decoderCapacity.value = capacity->value;
            in->setMemberView(updated);
            view = updated;
        }
        // Must follow the view update, so that the choice rests on the capacity just received.
        codec = decideVideoCodecForUser(uid, isThumb, view);
        const int64_t now = vrl::KitClock::steadyMs();
        // Limits the log per member, as the time is kept in the incoming session. The steady clock
        // keeps the gap right when the wall clock is adjusted.
        if (now - in->lastIFrameRequestLogTime.load() > kIFrameRequestLogGapMs) {
            in->lastIFrameRequestLogTime = now;
            VRL_LOGI("received askIFrame from %lld to %lld. decoder cap:%s. vcc:%s", uid, me,
                     capacity->simpleDesc().c_str(), Corbalith::codecName(codec));
        }
    }
    // The stream spaces forced key frames itself, so a flood of requests
    // costs at most its spacing in key frames.
    if (const auto stream = isThumb ? thumbStream() : mainStream()) stream->forceIFrame(uid, codec);
}

// Only forwards the transport's signal to the delegate current when the main queue runs the task.
// It does not depend on the engine being started.
void VRLVideoEngine::stopAcceptVideoForLowBandwidth(std::shared_ptr<VRLTransportSession>, bool stop) {
    auto self = shared_from_this();
    VRLDispatch::sharedInst().runAsyncOnMainQueue([self, stop] {
        if (const auto d = std::atomic_load(&self->m_delegate)) d->onStopAcceptVideo(stop);
    });
}

// ---- transform commands -----------------------------------------------------------------

void VRLVideoEngine::setVideoTransformMetaCommandHandler(std::shared_ptr<TransformHandler> handler) {
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        m_transformCommandHandler = handler;
    }
    if (handler) {
        // The handler is given a weak pointer, since the engine owns the handler and a strong one
        // back could keep both alive forever.
        handler->setRecvDelegate(
            std::weak_ptr<OXDataHandlerRecvDelegate<OXVideoTransformMetaCommand>>(shared_from_this()));
    }
}

// Applies the command here first and then sends it. False can therefore also mean that the local
// change was made but not sent, as happens without a handler.
bool VRLVideoEngine::sendVideoTransformMetaCommand(const OXVideoTransformMetaCommand& cmd) {
    const auto session = getTransportSession();
    if (!session || !isStarted()) return false;
    std::shared_ptr<TransformHandler> handler;
    {
        vrl::RecursiveLockGuard lock(m_mutex);
        handler = m_transformCommandHandler;
    }
    OXVideoTransformMetaCommand copy = cmd;
    const long long me = session->ownUid();
    // The operator is forced to this member's own id; otherwise applyTransform would refuse the
    // command because opuid and sender differ.
    if (copy.opuid != me) copy.opuid = me;
    onReceiveData(copy, me);
    return handler ? handler->sendData(copy, 0) : false;
}

// Shared entry for commands from the data channel and for own ones. A command starts as not
// retried, so it has one delayed attempt left.
void VRLVideoEngine::onReceiveData(const OXVideoTransformMetaCommand& cmd, long long fromUid) {
    applyTransform(cmd, fromUid, false);
}

// Checks the command, then applies it to the member named by tuid: the own transform, which is
// attached to captured frames, or that member's incoming session. With no session found, it is
// tried once more later.
void VRLVideoEngine::applyTransform(const OXVideoTransformMetaCommand& cmd, long long fromUid, bool retried) {
    // The data channel names the sender; a command claiming another operator
    // would let one member change how everyone sees a third one.
    if (cmd.opuid != fromUid) {
        VRL_LOGW("Video transform cmd opuid %lld should be from %lld.", static_cast<long long>(cmd.opuid), fromUid);
        return;
    }
    const bool cancel = cmd.op == "cancel";
    const bool reset = cmd.op == "reset";
    const bool change = cmd.op == "change" || cmd.op == "confirm" || cmd.op == "repeat";
    if (!cancel && !reset && !change) {
        VRL_LOGW("Unknown op :%s. Ignore cmd from %lld, to %lld", VRLLogText::escape(cmd.op).c_str(), fromUid,
                 static_cast<long long>(cmd.tuid));
        return;
    }
    const auto session = getTransportSession();
    const bool local = session && cmd.tuid == session->ownUid();
    // Builds a changed copy and leaves the current object alone, because frames already under way
    // may share it. Cancel keeps the values but deactivates them, reset clears only the matrix
    // flag, and the other operations copy the values and activate.
    auto apply = [&](const std::shared_ptr<OXVideoTransformMeta>& current) {
        auto next = std::make_shared<OXVideoTransformMeta>(current ? *current : OXVideoTransformMeta());
        if (cancel) {
            next->setActive(false);
        } else if (reset) {
            next->matrix = false;
        } else {
            cmd.copyValuesTo(*next);
            next->setActive(true);
        }
        return next;
    };
    if (local) {
        std::atomic_store(&m_transformMeta, apply(localTransformMeta()));
        return;
    }
    {
        // Holding the lock over lookup and replacement keeps the session in the map and stops two
        // commands for the same member from overwriting each other's result.
        vrl::RecursiveLockGuard lock(m_mutex);
        const auto it = m_sessionIns.find(cmd.tuid);
        if (it != m_sessionIns.end()) {
            std::atomic_store(&it->second->transformMeta, apply(std::atomic_load(&it->second->transformMeta)));
            if (change) VRL_LOGI("set transform meta for %lld", static_cast<long long>(cmd.tuid));
            return;
        }
    }
    // A second miss ends here, so a command for a member who never appears cannot reschedule
    // itself endlessly.
    if (!retried) retryTransform(cmd, fromUid);
}

// Covers a command that arrives before the member's first frame, when no incoming session exists
// yet. The weak pointer lets the engine go away while the retry is pending.
void VRLVideoEngine::retryTransform(const OXVideoTransformMetaCommand& cmd, long long fromUid) {
    std::weak_ptr<VRLVideoEngine> weak = shared_from_this();
    VRLDispatch::sharedInst().scheduleOnMainQueue(
        [weak, cmd, fromUid] {
            const auto self = weak.lock();
            if (!self) return;
            // If the session has appeared during the wait, every operation is applied, cancel and
            // reset included.
            if (self->sessionInOf(cmd.tuid)) {
                self->applyTransform(cmd, fromUid, true);
                return;
            }
            // With no session there is no stored transform to undo, so a decoder is not made just
            // for these two.
            if (cmd.op == "cancel" || cmd.op == "reset") return;
            const auto participants = self->getActiveParticipants();
            // The member may have left during the wait; the command is then dropped before the log
            // claims a forced creation.
            if (!participants || participants->count(cmd.tuid) == 0) return;
            VRL_LOGI("force create vsi when OXVideoTransformMetaCommand come but cannot find vsi after 1sec. %lld",
                     static_cast<long long>(cmd.tuid));
            // Creation can still be refused, for instance for the own id, and the command is then
            // dropped. Passing true keeps this attempt from scheduling another.
            if (self->createVsiIfNotExists(cmd.tuid)) self->applyTransform(cmd, fromUid, true);
        },
        kTransformRetryMs);
}
