#pragma once
// The application's ear on call control. A delegate implements every
// callback, giving those it does not use empty bodies. Most callbacks run
// as their own task on the call manager's serial queue; the frame, level,
// call-event, custom-signal and call-status callbacks are called directly
// on the thread that reports them (the kit's main strand, a socket thread,
// the signal receive thread), so a delegate must be thread-safe.
//
// The manager holds delegates weakly (the application keeps them alive) and
// never re-posts a callback. A callback may call the manager back, but must
// not wait for the manager's queue (it may be running on it) or destroy the
// kit. Arguments are the delegate's to keep: shared pointers are shared,
// raw data pointers are valid only during the call.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "VRLKit/Call/VRLCallTypes.h"
#include "VRLKit/Call/VRLCustomSignal.h"

class OXVideoImageBuffer;
class VRLCallStatus;
class VRLVideoFrameContext;

class VRLCallManagerDelegate {
public:
    virtual ~VRLCallManagerDelegate() = default;

    // ---- on the manager's queue ------------------------------------------
    virtual void onInvite(long long sessionId, long long uid) = 0;
    virtual void onCancel(long long sessionId, long long peer) = 0;
    virtual void onCallingTimeout(long long sessionId, long long peer) = 0;
    // Nothing calls it.
    virtual void onReceiveRing(long long sessionId, long long peer) = 0;
    virtual void onReceiveAccepted(long long sessionId, long long peer) = 0;
    virtual void onReceiveRejected(long long sessionId, long long peer, int code) = 0;
    virtual void onReceiveBusy(long long sessionId, long long peer) = 0;
    virtual void onReceiveInvite(long long sessionId, long long caller, VRLCallMediaType media, std::string title) = 0;
    virtual void onReceiveCancel(long long sessionId, long long peer) = 0;
    virtual void onAccept(long long sessionId, long long peer) = 0;
    virtual void onReject(long long sessionId, long long peer) = 0;
    virtual void onCalledTimeout(long long sessionId, long long peer) = 0;
    virtual void onCallEstablished(long long sessionId) = 0;
    // Every call ends here once, with the end code (a refusal, a time-out,
    // a failure of the media session or a hang-up).
    virtual void onCallEnd(long long sessionId, int code) = 0;
    virtual void onCallEnd(std::shared_ptr<VRLCallResultInfo> result) = 0;
    virtual void onMemberStateChange(std::shared_ptr<nlohmann::json> memberState) = 0;
    virtual void onMemberJoin(const long long* uids, int count, long long sessionId) = 0;
    virtual void onMemberLeave(const long long* uids, int count, long long sessionId) = 0;
    // ---- directly on the kit's main strand (VRLDispatch) ----------------------
    virtual void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                         std::shared_ptr<VRLVideoFrameContext> context, long long uid) = 0;
    virtual void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                        std::shared_ptr<VRLVideoFrameContext> context) = 0;
    // Directly on the signal receive thread.
    virtual void onReceiveCustomSignal(VRLCustomSignal signal) = 0;
    // Once a second during a call, directly from the manager's status timer
    // (on its queue).
    virtual void onCallStatus(std::shared_ptr<VRLCallStatus> status) = 0;
    // Directly on the kit's main strand.
    virtual void onAudioVolume(int level, long long uid) = 0;
    virtual void onAudioVolumeOfSelf(int level) = 0;
    // On the manager's queue; `data` is valid only during the call.
    virtual void onAppCommandReceived(const char* data, unsigned long length, long long uid) = 0;
    virtual void onAppDataReceived(const char* data, unsigned long length, long long uid) = 0;
    // A custom signal that arrived expired: directly on the signal receive thread.
    virtual void onCustomSignalTTLTimeOut(std::string id) = 0;
    // A sent custom signal the members did not confirm: on the manager's queue.
    virtual void onCustomSignalLost(std::string id) = 0;
    // Directly on the thread that saw the event: the media session's socket
    // thread, or the main strand for video stopped on low bandwidth.
    virtual void onCallEvent(VRLCallEvent event, long long uid) = 0;
    // Nothing calls the three text getters.
    virtual std::string nameOfCallerWithUid(long long uid) = 0;
    virtual std::string phoneNumberOfCallerWithUid(long long uid) = 0;
    virtual std::string localizedStringOfKey(std::string key) = 0;
    virtual void suggestPlaySound(VRLSuggestedPlaySound sound) = 0;
    virtual void beginRecordForSessionID(long long sessionId) = 0;
};
