// What the engines and the media session report, relayed to the
// application's delegates: levels, frames and call events directly on the
// reporting thread, application commands and data as tasks on the queue.
// Also the transform commands' handler, whose sender rule follows the
// call's members.
#include <utility>

#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallTypes.h"
#include "VRLKit/Video/OXVideoTransformMetaCommandSede.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Data/OXDataEngineDataHandler.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLKit/Data/VRLDataFrameContext.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// What the application hears when the video engine stops taking remote
// video for low bandwidth.
constexpr VRLCallEvent kCallEventStopAcceptVideo = 10;

}  // namespace

// Copies the set under the lock and promotes the weak pointers outside it, so this method holds no
// lock when it returns. The strong pointers in the result keep each delegate alive for as long as
// the caller holds the vector, even if the application lets go of it meanwhile.
std::vector<std::shared_ptr<VRLCallManagerDelegate>> VRLCallManager::liveDelegates() {
    DelegateSet copy;
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) copy = delegates;
    std::vector<std::shared_ptr<VRLCallManagerDelegate>> live;
    bool anyGone = false;
    for (const auto& weak : copy) {
        if (auto d = weak.lock()) {
            live.push_back(std::move(d));
        } else {
            anyGone = true;
        }
    }
    // The cleanup walks the member set again and not the copy, because delegates may have been
    // added or removed since the copy was taken. A pass without expired entries doesn't take the
    // lock a second time.
    if (anyGone) {
        for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
            for (auto it = delegates.begin(); it != delegates.end();) {
                // erase() returns the iterator after the removed entry, so the loop steps forward
                // by hand only when the entry is kept.
                it = it->expired() ? delegates.erase(it) : std::next(it);
            }
        }
    }
    return live;
}

void VRLCallManager::onAudioVolume(int level, long long uid) {
    // Capturing by reference relies on the callbacks finishing before this method returns. Queued
    // callbacks would need captures by value, as in onDataReceived().
    callLiveDelegates([&](VRLCallManagerDelegate& d) { d.onAudioVolume(level, uid); });
}

void VRLCallManager::onAudioVolumeOfSelf(int level) {
    callLiveDelegates([&](VRLCallManagerDelegate& d) { d.onAudioVolumeOfSelf(level); });
}

void VRLCallManager::onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                             std::shared_ptr<VRLVideoFrameContext> context, long long uid) {
    callLiveDelegates([&](VRLCallManagerDelegate& d) { d.onRemoteVideoFrameReady(image, context, uid); });
}

void VRLCallManager::onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                            std::shared_ptr<VRLVideoFrameContext> context) {
    callLiveDelegates([&](VRLCallManagerDelegate& d) { d.onLocalVideoFrameReady(image, context); });
}

void VRLCallManager::onStopAcceptVideo(bool stopped) {
    // Only the stop is passed on; a report of false raises no event. The 0 below stands where
    // other call events carry a uid.
    if (!stopped) return;
    callLiveDelegates([](VRLCallManagerDelegate& d) { d.onCallEvent(kCallEventStopAcceptVideo, 0); });
}

void VRLCallManager::sessionOnEvent(std::shared_ptr<VRLTransportSession> session, VRLDeviceStatusEvent event,
                                    long long uid) {
    callLiveDelegates([&](VRLCallManagerDelegate& d) {
        d.onCallEvent(event, uid);
        VRL_LOGI("onCallEvent:%d from:%lld", static_cast<int>(event), uid);
    });
    // The session knows its own member; the record may be in a firing.
    const long long own = session ? session->ownUid() : recordIds().first;
    // The delegates have already heard the event, whoever it came from. The quality models follow
    // the other members only, so this side's own camera and microphone changes end here.
    if (uid == own || !callQuality) return;
    // One time stamp serves both models of a case, so they agree on the moment of the switch.
    const int64_t now = vrl::KitClock::wallMs();
    switch (event) {
        case VRLDeviceStatusEventCameraOn:
            callQuality->videoCatonModel.setEnable(true, now, uid);
            callQuality->rttModel.startVideo(true, now, uid);
            break;
        case VRLDeviceStatusEventCameraOff:
            callQuality->videoCatonModel.setEnable(false, now, uid);
            callQuality->rttModel.startVideo(false, now, uid);
            break;
        // The microphone pair is named the other way round from the camera pair: muted is the case
        // that disables, open the one that enables.
        case VRLDeviceStatusEventMicMuted:
            callQuality->audioCatonModel.setEnable(false, now, uid);
            callQuality->rttModel.startAudio(false, now, uid);
            break;
        case VRLDeviceStatusEventMicOpen:
            callQuality->audioCatonModel.setEnable(true, now, uid);
            callQuality->rttModel.startAudio(true, now, uid);
            break;
        default:
            break;
    }
}

void VRLCallManager::onDataReceived(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context,
                                    long long from) {
    const int32_t type = context ? context->frameType : 0;
    // The buffer and the type are captured by value because the task runs on the queue after this
    // method has returned. A frame of neither type below reaches no delegate.
    notifyDelegates([data, type, from](VRLCallManagerDelegate& d) {
        // An empty frame arrives as a null pointer with length 0. Otherwise the pointer leads into
        // the buffer held by the task, so a delegate has to copy what it wants to keep after the
        // callback.
        const char* bytes = data.empty() ? nullptr : reinterpret_cast<const char*>(data.data());
        const unsigned long length = static_cast<unsigned long>(data.size());
        if (type == VRLDataFrameContext::kTypeAppCommand) {
            d.onAppCommandReceived(bytes, length, from);
        } else if (type == VRLDataFrameContext::kTypeAppData) {
            d.onAppDataReceived(bytes, length, from);
        }
    });
}

// ---- transform commands ------------------------------------------------------------------

void VRLCallManager::installTransformCommandHandler() {
    using Handler = OXDataEngineDataHandler<OXVideoTransformMetaCommand>;
    const auto video = getVideoPort();
    // Without a video port there is nothing to apply a transform to, so no handler is registered.
    if (!video) return;
    auto handler = std::make_shared<Handler>(std::weak_ptr<OXDataHandlerRecvDelegate<OXVideoTransformMetaCommand>>(),
                                             std::make_shared<OXVideoTransformMetaCommandSede>(),
                                             VRLDataFrameContext::kTypeVideoTransform, getDataEngine());
    // A member can only change how the call's own members are shown: the
    // data channel carries frames of anyone the relays let through.
    std::weak_ptr<VRLCallManager> weak = shared_from_this();
    // The check holds the manager weakly, so the handler doesn't keep it alive. Once the manager
    // is gone the check answers false for every sender.
    handler->setSenderCheck([weak](long long from) {
        const auto self = weak.lock();
        return self && self->acceptTransformCommandFrom(from);
    });
    video->setVideoTransformMetaCommandHandler(handler);
    // Registration comes last, so the sender check and the video port are set before the handler
    // starts to take frames.
    handler->registerSelf();
}

// Looks the sender up in the published set and doesn't touch the call record. A null set and an
// empty set both refuse everyone, which is the state without a known peer.
bool VRLCallManager::acceptTransformCommandFrom(long long uid) const {
    const auto peers = transformCommandPeers();
    if (peers && peers->count(uid) != 0) return true;
    uint64_t more = 0;
    // The log limits itself: admit() decides whether this drop is written and hands back in more
    // how many went unlogged. The command is refused either way.
    if (transformDropLog_.admit(&more)) {
        VRL_LOGW("video transform cmd from %lld dropped: not a peer of the call (%llu more dropped)", uid,
                 static_cast<unsigned long long>(more));
    }
    return false;
}

// Rebuilds the set of allowed senders from the record, so it has to run after the mode, the peer
// or the participants have changed. In a multiparty call with members 5, 7 and 9 and own uid 7 the
// set becomes 5 and 9.
void VRLCallManager::updateTransformPeers() {
    auto peers = std::make_shared<std::unordered_set<long long>>();
    if (callInfo->mode == VRLCallModeOneToOne) {
        // A peer of 0 (not given) or -1 (multiparty) is no member, so the set stays empty.
        if (callInfo->peer > 0) peers->insert(callInfo->peer);
    } else if (const auto active = callInfo->activeParticipants()) {
        for (const auto& member : *active) {
            if (member.first != callInfo->uid) peers->insert(member.first);
        }
    }
    setCallPeers(std::move(peers));
}

void VRLCallManager::setCallPeers(std::shared_ptr<const std::unordered_set<long long>> peers) {
    // The tracker takes a set by value or reference, not a pointer, so null becomes an empty set.
    // This line must stay ahead of the store, which moves peers away.
    customSignalTracker->keepSenders(peers ? *peers : std::unordered_set<long long>());
    // The pointer is swapped in one atomic step and the set behind it is const. A reader that
    // already holds the earlier set goes on with it unchanged.
    std::atomic_store(&transformPeers, std::move(peers));
}
